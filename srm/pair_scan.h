#pragma once
// Lists the neighbor pairs of one difference (or of a range of them), in
// ascending pair id, by reading the pixels instead of the bucket lists.
//
// A bucket that holds a good share of all pairs has members in nearly every
// cache line of its list, so following it reads most of the list memory
// again for every such bucket.  Comparing the pixels with the difference,
// many at a time, reads only the image.  The result is the same set of pairs
// in the same order as the list (whose order is ascending pair id).
//
// Pair D * p + k joins pixel p to p + step[k]; it exists when coordinate k
// of p (k = 0 the column, 1 the row, 2 the slice) is not the last one.
// Plain greyscale grids only: with channels or a mask the lists hold a
// different set.
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace srm {

template <typename T, int D, typename Id>
class PairScan {
public:
    // Pixels per compare (16 bytes), and per group of compares whose pairs
    // share one 64-bit word of pair slots (D per pixel).
    static constexpr int kChunk = 16 / static_cast<int>(sizeof(T));
    static constexpr int kSpan = kChunk * (64 / (D * kChunk) > 0 ? 64 / (D * kChunk) : 1);
    static constexpr std::size_t kMost = static_cast<std::size_t>(D * kSpan);
    static_assert(kMost <= 64, "a group's pair slots fit one word");

    // extent[k]: the number of pixels along coordinate k (column first).
    PairScan(const T* pixels, const std::int64_t (&extent)[D], const std::int64_t (&step)[D]) : pixels_(pixels) {
        count_ = 1;
        for (int k = 0; k < D; ++k) {
            extent_[k] = extent[k];
            step_[k] = step[k];
            count_ *= extent[k];
        }
    }

    std::int64_t pixelCount() const { return count_; }

    // Writes the ids of the pairs of difference d whose first pixel lies at or
    // after pixel `from`, in ascending order, while at least kMost places are
    // left of `room`; returns how many, and moves `from` past the pixels read
    // (to pixelCount() at the end).
    std::size_t scan(std::uint64_t d, std::int64_t& from, Id* out, std::size_t room) const {
        return scanMatching<false>(d, 0, from, out, room);
    }

    // As scan(), for the pairs whose difference lies in lo..hi.
    std::size_t scanRange(std::uint64_t lo, std::uint64_t hi, std::int64_t& from, Id* out, std::size_t room) const {
        return scanMatching<true>(lo, hi - lo, from, out, room);
    }

private:
    // kRange: differences lo..lo + width; otherwise lo alone (width 0).
    template <bool kRange>
    std::size_t scanMatching(std::uint64_t lo, std::uint64_t width, std::int64_t& from, Id* out,
                             std::size_t room) const {
        // 32-bit pixels order their pairs by sorting; the lanes below are 8 or 16 bits wide.
        static_assert(sizeof(T) <= 2, "the scan reads 8- and 16-bit pixels");
        const std::int64_t w = extent_[0];
        std::size_t n = 0;
        if (from >= count_) return 0;
        const std::int64_t rows = count_ / w;
        std::int64_t row = from / w;
        std::int64_t x = from - row * w;
        // The row's coordinates along k >= 1, carried from row to row: no
        // division per row.
        std::int64_t at[D] = {};
        std::int64_t rest = row;
        for (int k = 1; k < D; ++k) {
            at[k] = rest % extent_[k];
            rest /= extent_[k];
        }
        while (row < rows && room - n >= kMost) {
            // Which of the row's pixels have a second pixel along k >= 1.
            bool along[D] = {};
            for (int k = 1; k < D; ++k) along[k] = at[k] < extent_[k] - 1;
            const T* row0 = pixels_ + row * w;
            for (; x < w && room - n >= kMost; x += kSpan) {
                std::uint64_t bits = 0;
#if defined(__SSE2__)
                if (D == 2 && along[D - 1] && x + kSpan < w) {
                    // Every pixel of the group has both pairs.  64 slots are
                    // rarely all empty, so no test for it.
                    n += emit(interleavedPairs<kRange>(row0 + x, step_[D - 1], lo, width), D * (row * w + x),
                              out + n);
                    continue;
                }
#endif
                for (int j = 0; j < kSpan / kChunk; ++j) {
                    const std::int64_t xs = x + j * kChunk;
                    if (xs >= w) break;
                    const int len = static_cast<int>(w - xs < kChunk ? w - xs : kChunk);
                    for (int k = 0; k < D; ++k) {
                        // The last pixel of a row has no pair along the row.
                        const int pairs = k == 0 ? (xs + len < w ? len : len - 1) : (along[k] ? len : 0);
                        if (pairs == 0) continue;
                        const std::uint32_t m = matchMask<kRange>(row0 + xs, row0 + xs + step_[k], pairs, lo, width);
                        bits |= spread(m) << (k + D * j * kChunk);
                    }
                }
                // Most words of a scanned bucket are empty, or nearly so.
                if (bits != 0) n += emit(bits, D * (row * w + x), out + n);
            }
            if (x < w) break;  // no more room in this row
            x = 0;
            ++row;
            for (int k = 1; k < D && ++at[k] == extent_[k]; ++k) at[k] = 0;
        }
        from = row < rows ? row * w + x : count_;
        return n;
    }

    // Bit i set where |a[i] - b[i]| lies in lo..lo + width, for i < len.
    template <bool kRange>
    static std::uint32_t matchMask(const T* a, const T* b, int len, std::uint64_t lo, std::uint64_t width) {
#if defined(__SSE2__)
        if (len == kChunk) return simdMask<kRange>(a, b, lo, width);
#endif
        std::uint32_t m = 0;
        for (int i = 0; i < len; ++i) {
            const std::uint64_t diff = a[i] > b[i] ? std::uint64_t(a[i]) - b[i] : std::uint64_t(b[i]) - a[i];
            m |= std::uint32_t(diff - lo <= width) << i;  // below lo wraps far above
        }
        return m;
    }

#if defined(__SSE2__)
    // All ones in each lane where |a[i] - b[i]| lies in lo..lo + width.  A
    // range subtracts lo (wrapping: what lies below goes far above) and
    // keeps what does not exceed width, a saturated subtraction of zero.
    template <bool kRange>
    static __m128i matchLanes(const T* a, const T* b, std::uint64_t lo, std::uint64_t width) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        if constexpr (sizeof(T) == 1) {
            const __m128i diff = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
            if constexpr (!kRange) return _mm_cmpeq_epi8(diff, _mm_set1_epi8(static_cast<char>(lo)));
            const __m128i shifted = _mm_sub_epi8(diff, _mm_set1_epi8(static_cast<char>(lo)));
            return _mm_cmpeq_epi8(_mm_subs_epu8(shifted, _mm_set1_epi8(static_cast<char>(width))),
                                  _mm_setzero_si128());
        } else {
            const __m128i diff = _mm_or_si128(_mm_subs_epu16(va, vb), _mm_subs_epu16(vb, va));
            if constexpr (!kRange) return _mm_cmpeq_epi16(diff, _mm_set1_epi16(static_cast<short>(lo)));
            const __m128i shifted = _mm_sub_epi16(diff, _mm_set1_epi16(static_cast<short>(lo)));
            return _mm_cmpeq_epi16(_mm_subs_epu16(shifted, _mm_set1_epi16(static_cast<short>(width))),
                                   _mm_setzero_si128());
        }
    }

    template <bool kRange>
    static std::uint32_t simdMask(const T* a, const T* b, std::uint64_t lo, std::uint64_t width) {
        const __m128i eq = matchLanes<kRange>(a, b, lo, width);
        if constexpr (sizeof(T) == 1)
            return static_cast<std::uint32_t>(_mm_movemask_epi8(eq));
        else
            return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(eq, eq)) & 0xff);
    }

    // 2-D, kSpan pixels that all have both pairs: the two directions' lanes
    // interleaved by unpacking, which is the order of the pair ids, so one
    // mask per 16 bytes of interleaved lanes needs no spreading.
    template <bool kRange>
    static std::uint64_t interleavedPairs(const T* a, std::int64_t below, std::uint64_t lo, std::uint64_t width) {
        std::uint64_t bits = 0;
        for (int j = 0; j < kSpan / kChunk; ++j) {
            const T* p = a + j * kChunk;
            const __m128i along = matchLanes<kRange>(p, p + 1, lo, width);
            const __m128i across = matchLanes<kRange>(p, p + below, lo, width);
            std::uint64_t m;
            if constexpr (sizeof(T) == 1) {
                m = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(along, across))) |
                    std::uint64_t(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(along, across))))
                        << 16;
            } else {
                m = static_cast<std::uint32_t>(_mm_movemask_epi8(
                    _mm_packs_epi16(_mm_unpacklo_epi16(along, across), _mm_unpackhi_epi16(along, across))));
            }
            bits |= m << (2 * j * kChunk);
        }
        return bits;
    }
