#pragma once
// Ordering of the neighbour pairs of 32-bit images.  A bucket per possible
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

}  // namespace srm
