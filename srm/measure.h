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

#include "extended.h"
#include "huge_page_allocator.h"
#include "sums.h"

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

// Calls visit(r, begin, end) for each run [begin, end) of pixels of one
// label r + 1 in 1..regions: sums are kept in registers along a run and
// added to the region's entry once.
template <class Visit>
void forEachRun(const std::uint32_t* labels, std::size_t pixels, std::size_t regions, Visit&& visit) {
    for (std::size_t p = 0; p < pixels;) {
        const std::uint32_t l = labels[p];
        std::size_t q = p + 1;
        while (q < pixels && labels[q] == l) ++q;
        if (l != 0 && l <= regions) visit(static_cast<std::size_t>(l - 1), p, q);
        p = q;
    }
}

// Entry e's smallest and largest value, given those of a run.
template <typename V>
void note(ValueTable<V>& table, BigVector<std::uint8_t>& seen, std::size_t e, V lo, V hi) {
    if (!seen[e]) {
        table.min[e] = lo;
        table.max[e] = hi;
        seen[e] = 1;
    } else {
        table.min[e] = std::min(table.min[e], lo);
        table.max[e] = std::max(table.max[e], hi);
    }
}

// a += b over N words, least significant first.
template <int N>
void addWords(std::uint64_t* a, const std::uint64_t* b) {
    std::uint64_t carry = 0;
    for (int i = 0; i < N; ++i) {
        const std::uint64_t s = a[i] + b[i];
        const std::uint64_t out = static_cast<std::uint64_t>(s < b[i]);
        a[i] = s + carry;
        carry = out + static_cast<std::uint64_t>(a[i] < carry);
    }
}

// Sums of integers, exact: the values' in 128-bit two's complement, their
// squares' over the words they need (a 64-bit value's square has up to 128
// bits, and their sum more).
template <typename V>
struct IntegerSums {
    static constexpr int kWords = sizeof(V) == 8 ? 3 : 2;
    std::uint64_t sum[2];
    std::uint64_t squares[kWords];

    void add(V v) {
        const std::uint64_t u = static_cast<std::uint64_t>(v);  // modulo 2^64: two's complement
        bool negative = false;
        if constexpr (std::is_signed_v<V>) negative = v < 0;
        sum[0] += u;
        sum[1] += (negative ? ~std::uint64_t(0) : 0) + static_cast<std::uint64_t>(sum[0] < u);
        const std::uint64_t magnitude = negative ? 0 - u : u;
        if constexpr (kWords == 2) {
            const std::uint64_t square = magnitude * magnitude;  // below 2^64
            squares[0] += square;
            squares[1] += static_cast<std::uint64_t>(squares[0] < square);
        } else {
            const extended::Wide square = extended::multiply(magnitude, magnitude);
            const std::uint64_t words[3] = {square.lo, square.hi, 0};
            addWords<3>(squares, words);
        }
    }

    void add(const IntegerSums& other) {
        addWords<2>(sum, other.sum);
        addWords<kWords>(squares, other.squares);
    }
};

// One pass: the mean is the exact quotient rounded once, the deviation
// follows from n^2 times the variance, n * sum of squares - sum^2, exact.
template <typename V>
ValueTable<V> integerValues(const std::uint32_t* labels, std::size_t pixels, const V* values, std::size_t C,
                            std::size_t regions) {
    ValueTable<V> table(regions, C);
    BigVector<std::uint64_t> count(regions, 0);
    BigVector<IntegerSums<V>> totals(regions * C, IntegerSums<V>{});
    BigVector<std::uint8_t> seen(regions * C, 0);
    forEachRun(labels, pixels, regions, [&](std::size_t r, std::size_t begin, std::size_t end) {
        count[r] += end - begin;
        for (std::size_t c = 0; c < C; ++c) {
            IntegerSums<V> run{};
            V lo = values[begin * C + c], hi = lo;
            for (std::size_t p = begin; p < end; ++p) {
                const V v = values[p * C + c];
                run.add(v);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            totals[r * C + c].add(run);
            note(table, seen, r * C + c, lo, hi);
        }
    });
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t r = 0; r < regions; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            if (count[r] == 0) {  // a label with no pixel: nothing measured
                table.mean[e] = table.std[e] = kNaN;
                continue;
            }
            const IntegerSums<V>& s = totals[e];
            const bool negative = (s.sum[1] >> 63) != 0;
            std::uint64_t lo = s.sum[0], hi = s.sum[1];
            if (negative) {
                hi = ~hi + static_cast<std::uint64_t>(lo == 0);
                lo = 0 - lo;
            }
            const double mean = sums::quotient(sums::fromWords(lo, hi), count[r]);
            table.mean[e] = negative ? -mean : mean;
            std::uint64_t top = 0;
            if constexpr (IntegerSums<V>::kWords == 3) top = s.squares[2];
            const sums::U256 squares = sums::fromWords(s.squares[0], s.squares[1], top);
            table.std[e] = sums::deviation(sums::subtract(sums::multiply(squares, count[r]), sums::square(lo, hi)),
                                           count[r]);
        }
    }
    return table;
}

