#pragma once
// Ordering of the neighbor pairs of 32-bit images.  A bucket per possible
// difference would need 2^32 list heads, so the pairs are instead sorted into
// one flat array of keys, in the visiting order of the merge pass: ascending
// difference, ties in ascending pair identifier.
//
// Each key packs the low bits of the difference above the pair identifier.
// The high bits of the difference are not stored: a counting scatter over
// them (a bucket sort over at most 2^16 buckets) places every pair in its
// band, in ascending identifier order.  Each band is then sorted by the
// stored low bits, stably, so ties keep their identifier order.  Memory is
// one 8-byte key per pair plus a bounded scratch buffer.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "huge_page_allocator.h"

namespace srm {

inline unsigned bitWidth(std::uint64_t v) {
    unsigned bits = 0;
    while (v != 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

class SortedPairs {
public:
    // enumerate(f) must call f(pairId, difference) once for every existing
    // pair, in descending pairId order; every difference must be <= range.
    // pairSlots bounds the pair identifiers: 0 <= pairId < pairSlots.
    template <class Enumerate>
    void build(std::int64_t pairSlots, std::uint64_t range, Enumerate&& enumerate) {
        idBits_ = std::max(1u, bitWidth(static_cast<std::uint64_t>(std::max<std::int64_t>(pairSlots, 1) - 1)));
        const unsigned rangeBits = bitWidth(range);
        const unsigned lowBits = rangeBits > kBandBits ? rangeBits - kBandBits : 0;
        const std::uint64_t lowMask = (std::uint64_t(1) << lowBits) - 1;
        const std::size_t bands = static_cast<std::size_t>(range >> lowBits) + 1;
        if (idBits_ + lowBits > 64) throw std::length_error("too many neighbour pairs to order");

        // Counting pass, then prefix sums: start[b + 1] ends up as the end of band b.
        std::vector<std::uint64_t> start(bands + 1, 0);
        enumerate([&](std::int64_t, std::uint64_t diff) { ++start[(diff >> lowBits) + 1]; });
        for (std::size_t b = 0; b < bands; ++b) start[b + 1] += start[b];
        const std::uint64_t total = start[bands];

        keys_.resize(total);
        // Pairs arrive in descending pairId order, so each band is filled from its
        // end backwards, which leaves it in ascending pairId order.
        std::vector<std::uint64_t> fill(start.begin() + 1, start.end());
        const unsigned idBits = idBits_;
        enumerate([&](std::int64_t id, std::uint64_t diff) {
            keys_[--fill[diff >> lowBits]] = ((diff & lowMask) << idBits) | static_cast<std::uint64_t>(id);
        });
        if (lowBits == 0) return;  // the bands are single differences: done

        std::uint64_t largest = 0;
        for (std::size_t b = 0; b < bands; ++b) largest = std::max(largest, start[b + 1] - start[b]);
        // Scratch is capped at an eighth of the keys; a band larger than that is
        // sorted in place instead (keys are unique, so any sort gives the order).
        const std::uint64_t cap = std::max<std::uint64_t>(total / 8, 1 << 16);
        std::vector<std::uint64_t> scratch(std::min(largest, cap));
        for (std::size_t b = 0; b < bands; ++b) {
            std::uint64_t* first = keys_.data() + start[b];
            const std::size_t n = static_cast<std::size_t>(start[b + 1] - start[b]);
            if (n < kSmallBand || n > scratch.size())
                std::sort(first, first + n);
            else
                radixByLowBits(first, n, scratch.data(), lowBits);
        }
    }

    std::size_t size() const { return keys_.size(); }
    void release() { BigVector<std::uint64_t>().swap(keys_); }
    std::int64_t pairId(std::size_t i) const {
        return static_cast<std::int64_t>(keys_[i] & ((std::uint64_t(1) << idBits_) - 1));
    }

private:
    static constexpr unsigned kBandBits = 16;
    static constexpr std::size_t kSmallBand = 256;

    // Stable LSD radix sort of n keys by their stored difference bits.
    void radixByLowBits(std::uint64_t* a, std::size_t n, std::uint64_t* tmp, unsigned lowBits) const {
        std::uint64_t* src = a;
        std::uint64_t* dst = tmp;
        for (unsigned lo = 0; lo < lowBits; lo += 8) {
            const unsigned shift = idBits_ + lo;
            const unsigned bits = std::min(8u, lowBits - lo);
            const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
            std::size_t count[257] = {};
            for (std::size_t i = 0; i < n; ++i) ++count[((src[i] >> shift) & mask) + 1];
            for (unsigned d = 0; d < 256; ++d) count[d + 1] += count[d];
            for (std::size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & mask]++] = src[i];
            std::swap(src, dst);
        }
        if (src != a) std::copy(src, src + n, a);
    }

    BigVector<std::uint64_t> keys_;
    unsigned idBits_ = 1;
};

// The same order at 4 bytes per pair, for the tools' lean storage: only the
// pair identifiers are kept, and whenever the sort within a band needs a
// pair's difference, it is computed again from the pixels.  A band is sorted
// through a scratch buffer of keys of at most a 32nd of the pairs (half a
// byte per pair); a larger band is first split in place by its top
// difference bits, 8 at a time, until the parts fit.
class CompactSortedPairs {
public:
    // As SortedPairs::build; difference(pairId) gives the pair's difference,
    // and warm(pairId) asks for the pixels it reads.
    template <class Enumerate, class Difference, class Warm>
    void build(std::int64_t pairSlots, std::uint64_t range, Enumerate&& enumerate, Difference&& difference,
               Warm&& warm) {
        if (pairSlots > std::int64_t(UINT32_MAX) + 1) throw std::length_error("too many neighbour pairs to order");
        const unsigned rangeBits = bitWidth(range);
        const unsigned lowBits = rangeBits > kBandBits ? rangeBits - kBandBits : 0;
        const std::size_t bands = static_cast<std::size_t>(range >> lowBits) + 1;

        std::vector<std::uint64_t> start(bands + 1, 0);
        enumerate([&](std::int64_t, std::uint64_t diff) { ++start[(diff >> lowBits) + 1]; });
        for (std::size_t b = 0; b < bands; ++b) start[b + 1] += start[b];
        const std::uint64_t total = start[bands];

        ids_.resize(total);
        std::vector<std::uint64_t> fill(start.begin() + 1, start.end());
        enumerate([&](std::int64_t id, std::uint64_t diff) {
            ids_[--fill[diff >> lowBits]] = static_cast<std::uint32_t>(id);
        });
        if (lowBits == 0) return;

        const std::uint64_t lowMask = (std::uint64_t(1) << lowBits) - 1;
        auto low = [&](std::uint32_t id) -> std::uint64_t { return difference(id) & lowMask; };
        std::uint64_t largest = 0;
        for (std::size_t b = 0; b < bands; ++b) largest = std::max(largest, start[b + 1] - start[b]);
        // Two halves: keys, and the other side of each radix pass.
        const std::uint64_t cap = std::max<std::uint64_t>(total / 32, 1 << 15);
        const std::size_t half = static_cast<std::size_t>(std::min(largest, cap));
        std::vector<std::uint64_t> scratch(2 * half);
        for (std::size_t b = 0; b < bands; ++b)
            sortBand(ids_.data() + start[b], static_cast<std::size_t>(start[b + 1] - start[b]), lowBits, low, warm,
                     scratch.data(), half, true);
    }

    std::size_t size() const { return ids_.size(); }
    void release() { BigVector<std::uint32_t>().swap(ids_); }
    std::int64_t pairId(std::size_t i) const { return ids_[i]; }

private:
    static constexpr unsigned kBandBits = 16;

    // Stable LSD radix sort of n keys by their bits 32 .. 32 + bits, between
    // a and tmp; returns where the sorted keys are.
    static const std::uint64_t* radixByHighBits(std::uint64_t* a, std::uint64_t* tmp, std::size_t n, unsigned bits) {
        std::uint64_t* src = a;
        std::uint64_t* dst = tmp;
        for (unsigned lo = 0; lo < bits; lo += 8) {
            const unsigned shift = 32 + lo;
            const std::uint64_t mask = (std::uint64_t(1) << std::min(8u, bits - lo)) - 1;
            std::size_t count[257] = {};
            for (std::size_t i = 0; i < n; ++i) ++count[((src[i] >> shift) & mask) + 1];
            for (unsigned d = 0; d < 256; ++d) count[d + 1] += count[d];
            for (std::size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & mask]++] = src[i];
            std::swap(src, dst);
        }
        return src;
    }

    // Sorts a[0, n) by the lowest `bits` bits of low(id) (the higher ones
    // are equal), ties by identifier.  Up to `half` pairs go through keys in
    // the scratch buffer (two halves: keys, and the other side of each radix
    // pass); a larger run is split in place by the top 8 of those bits first.
    // `ascending`: the identifiers come in ascending order (as the scatter
    // leaves them, and a split does not).
    template <class Low, class Warm>
    static void sortBand(std::uint32_t* a, std::size_t n, unsigned bits, Low& low, Warm& warm,
                         std::uint64_t* scratch, std::size_t half, bool ascending) {
        if (n < 2) return;
        if (bits == 0) {
            std::sort(a, a + n);  // equal differences
            return;
        }
        const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
        if (n <= half) {
            // Keys: the difference bits above the identifier.  A band's pairs
            // lie far apart in the image: their pixels are asked for ahead.
            constexpr std::size_t kAhead = 16;
            std::uint64_t* keys = scratch;
            for (std::size_t i = 0; i < std::min(n, kAhead); ++i) warm(a[i]);
            for (std::size_t i = 0; i < n; ++i) {
                if (i + kAhead < n) warm(a[i + kAhead]);
                keys[i] = ((low(a[i]) & mask) << 32) | a[i];
            }
            // Keys are unique, so any sort gives the order.  The radix passes
            // sort by the difference bits alone, stably: they need ascending
            // identifiers, and pay off from a few hundred keys.
            const std::uint64_t* sorted = keys;
            if (n < 256 || !ascending)
                std::sort(keys, keys + n);
            else
                sorted = radixByHighBits(keys, scratch + half, n, bits);
            for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint32_t>(sorted[i]);
            return;
        }
        const unsigned take = std::min(8u, bits);
        const unsigned shift = bits - take;
        const std::size_t digits = std::size_t(1) << take;
        auto digit = [&](std::uint32_t id) { return static_cast<std::size_t>((low(id) >> shift) & (digits - 1)); };
        std::size_t end[257] = {};
        for (std::size_t i = 0; i < n; ++i) ++end[digit(a[i]) + 1];
        for (std::size_t d = 0; d < digits; ++d) end[d + 1] += end[d];
        std::size_t next[256];
        for (std::size_t d = 0; d < digits; ++d) next[d] = end[d];
        // Each displaced identifier moves straight to the next free place of its digit.
        for (std::size_t d = 0; d < digits; ++d) {
            while (next[d] < end[d + 1]) {
                std::uint32_t v = a[next[d]];
                std::size_t k = digit(v);
                while (k != d) {
                    std::swap(v, a[next[k]++]);
                    k = digit(v);
                }
                a[next[d]++] = v;
            }
        }
        for (std::size_t d = 0; d < digits; ++d)
            sortBand(a + end[d], end[d + 1] - end[d], shift, low, warm, scratch, half, false);
    }

    BigVector<std::uint32_t> ids_;
};

}  // namespace srm
