#pragma once
// Per-region measurements from a label image: the columns of a region table.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "SRM.h"
#include "extended.h"
#include "huge_page_allocator.h"
#include "progress.h"
#include "sums.h"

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
// that fits in memory.  Below 2^53 the quotient is the correctly rounded one;
// above, it is rounded to a 64-bit significand and then to double, the
// values the table has always had (the x87 format's quotient).
inline double exactMean(std::uint64_t sum, std::uint64_t count) {
    if (sum < (std::uint64_t(1) << 53)) return static_cast<double>(sum) / static_cast<double>(count);
    return extended::toDouble(extended::divide(extended::fromInteger(sum), extended::fromInteger(count)));
}

// A sum of squares of pixel values, over 128 bits: a 32-bit pixel's square
// has 64.
struct Squares {
    std::uint64_t lo, hi;
};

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
    // Per region and channel the sum of the values and the sum of their
    // squares, exact: the deviation follows from them without a second
    // pass over the pixels, and without the cancellation of a rounded
    // sum of squares minus the squared sum.
    BigVector<std::uint64_t> sum(regions * C, 0);
    BigVector<detail::Squares> squares(regions * C, detail::Squares{0, 0});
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
                detail::Squares runSquares{0, 0};
                T lo = pixels[x0 * C + c], hi = lo;
                if constexpr (sizeof(T) <= 2) {
                    // Squares below 2^32 and runs below 2^31 pixels: the
                    // run's sum of squares fits 64 bits.
                    for (std::int64_t x = x0; x < x1; ++x) {
                        const T v = pixels[x * C + c];
                        runSum += v;
                        runSquares.lo += static_cast<std::uint64_t>(v) * v;
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                } else {
                    for (std::int64_t x = x0; x < x1; ++x) {
                        const T v = pixels[x * C + c];
                        const std::uint64_t square = static_cast<std::uint64_t>(v) * v;
                        runSum += v;
                        runSquares.lo += square;
                        runSquares.hi += static_cast<std::uint64_t>(runSquares.lo < square);
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                }
                const std::size_t e = r * C + c;
                sum[e] += runSum;
                squares[e].lo += runSquares.lo;
                squares[e].hi += runSquares.hi + static_cast<std::uint64_t>(squares[e].lo < runSquares.lo);
                table.min[e] = std::min(table.min[e], lo);
                table.max[e] = std::max(table.max[e], hi);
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
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            table.mean[e] = detail::exactMean(sum[e], n);
            // n^2 times the variance: n * sum of squares - sum^2, exact.
            const sums::U256 spread = sums::subtract(sums::multiply(sums::fromWords(squares[e].lo, squares[e].hi), n),
                                                     sums::square(sum[e], 0));
            table.std[e] = sums::deviation(spread, n);
        }
        for (int k = 0; k < D; ++k) table.centroid[k][r] = detail::exactMean(coordinateSum[k][r], n);
    }
}

}  // namespace srm