#endif

    // Bit i of m (16 bits at most) moves to bit D * i: pair ids interleave
    // the D directions.
    struct Spread {
        std::uint32_t bits[256];
    };
    static constexpr Spread makeSpread() {
        Spread t{};
        for (int i = 0; i < 256; ++i)
            for (int b = 0; b < 8; ++b)
                if ((i >> b) & 1) t.bits[i] |= std::uint32_t(1) << (D * b);
        return t;
    }
    static constexpr Spread kSpread = makeSpread();

    static std::uint64_t spread(std::uint32_t m) {
        return kSpread.bits[m & 0xff] | (std::uint64_t(kSpread.bits[(m >> 8) & 0xff]) << (8 * D));
    }

    // Without a popcount instruction in the target, the builtin is a library call.
    static int popcount(std::uint64_t x) {
#if defined(__POPCNT__) && !defined(SRM_PORTABLE_BITS)
        return __builtin_popcountll(x);
#else
        x = x - ((x >> 1) & 0x5555555555555555u);
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return static_cast<int>((x * 0x0101010101010101u) >> 56);
#endif
    }

    // Position of the lowest set bit of x, which is not 0.  The builtin is
    // GCC's and Clang's; elsewhere (or with SRM_PORTABLE_BITS, for tests) the
    // bit is isolated and its position read off a de Bruijn sequence.
    static int lowestBit(std::uint64_t x) {
#if (defined(__GNUC__) || defined(__clang__)) && !defined(SRM_PORTABLE_BITS)
        return __builtin_ctzll(x);
#else
        constexpr std::uint64_t kDeBruijn = 0x03f79d71b4cb0a89u;
        static constexpr int kPosition[64] = {
            0,  1,  48, 2,  57, 49, 28, 3,  61, 58, 50, 42, 38, 29, 17, 4,  62, 55, 59, 36, 53, 51,
            43, 22, 45, 39, 33, 30, 24, 18, 12, 5,  63, 47, 56, 27, 60, 41, 37, 16, 54, 35, 52, 21,
            44, 32, 23, 11, 46, 26, 40, 15, 34, 20, 31, 10, 25, 14, 19, 9,  13, 8,  7,  6};
        return kPosition[((x & (~x + 1)) * kDeBruijn) >> 58];
#endif
    }

    // Writes base + (position of each set bit), ascending; returns the count.
    // The first eight are written whether or not there are that many (out has
    // room for kMost >= 8): that keeps the common case free of branches.
    static std::size_t emit(std::uint64_t bits, std::int64_t base, Id* out) {
        static_assert(kMost >= 8, "emit writes eight ids");
        const int count = popcount(bits);
        // Bit 63 is or'ed in for ctz, which must never see 0: once the set
        // bits are used up it yields 63, written where no id is counted.
        constexpr std::uint64_t kEnd = std::uint64_t(1) << 63;
        std::uint64_t rest = bits;
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<Id>(base + lowestBit(rest | kEnd));
            rest &= rest - 1;
        }
        for (int i = 8; i < count; ++i) {
            out[i] = static_cast<Id>(base + lowestBit(rest));
            rest &= rest - 1;
        }
        return static_cast<std::size_t>(count);
    }

    const T* pixels_;
    std::int64_t extent_[D];
    std::int64_t step_[D];
    std::int64_t count_;
};

}  // namespace srm