// Floating-point values: each entry's sum in double-double (the rounding
// error of every addition kept), then the deviations from that mean, in
// double-double too, in a second pass.  Each entry is scaled by a power of
// two that brings its largest magnitude just below 2, so that no square
// overflows or underflows.  Infinities make the mean theirs (NaN for both
// signs) and the deviation NaN, as NumPy's reductions do.
template <typename V>
ValueTable<V> floatingValues(const std::uint32_t* labels, std::size_t pixels, const V* values, std::size_t C,
                             std::size_t regions) {
    enum : std::uint8_t { kNaN = 1, kAbove = 2, kBelow = 4, kRescale = 8 };
    constexpr std::uint8_t kUnmeasured = kNaN | kAbove | kBelow;
    ValueTable<V> table(regions, C);
    BigVector<std::uint64_t> count(regions, 0);
    BigVector<sums::Double2> sum(regions * C, sums::Double2{0.0, 0.0});
    BigVector<std::uint8_t> seen(regions * C, 0);
    BigVector<std::uint8_t> special(regions * C, 0);
    forEachRun(labels, pixels, regions, [&](std::size_t r, std::size_t begin, std::size_t end) {
        count[r] += end - begin;
        for (std::size_t c = 0; c < C; ++c) {
            sums::Double2 run{0.0, 0.0};
            std::uint8_t flags = 0;
            V lo = std::numeric_limits<V>::infinity(), hi = -lo;
            for (std::size_t p = begin; p < end; ++p) {
                const V v = values[p * C + c];
                if (std::isfinite(v)) {
                    const sums::Double2 t = sums::twoSum(run.hi, static_cast<double>(v));
                    run.hi = t.hi;
                    run.lo += t.lo;
                } else if (std::isnan(v)) {
                    flags |= kNaN;
                    continue;
                } else {
                    flags |= v > 0 ? kAbove : kBelow;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            const std::size_t e = r * C + c;
            sum[e] = sums::add(sum[e], run);
            special[e] |= flags;
            if (!(lo > hi)) note(table, seen, e, lo, hi);  // unless all were NaN
        }
    });
    // Each entry's scale, kept in its deviation until that is known.
    bool rescale = false;
    for (std::size_t r = 0; r < regions; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            if (count[r] == 0 || special[e] != 0) continue;
            const double largest =
                std::max(std::fabs(static_cast<double>(table.min[e])), std::fabs(static_cast<double>(table.max[e])));
            int exponent = 0;  // largest = f * 2^exponent, 1/2 <= f < 1
            if (largest > 0) std::frexp(largest, &exponent);
            const double scale = std::ldexp(1.0, -std::clamp(exponent - 1, -1000, 1023));
            table.std[e] = scale;
            sums::Double2& s = sum[e];
            if (std::isfinite(s.hi)) {
                s = sums::fastTwoSum(s.hi * scale, s.lo * scale);
            } else {  // the sum went beyond the double range: summed again, scaled
                s = {0.0, 0.0};
                special[e] = kRescale;
                rescale = true;
            }
        }
    }
    if (rescale) {
        forEachRun(labels, pixels, regions, [&](std::size_t r, std::size_t begin, std::size_t end) {
            for (std::size_t c = 0; c < C; ++c) {
                const std::size_t e = r * C + c;
                if (special[e] != kRescale) continue;
                sums::Double2 run{0.0, 0.0};
                for (std::size_t p = begin; p < end; ++p) {
                    const sums::Double2 t = sums::twoSum(run.hi, static_cast<double>(values[p * C + c]) * table.std[e]);
                    run.hi = t.hi;
                    run.lo += t.lo;
                }
                sum[e] = sums::add(sum[e], run);
            }
        });
    }
    // The means, from the scaled sums; undoing the scale is exact but for
    // subnormal means.
    for (std::size_t r = 0; r < regions; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            if (count[r] == 0 || (special[e] & kUnmeasured) != 0) continue;
            table.mean[e] = sums::divide(sum[e], static_cast<double>(count[r])).hi / table.std[e];
        }
    }
    // The deviations from that mean, in a second pass: their sum and the
    // sum of their squares, each difference exact and both sums in
    // double-double.  n times the variance is the sum of squares minus the
    // squared sum over n, whatever the mean's rounding; taken about the
    // mean, that difference hardly cancels.
    BigVector<sums::Double2> deviations;  // in the sums' place
    deviations.swap(sum);
    std::fill(deviations.begin(), deviations.end(), sums::Double2{0.0, 0.0});
    BigVector<sums::Double2> squares(regions * C, sums::Double2{0.0, 0.0});
    forEachRun(labels, pixels, regions, [&](std::size_t r, std::size_t begin, std::size_t end) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            if ((special[e] & kUnmeasured) != 0) continue;
            const double scale = table.std[e];
            const double shift = -(table.mean[e] * scale);
            sums::Double2 sumRun{0.0, 0.0}, squaresRun{0.0, 0.0};
            for (std::size_t p = begin; p < end; ++p) {
                const sums::Double2 d = sums::twoSum(static_cast<double>(values[p * C + c]) * scale, shift);
                const sums::Double2 t = sums::twoSum(sumRun.hi, d.hi);
                sumRun.hi = t.hi;
                sumRun.lo += t.lo + d.lo;
                const sums::Double2 square = sums::twoSquare(d.hi);
                const sums::Double2 u = sums::twoSum(squaresRun.hi, square.hi);
                squaresRun.hi = u.hi;
                squaresRun.lo += u.lo + (square.lo + 2.0 * d.hi * d.lo);  // d.lo^2 is below 2^-106 of d^2
            }
            deviations[e] = sums::add(deviations[e], sumRun);
            squares[e] = sums::add(squares[e], squaresRun);
        }
    });
    constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < regions; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::size_t e = r * C + c;
            if (count[r] == 0) {  // a label with no pixel: nothing measured
                table.mean[e] = table.std[e] = kNotANumber;
                continue;
            }
            if (special[e] & kNaN) {
                table.mean[e] = table.std[e] = kNotANumber;
                table.min[e] = table.max[e] = std::numeric_limits<V>::quiet_NaN();
                continue;
            }
            if (special[e] & (kAbove | kBelow)) {
                const bool both = (special[e] & kAbove) && (special[e] & kBelow);
                table.mean[e] = both ? kNotANumber : (special[e] & kAbove) ? kInfinity : -kInfinity;
                table.std[e] = kNotANumber;
                continue;
            }
            const double n = static_cast<double>(count[r]);
            const sums::Double2 d = deviations[e];
            const sums::Double2 square = sums::twoSquare(d.hi);
            const sums::Double2 offset = sums::divide({square.hi, square.lo + 2.0 * d.hi * d.lo}, n);
            const sums::Double2 spread = sums::add(squares[e], {-offset.hi, -offset.lo});
            const double scale = table.std[e];
            table.std[e] = spread.hi <= 0 ? 0.0 : sums::squareRoot(sums::divide(spread, n)).hi / scale;
        }
    }
    return table;
}

}  // namespace detail

// `values` holds `channels` values per pixel (interleaved), `labels` one per
// pixel; `regions` is the largest label.  The same bits on every platform:
// integers are summed exactly, floating-point values in double-double.
template <typename V>
ValueTable<V> measureValues(const std::uint32_t* labels, std::size_t pixels, const V* values, std::size_t channels,
                            std::size_t regions) {
    if constexpr (std::is_integral_v<V>) {
        return detail::integerValues(labels, pixels, values, channels, regions);
    } else {
        return detail::floatingValues(labels, pixels, values, channels, regions);
    }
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
