#pragma once
// What users measure once the labels are known: other images' values per
// region, which regions touch, and each region's outline.  All of it reads
// the final labels (label 0: no region) and knows nothing of the merge.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "huge_page_allocator.h"

namespace srm {

// Per region and channel (entry r * C + c for label r + 1): mean, smallest,
// largest, and population standard deviation of the values.  A NaN among a
// region's values makes all four NaN, as NumPy's reductions do.
template <typename V>
struct ValueTable {
    ValueTable(std::size_t regions, std::size_t channels)
        : mean(regions * channels, 0.0),
          min(regions * channels, V{}),
          max(regions * channels, V{}),
          std(regions * channels, 0.0) {}

    BigVector<double> mean;
    BigVector<V> min;
    BigVector<V> max;
    BigVector<double> std;
};

namespace detail {

template <typename V>
bool isNaN(V v) {
    if constexpr (std::is_floating_point_v<V>) return std::isnan(v);
    return false;
}

}  // namespace detail

// `values` holds `channels` values per pixel (interleaved), `labels` one per
// pixel; `regions` is the largest label.  Sums and deviations are taken in
// extended precision, deviations from the mean in a second pass so that
// values far from 0 do not cancel.
template <typename V>
ValueTable<V> measureValues(const std::uint32_t* labels, std::size_t pixels, const V* values, std::size_t channels,
                            std::size_t regions) {
    const std::size_t C = channels;
    ValueTable<V> table(regions, C);
    BigVector<std::uint64_t> count(regions, 0);
    BigVector<long double> sum(regions * C, 0.0L);
    BigVector<std::uint8_t> seen(regions * C, 0);
    BigVector<std::uint8_t> nan(regions * C, 0);
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint32_t l = labels[p];
        if (l == 0 || l > regions) continue;
        const std::size_t r = l - 1;
        ++count[r];
        for (std::size_t c = 0; c < C; ++c) {
            const V v = values[p * C + c];
            const std::size_t e = r * C + c;
            if (detail::isNaN(v)) {
                nan[e] = 1;
                continue;
            }
            sum[e] += static_cast<long double>(v);
            if (!seen[e]) {
                table.min[e] = table.max[e] = v;
                seen[e] = 1;
            } else {
                table.min[e] = std::min(table.min[e], v);
                table.max[e] = std::max(table.max[e], v);
            }
        }
    }
    BigVector<long double> mean(regions * C, 0.0L);
    for (std::size_t r = 0; r < regions; ++r)
        for (std::size_t c = 0; c < C; ++c)
            if (count[r] > 0) mean[r * C + c] = sum[r * C + c] / static_cast<long double>(count[r]);
    BigVector<long double>().swap(sum);
    BigVector<long double> squares(regions * C, 0.0L);
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint32_t l = labels[p];
        if (l == 0 || l > regions) continue;
        const std::size_t r = l - 1;
        for (std::size_t c = 0; c < C; ++c) {
            const long double d = static_cast<long double>(values[p * C + c]) - mean[r * C + c];
            squares[r * C + c] += d * d;
        }
    }
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t r = 0; r < regions; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            if (count[r] == 0) {  // a label with no pixel: nothing measured
                table.mean[e] = table.std[e] = kNaN;
                continue;
            }
            if (nan[e]) {
                table.mean[e] = table.std[e] = kNaN;
                if constexpr (std::is_floating_point_v<V>) table.min[e] = table.max[e] = std::numeric_limits<V>::quiet_NaN();
                continue;
            }
            table.mean[e] = static_cast<double>(mean[e]);
            table.std[e] = static_cast<double>(std::sqrt(squares[e] / static_cast<long double>(count[r])));
        }
    }
    return table;
}

// Pairs of regions that touch across a face (4-connected in 2-D, 6 in 3-D)
// and the number of neighbour pixel pairs between them; label a < label b,
// sorted by a, then b.  Label 0 touches nothing.
struct Adjacency {
    BigVector<std::int64_t> a;
    BigVector<std::int64_t> b;
    BigVector<std::int64_t> pairs;
};

