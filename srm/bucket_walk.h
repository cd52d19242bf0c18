#pragma once
// Reads the bucket lists of 8- and 16-bit images in visiting order, fast.
//
// Following one list is a chain of dependent loads: each pairNext entry
// names the next one to read, and in a large image nearly every one is a
// cache miss, so a plain walk runs at memory latency.  While the lists are
// built, every kStride-th pair filed into a bucket is also recorded as an
// entry point, threaded per bucket in list order.  The walk then follows many
// stretches of kStride pairs at once (their loads overlap) into a batch
// buffer, in visiting order.  The lists themselves stay exactly as built and
// are only read.  Entry points take one record of two ids per kStride pairs
// and are released after the merge pass.
//
// A bucket that holds at least 1/kDenseShare of the pairs can instead be
// listed by a scanner that reads the pixels (PairScan): it yields the same
// pairs in the same order, and reads far less memory than such a list.
//
// Id is the type of the pair identifiers in the lists: 64-bit for the
// classes, 32-bit for the tools on grids whose pairs it can number.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "compiler.h"
#include "huge_page_allocator.h"

namespace srm {

template <class Id = std::int64_t>
class BucketWalk {
public:
    static constexpr unsigned kStride = 128;     // pairs per stretch
    static constexpr std::size_t kBatch = 2048;  // pairs per batch
    // Scanning the pixels costs about as much as following 1/64 of the pair
    // slots through a list; 1/32 leaves a margin.
    static constexpr std::uint64_t kDenseShare = 32;

    // Before filing: every bucket empty.
    void reset(std::size_t buckets, std::int64_t pairSlots) {
        pairSlots_ = static_cast<std::uint64_t>(pairSlots);
        counts_.assign(buckets, 0);
        entryHeads_.assign(buckets, -1);
        entries_.clear();
        entries_.reserve(static_cast<std::size_t>(pairSlots / kStride) + 1);
    }

    // After pair id has been pushed at the head of bucket b.
    void filed(std::uint64_t b, Id id) {
        if (++counts_[b] % kStride == 0) {
            entries_.push_back({id, entryHeads_[b]});
            entryHeads_[b] = static_cast<Id>(entries_.size() - 1);
        }
    }

    // Calls batch(ids, n, ahead, m, scanned) for every run of up to kBatch
    // filed pairs in visiting order, with the next run (m pairs, 0 at the
    // end) to look ahead into; scanned tells that the run came from the
    // pixels alone, so its first pixels ascend.  With a scanner (a PairScan,
    // or null), dense buckets are read from the pixels.  Always inlined into
    // the merge pass: batch then works on the pass's locals in registers,
    // where out of line it reads them through its closure, and the pass
    // takes a fifth longer.  GCC's size limits alone decide it either way
    // on small changes elsewhere.
    template <class Scan, class Batch>
    SRM_ALWAYS_INLINE void forEach(const Id* heads, const Id* next, const Scan* scan, Batch&& batch) {
        std::vector<Id> buffer(2 * kBatch);
        std::vector<Stretch> stretches(kBatch);
        std::vector<std::uint32_t> active(kBatch);
        Id* cur = buffer.data();
        Id* ahead = buffer.data() + kBatch;
        Cursor cursor;
        bool scanned = false, aheadScanned = false;
        std::size_t n = fill(cursor, heads, next, scan, cur, stretches.data(), active.data(), scanned);
        while (n > 0) {
            const std::size_t m =
                fill(cursor, heads, next, scan, ahead, stretches.data(), active.data(), aheadScanned);
            batch(static_cast<const Id*>(cur), n, static_cast<const Id*>(ahead), m, scanned);
            std::swap(cur, ahead);
            n = m;
            scanned = aheadScanned;
        }
    }

    void release() {
        BigVector<Entry>().swap(entries_);
        std::vector<std::uint64_t>().swap(counts_);
        std::vector<Id>().swap(entryHeads_);
    }

private:
    struct Entry {
        Id id;    // first pair of a stretch of kStride pairs
        Id next;  // the bucket's next entry in list order, or -1
    };
    struct Stretch {
        Id id;  // next pair to read
        std::size_t left;
        std::size_t out;
    };
    struct Cursor {
        std::uint64_t bucket = 0;  // next bucket to open
        Id entry = -1;             // next entry point of the open bucket
        Id id = -1;                // a stretch cut short by the last batch
        std::size_t left = 0;
        std::int64_t scanFrom = -1;  // >= 0: the open bucket is being scanned, from this pixel
        std::uint64_t scanned = 0;   // the bucket being scanned
    };

    // Next stretch in visiting order, false at the end or when the next
    // bucket is to be scanned (c.scanFrom >= 0).
    template <class Scan>
    bool nextStretch(Cursor& c, const Id* heads, const Scan* scan, Id& id, std::size_t& left) const {
        for (;;) {
            if (c.entry >= 0) {
                const Entry& e = entries_[static_cast<std::size_t>(c.entry)];
                id = e.id;
                left = kStride;
                c.entry = e.next;
                return true;
            }
            if (c.bucket == counts_.size()) return false;
            const std::uint64_t b = c.bucket++;
            if (scan != nullptr && counts_[b] > 0 && counts_[b] * kDenseShare >= pairSlots_) {
                c.scanFrom = 0;
                c.scanned = b;
                return false;
            }
            c.entry = entryHeads_[b];
            // The head stretch holds the pairs filed after the last entry point.
            if (counts_[b] % kStride != 0) {
                id = heads[b];
                left = counts_[b] % kStride;
                return true;
            }
        }
    }

    // Reads the next pairs, at most kBatch, into out; returns how many (0 at
    // the end), and in scanned whether they all came from the scanner.
    template <class Scan>
    std::size_t fill(Cursor& c, const Id* heads, const Id* next, const Scan* scan, Id* out,
                     Stretch* stretches, std::uint32_t* active, bool& scanned) const {
        std::size_t n = 0, count = 0;
        while (n < kBatch) {
            if (c.scanFrom >= 0) {
                // Stretches collected so far keep their places; the scan fills after them.
                n += scan->scan(c.scanned, c.scanFrom, out + n, kBatch - n);
                if (c.scanFrom < scan->pixelCount()) break;  // no more room in this batch
                c.scanFrom = -1;
                continue;
            }
            if (c.left == 0 && !nextStretch(c, heads, scan, c.id, c.left)) {
                if (c.scanFrom >= 0) continue;
                break;
            }
            const std::size_t take = std::min(c.left, kBatch - n);
            stretches[count] = {c.id, take, n};
            active[count] = static_cast<std::uint32_t>(count);
            ++count;
            n += take;
            c.left -= take;
        }
        // Round robin over the open stretches: their loads are independent.
        std::size_t open = count;
        while (open > 0) {
            for (std::size_t j = 0; j < open;) {
                Stretch& s = stretches[active[j]];
                out[s.out++] = s.id;
                s.id = next[s.id];
                if (--s.left == 0)
                    active[j] = active[--open];
                else
                    ++j;
            }
        }
        if (c.left > 0) c.id = stretches[count - 1].id;  // resume where this batch stopped
        scanned = count == 0;
        return n;
    }

    std::vector<std::uint64_t> counts_;  // pairs filed per bucket
    std::vector<Id> entryHeads_;         // first entry point of each bucket in list order
    BigVector<Entry> entries_;
    std::uint64_t pairSlots_ = 0;
};

}  // namespace srm
