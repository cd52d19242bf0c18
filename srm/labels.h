#pragma once
// Per-region measurements from a label image: the columns of a region table.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "SRM.h"
#include "huge_page_allocator.h"
#include "progress.h"

namespace srm {

// One entry per region; region r (label r + 1) is entry r.  Box corners are
// in array order: low inclusive, high exclusive.  The intensity columns hold
// one entry per region and channel: region r, channel c is entry r * C + c.
template <typename T, int D>
struct RegionTable {
    explicit RegionTable(std::uint32_t regions, int channels = 1)
        : channels(channels),
          area(regions, 0),
          mean(std::size_t(regions) * channels),
          min(std::size_t(regions) * channels, std::numeric_limits<T>::max()),
          max(std::size_t(regions) * channels, 0),
          std(std::size_t(regions) * channels, 0.0) {
        for (int k = 0; k < D; ++k) {
            low[k].assign(regions, std::numeric_limits<std::int64_t>::max());
            high[k].assign(regions, 0);
            centroid[k].assign(regions, 0.0);
        }
    }

    int channels;
    BigVector<std::int64_t> area;
    BigVector<std::int64_t> low[D];
    BigVector<std::int64_t> high[D];
    BigVector<double> centroid[D];
    BigVector<double> mean;
    BigVector<T> min;
    BigVector<T> max;
    BigVector<double> std;  // population standard deviation
};

namespace detail {

// Sums of integers as the mean's numerator: exact in 64 bits for every grid
// that fits in memory.  Below 2^53 the quotient is the correctly rounded one.
inline double exactMean(std::uint64_t sum, std::uint64_t count) {
    if (sum < (std::uint64_t(1) << 53)) return static_cast<double>(sum) / static_cast<double>(count);
    return static_cast<double>(static_cast<long double>(sum) / static_cast<long double>(count));
}

}  // namespace detail

// Fills `table` (sized for the labels 1..R found in `labels`) from the pixels
// (table.channels values each, interleaved) and their labels; label 0 is no
// region.  Rows are read as runs of one label, so a region costs one update
// per run, not per pixel.  Reports progress from first to last.
template <typename T, int D>
void measureRegions(const Grid<T, D>& grid, const std::uint32_t* labels, RegionTable<T, D>& table,
                    Progress* progress = nullptr, double first = 0.0, double last = 1.0) {
    const std::size_t regions = table.area.size();
    const std::size_t C = static_cast<std::size_t>(table.channels);
    const std::int64_t width = grid.shape[D - 1];
    const std::int64_t rows = width > 0 ? grid.count() / width : 0;
    BigVector<std::uint64_t> sum(regions * C, 0);
    BigVector<std::uint64_t> coordinateSum[D];
    for (int k = 0; k < D; ++k) coordinateSum[k].assign(regions, 0);

    std::int64_t at[D] = {};  // coordinates of the row's first pixel; at[D - 1] stays 0
    const std::int64_t report = std::max<std::int64_t>(1, rows / 64);
    for (std::int64_t row = 0; row < rows; ++row) {
        const T* pixels = grid.pixels + row * width * static_cast<std::int64_t>(C);
        const std::uint32_t* label = labels + row * width;
        for (std::int64_t x0 = 0; x0 < width;) {
            const std::uint32_t l = label[x0];
            std::int64_t x1 = x0;
            while (x1 < width && label[x1] == l) ++x1;
            if (l == 0) {  // outside the mask
                x0 = x1;
                continue;
            }
            const std::size_t r = l - 1;
            const std::uint64_t run = static_cast<std::uint64_t>(x1 - x0);
            table.area[r] += static_cast<std::int64_t>(run);
            for (std::size_t c = 0; c < C; ++c) {
                std::uint64_t runSum = 0;
                T lo = pixels[x0 * C + c], hi = lo;
                for (std::int64_t x = x0; x < x1; ++x) {
                    const T v = pixels[x * C + c];
                    runSum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                sum[r * C + c] += runSum;
                table.min[r * C + c] = std::min(table.min[r * C + c], lo);
                table.max[r * C + c] = std::max(table.max[r * C + c], hi);
            }
            for (int k = 0; k < D - 1; ++k) {
                coordinateSum[k][r] += run * static_cast<std::uint64_t>(at[k]);
                table.low[k][r] = std::min(table.low[k][r], at[k]);
                table.high[k][r] = std::max(table.high[k][r], at[k] + 1);
            }
            coordinateSum[D - 1][r] += static_cast<std::uint64_t>(x0 + x1 - 1) * run / 2;
            table.low[D - 1][r] = std::min(table.low[D - 1][r], x0);
            table.high[D - 1][r] = std::max(table.high[D - 1][r], x1);
            x0 = x1;
        }
        // Next row: an odometer over the axes before the last.
        for (int k = D - 2; k >= 0; --k) {
            if (++at[k] < grid.shape[k]) break;
            at[k] = 0;
        }
        if (progress != nullptr && (row + 1) % report == 0)
            progress->within(first, last, double(row + 1) / double(rows));
    }
    for (std::size_t r = 0; r < regions; ++r) {
        const std::uint64_t n = static_cast<std::uint64_t>(table.area[r]);
        for (std::size_t c = 0; c < C; ++c) table.mean[r * C + c] = detail::exactMean(sum[r * C + c], n);
        for (int k = 0; k < D; ++k) table.centroid[k][r] = detail::exactMean(coordinateSum[k][r], n);
    }
    BigVector<std::uint64_t>().swap(sum);
    // The deviations from the exact mean, in a second pass: sums of squares
    // minus the squared sum would cancel catastrophically for values far
    // from 0 (and overflow 64 bits for 32-bit pixels).
    BigVector<long double> squares(regions * C, 0.0L);
    for (std::int64_t row = 0; row < rows; ++row) {
        const T* pixels = grid.pixels + row * width * static_cast<std::int64_t>(C);
        const std::uint32_t* label = labels + row * width;
        for (std::int64_t x = 0; x < width; ++x) {
            const std::uint32_t l = label[x];
            if (l == 0) continue;
            const std::size_t r = l - 1;
            for (std::size_t c = 0; c < C; ++c) {
                const long double d = static_cast<long double>(pixels[x * C + c]) - table.mean[r * C + c];
                squares[r * C + c] += d * d;
            }
        }
    }
    for (std::size_t r = 0; r < regions; ++r) {
        const long double n = static_cast<long double>(table.area[r]);
        for (std::size_t c = 0; c < C; ++c)
            table.std[r * C + c] = static_cast<double>(std::sqrt(squares[r * C + c] / n));
    }
}

}  // namespace srm