// `shape` is the grid's, in C order, of any rank.  Along the last axis a
// boundary is one pair; along the others, runs of the same pair of labels
// are counted before they are listed, so the list holds about one entry per
// change of either label rather than one per boundary pixel.
inline Adjacency adjacency(const std::uint32_t* labels, const std::vector<std::int64_t>& shape) {
    const int D = static_cast<int>(shape.size());
    std::int64_t n = 1;
    for (const std::int64_t s : shape) n *= s;
    struct Entry {
        std::uint64_t key;
        std::uint64_t count;
    };
    std::vector<Entry> found;
    auto add = [&found](std::uint32_t x, std::uint32_t y, std::uint64_t count) {
        if (x == 0 || y == 0 || x == y) return;
        const std::uint64_t lo = std::min(x, y), hi = std::max(x, y);
        const std::uint64_t key = (lo << 32) | hi;
        if (!found.empty() && found.back().key == key) {
            found.back().count += count;
        } else {
            found.push_back({key, count});
        }
    };
    if (n > 0 && D > 0) {
        const std::int64_t width = shape[D - 1];
        const std::int64_t rows = n / width;
        for (std::int64_t row = 0; row < rows; ++row) {
            const std::uint32_t* line = labels + row * width;
            for (std::int64_t x = 0; x + 1 < width; ++x)
                if (line[x] != line[x + 1]) add(line[x], line[x + 1], 1);
        }
        std::int64_t stride = width;
        for (int k = D - 2; k >= 0; --k) {
            // Each pixel against the one `stride` further on along axis k,
            // except where axis k ends.
            const std::int64_t block = stride * shape[k];
            for (std::int64_t start = 0; start < n; start += block) {
                const std::uint32_t* first = labels + start;
                const std::int64_t span = block - stride;
                for (std::int64_t i = 0; i < span;) {
                    const std::uint32_t x = first[i], y = first[i + stride];
                    std::int64_t j = i + 1;
                    while (j < span && first[j] == x && first[j + stride] == y) ++j;
                    if (x != y) add(x, y, static_cast<std::uint64_t>(j - i));
                    i = j;
                }
            }
            stride = block;
        }
    }
    std::sort(found.begin(), found.end(), [](const Entry& l, const Entry& r) { return l.key < r.key; });
    Adjacency result;
    for (std::size_t i = 0; i < found.size();) {
        std::uint64_t count = 0;
        std::size_t j = i;
        for (; j < found.size() && found[j].key == found[i].key; ++j) count += found[j].count;
        result.a.push_back(static_cast<std::int64_t>(found[i].key >> 32));
        result.b.push_back(static_cast<std::int64_t>(found[i].key & 0xffffffffu));
        result.pairs.push_back(static_cast<std::int64_t>(count));
        i = j;
    }
    return result;
}

// The outlines of the regions of a 2-D label image: closed rings along the
// pixels' edges, corners only, in (x, y) = (column, row) corner coordinates
// (pixel (r, c) covers [c, c + 1] x [r, r + 1]).  Each ring is walked with
// its region on the right of the walk, as the image is shown (rows down), so
// with the shoelace formula in these coordinates an outer ring has positive
// area and a hole negative.  Where two pixels of a region meet at a corner
// only, the walk crosses to the other: there the region is taken as
// 8-connected, the rest as 4-connected.  For a 4-connected region (every
// region of a run) no ring then touches itself: what the region encloses
// across such a corner is a hole that touches its outer ring at one point,
// as valid polygons have it.
// Rings come in the raster order of their first edge, so a region's outer
// ring (it holds its first pixel's top edge) comes before its holes.
struct Rings {
    BigVector<std::uint32_t> label;  // of each ring
    BigVector<std::int64_t> start;   // of each ring's corners; one more than rings
    BigVector<std::int32_t> x;
    BigVector<std::int32_t> y;
};

inline Rings rings(const std::uint32_t* labels, std::int64_t height, std::int64_t width) {
    Rings out;
    out.start.push_back(0);
    if (height <= 0 || width <= 0) return out;
    // Sides of a pixel, in the order of the walk around one pixel.
    enum Side : std::uint8_t { kTop = 1, kRight = 2, kBottom = 4, kLeft = 8 };
    BigVector<std::uint8_t> walked(static_cast<std::size_t>(height * width), 0);
    auto at = [&](std::int64_t r, std::int64_t c) -> std::uint32_t {
        return (r < 0 || c < 0 || r >= height || c >= width) ? 0u : labels[r * width + c];
    };
    // Directions of the walk: east, south, west, north (rows grow south).
    static constexpr int dx[4] = {1, 0, -1, 0};
    static constexpr int dy[4] = {0, 1, 0, -1};
    // Walking in direction d, the region's pixel lies on the right; the side
    // of that pixel the edge runs along, and where the pixel is from the
    // edge's start corner.
    static constexpr std::uint8_t side[4] = {kTop, kRight, kBottom, kLeft};
    static constexpr int pr[4] = {0, 0, -1, -1};  // pixel row offset from the start corner
    static constexpr int pc[4] = {0, -1, -1, 0};  // pixel column offset
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
            const std::uint32_t l = labels[r * width + c];
            if (l == 0) continue;
            std::uint8_t& sides = walked[r * width + c];
            if ((sides & kTop) || at(r - 1, c) == l) continue;
            // A ring starts at the top edge of a pixel whose upper neighbour
            // differs: heading east from its top-left corner.
            out.label.push_back(l);
            std::int64_t x = c, y = r;
            int d = 0;
            const std::int64_t x0 = x, y0 = y;
            int last = -1;
            do {
                const std::int64_t qr = y + pr[d], qc = x + pc[d];
                walked[qr * width + qc] |= side[d];
                if (d != last) {
                    out.x.push_back(static_cast<std::int32_t>(x));
                    out.y.push_back(static_cast<std::int32_t>(y));
                    last = d;
                }
                x += dx[d];
                y += dy[d];
                // At the corner: the pixels ahead, on the right and on the
                // left of the direction of travel.
                const int left = (d + 3) & 3;
                const std::uint32_t aheadRight = at(y + pr[d], x + pc[d]);
                const std::uint32_t aheadLeft = at(y + pr[left], x + pc[left]);
                if (aheadLeft == l) {
                    d = left;  // into the region's inner corner, or across a corner it meets itself at
                } else if (aheadRight != l) {
                    d = (d + 1) & 3;  // around the region's pixel
                }
            } while (!(x == x0 && y == y0 && d == 0));
            out.start.push_back(static_cast<std::int64_t>(out.x.size()));
        }
    }
    return out;
}

}  // namespace srm
