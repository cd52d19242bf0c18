#pragma once
// The visiting order of the neighbor pairs of 8- and 16-bit grids, made
// from the pixels in bands instead of kept as one list of every pair: the
// tools' lean storage.
//
// One pass over the pixels counts the pairs of each difference; the counts
// plan the order.  Consecutive differences are grouped into bands of at most
// `budget` pairs, and each band in turn is listed into one buffer by a pass
// over the pixels that files every pair whose difference lies in the band
// at its difference's place (a counting sort: the pass meets the pairs in
// ascending id, so ties keep that order), then visited before the next band
// overwrites the buffer.  A difference that holds a large share of the pair
// slots is read straight from the pixels as it is visited (PairScan, plain
// greyscale grids), and one that alone holds more than the budget (with
// channels or a mask) is listed in pieces of ascending id.  The order is the
// lists' order: ascending difference, ties in ascending pair id.
//
// Memory: the buffer and a count per level, instead of an id per pair slot.
// Time: a pass over the pixels per band, about six in 3-D at a budget of one
// pair per two pixels; a pass costs about what filing the pairs into lists
// did.
//
// Pair D * p + k joins pixel p to p + step[k]; it exists when coordinate k
// of p (k = 0 the column, 1 the row, 2 the slice) is not the last one, and,
// with a mask, when both pixels lie inside it.  With channels, a pair's
// difference is the largest of its channels'.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler.h"
#include "huge_page_allocator.h"
#include "pair_scan.h"

namespace srm {

template <typename T, int D, typename Id>
class PairBands {
    using Scan = PairScan<T, D, Id>;

public:
    static constexpr std::size_t kBatch = 2048;  // pairs per run handed to the visit
    // As BucketWalk: a difference of at least 1/32 of the pair slots is read
    // from the pixels as it is visited.
    static constexpr std::uint64_t kDenseShare = 32;
    // The budget of a band: one pair per kPixelsPerPair pixels, and never
    // fewer than kLeastBudget pairs (small grids take one band).
    static constexpr std::uint64_t kPixelsPerPair = 2;
    static constexpr std::uint64_t kLeastBudget = std::uint64_t(1) << 16;

    // extent[k]: the pixels along coordinate k (column first); step[k]: the
    // offset of the second pixel of pair D * p + k from p.  `channels`
    // values per pixel, interleaved; `mask`: one byte per pixel, 0 outside
    // (null: every pixel inside).  Every difference lies below `levels`.
    PairBands(const T* pixels, const std::int64_t (&extent)[D], const std::int64_t (&step)[D], int channels,
              const std::uint8_t* mask, std::uint64_t levels)
        : pixels_(pixels),
          channels_(channels),
          mask_(mask),
          levels_(levels),
          plain_(channels == 1 && mask == nullptr),
          scan_(pixels, extent, step) {
        count_ = 1;
        for (int k = 0; k < D; ++k) {
            extent_[k] = extent[k];
            step_[k] = step[k];
            count_ *= extent[k];
        }
    }

    // Counts the pairs of every difference and plans the bands; returns the
    // number of pairs.
    std::uint64_t plan() {
        counts_.assign(static_cast<std::size_t>(levels_), 0);
        if (count_ > 0 && extent_[0] > 0) {
            if (plain_)
                countPlain();
            else
                countLayout();
        }
        const std::uint64_t budget = std::max(static_cast<std::uint64_t>(count_) / kPixelsPerPair, kLeastBudget);
        const std::uint64_t slots = static_cast<std::uint64_t>(D) * static_cast<std::uint64_t>(count_);
        std::uint64_t total = 0, capacity = 0, widest = 0;
        bands_.clear();
        for (std::uint64_t d = 0; d < levels_;) {
            const std::uint64_t c = counts_[d];
            total += c;
            if (c == 0) {
                ++d;
            } else if (plain_ && c * kDenseShare >= slots) {
                bands_.push_back({d, d + 1, Kind::scanned, c});
                ++d;
            } else if (c > budget) {
                bands_.push_back({d, d + 1, Kind::pieces, c});
                capacity = std::max(capacity, budget);
                ++d;
            } else {
                Band band{d, d, Kind::listed, 0};
                while (band.hi < levels_ && band.pairs + counts_[band.hi] <= budget &&
                       !(plain_ && counts_[band.hi] * kDenseShare >= slots)) {
                    band.pairs += counts_[band.hi];
                    ++band.hi;
                }
                total += band.pairs - c;  // c was counted above
                capacity = std::max(capacity, band.pairs);
                widest = std::max(widest, band.hi - band.lo);
                bands_.push_back(band);
                d = band.hi;
            }
        }
        buffer_.resize(static_cast<std::size_t>(capacity));
        places_.resize(static_cast<std::size_t>(widest));
        pieceRoom_ = static_cast<std::size_t>(capacity);
        return total;
    }

    // Calls batch(ids, n, ahead, m, scanned) for every run of at most kBatch
    // pairs in visiting order, with the next run (m pairs, 0 at the end) to
    // look ahead into; scanned tells that the run came from the pixels alone
    // (PairScan), so its first pixels ascend.  Always inlined into the merge
    // pass, as BucketWalk::forEach is (see there).
    template <class Batch>
    SRM_ALWAYS_INLINE void forEach(Batch&& batch) {
        std::vector<Id> runs(2 * kBatch);
        Id* cur = runs.data();
        Id* ahead = runs.data() + kBatch;
        Cursor cursor;
        bool scanned = false, aheadScanned = false;
        std::size_t n = fill(cursor, cur, scanned);
        while (n > 0) {
            const std::size_t m = fill(cursor, ahead, aheadScanned);
            batch(static_cast<const Id*>(cur), n, static_cast<const Id*>(ahead), m, scanned);
            std::swap(cur, ahead);
            n = m;
            scanned = aheadScanned;
        }
    }

    void release() {
        BigVector<Id>().swap(buffer_);
        std::vector<std::uint64_t>().swap(counts_);
        std::vector<std::uint64_t>().swap(places_);
        std::vector<Band>().swap(bands_);
    }

private:
    // listed: filed into the buffer a band at a time; scanned: read from the
    // pixels as visited; pieces: one difference listed in pieces.
    enum class Kind { listed, scanned, pieces };
    struct Band {
        std::uint64_t lo, hi;  // differences lo..hi - 1
        Kind kind;
        std::uint64_t pairs;
    };
    struct Cursor {
        std::size_t band = 0;    // the band open, or next to open
        bool open = false;
        std::int64_t from = 0;   // scanned and pieces: the next pixel to read
        std::size_t at = 0;      // the next buffered id to hand out
        std::size_t end = 0;     // the buffered ids
    };

    static std::uint64_t absDiff(T a, T b) { return a > b ? std::uint64_t(a) - b : std::uint64_t(b) - a; }

    // The difference of pair (p, q): the largest of its channels'.
    std::uint64_t difference(std::int64_t p, std::int64_t q) const {
        if (channels_ == 1) return absDiff(pixels_[p], pixels_[q]);
        const T* a = pixels_ + p * channels_;
        const T* b = pixels_ + q * channels_;
        std::uint64_t largest = 0;
        for (int c = 0; c < channels_; ++c) largest = std::max(largest, absDiff(a[c], b[c]));
        return largest;
    }

    std::uint64_t differenceOf(Id id) const {
        const std::int64_t p = static_cast<std::int64_t>(id / D);
        return difference(p, p + step_[id % D]);
    }

    // One channel, no mask: a row at a time, one direction at a time.
    void countPlain() {
        const std::int64_t w = extent_[0];
        const std::int64_t rows = count_ / w;
        std::uint64_t* counts = counts_.data();
        std::int64_t at[D] = {};  // the row's coordinates along k >= 1
        for (std::int64_t row = 0; row < rows; ++row) {
            const T* a = pixels_ + row * w;
            for (std::int64_t x = 0; x + 1 < w; ++x) ++counts[absDiff(a[x], a[x + 1])];
            for (int k = 1; k < D; ++k) {
                if (at[k] + 1 == extent_[k]) continue;
                const T* b = a + step_[k];
                for (std::int64_t x = 0; x < w; ++x) ++counts[absDiff(a[x], b[x])];
            }
            for (int k = 1; k < D && ++at[k] == extent_[k]; ++k) at[k] = 0;
        }
    }

    // Calls f(pairId, difference) for every pair whose first pixel lies at or
    // after `from`, in ascending id, while `more()` holds before a pixel;
    // returns the first pixel not read.
    template <class More, class F>
    std::int64_t forEachLayoutPair(std::int64_t from, More&& more, F&& f) const {
        std::int64_t at[D];
        std::int64_t rest = from;
        for (int k = 0; k < D; ++k) {
            at[k] = rest % extent_[k];
            rest /= extent_[k];
        }
        std::int64_t p = from;
        for (; p < count_ && more(); ++p) {
            if (mask_ == nullptr || mask_[p] != 0) {
                for (int k = 0; k < D; ++k) {
                    if (at[k] + 1 == extent_[k]) continue;
                    const std::int64_t q = p + step_[k];
                    if (mask_ != nullptr && mask_[q] == 0) continue;
                    f(static_cast<Id>(D * p + k), difference(p, q));
                }
            }
            for (int k = 0; k < D && ++at[k] == extent_[k]; ++k) at[k] = 0;
        }
        return p;
    }

    void countLayout() {
        std::uint64_t* counts = counts_.data();
        forEachLayoutPair(0, [] { return true; }, [counts](Id, std::uint64_t d) { ++counts[d]; });
    }

    // As PairScan::scanRange, for any layout: writes the ids of the pairs
    // with a difference in lo..hi from pixel `from` on, while D places are
    // left of `room`.
    std::size_t scanRange(std::uint64_t lo, std::uint64_t hi, std::int64_t& from, Id* out, std::size_t room) const {
        if (plain_) return scan_.scanRange(lo, hi, from, out, room);
        std::size_t n = 0;
        from = forEachLayoutPair(
            from, [&] { return room - n >= std::size_t(D); },
            [&](Id id, std::uint64_t d) {
                if (d - lo <= hi - lo) out[n++] = id;
            });
        return n;
    }

    // Lists the pairs of a band into the buffer, each difference's from its
    // place on, in ascending id.
    void list(const Band& band) {
        std::uint64_t place = 0;
        for (std::uint64_t d = band.lo; d < band.hi; ++d) {
            places_[d - band.lo] = place;
            place += counts_[d];
        }
        std::vector<Id> found(kBatch);
        Id* buffer = buffer_.data();
        std::uint64_t* places = places_.data();
        for (std::int64_t from = 0; from < count_;) {
            const std::size_t n = scanRange(band.lo, band.hi - 1, from, found.data(), kBatch);
            for (std::size_t i = 0; i < n; ++i) buffer[places[differenceOf(found[i]) - band.lo]++] = found[i];
        }
    }

    // Hands out the next pairs, at most kBatch, into out; returns how many (0
    // at the end), and in scanned whether they all came from PairScan.
    std::size_t fill(Cursor& c, Id* out, bool& scanned) {
        std::size_t n = 0;
        bool listed = false, read = false;
        while (n < kBatch) {
            if (c.at < c.end) {
                const std::size_t take = std::min(c.end - c.at, kBatch - n);
                std::copy(buffer_.data() + c.at, buffer_.data() + c.at + take, out + n);
                c.at += take;
                n += take;
                listed = true;
                continue;
            }
            if (c.open) {
                const Band& band = bands_[c.band];
                if (band.kind == Kind::scanned && c.from < count_) {
                    if (kBatch - n < Scan::kMost) break;  // the scan needs that much room
                    n += scan_.scan(band.lo, c.from, out + n, kBatch - n);
                    read = true;
                    continue;
                }
                if (band.kind == Kind::pieces && c.from < count_) {
                    c.at = 0;
                    c.end = scanRange(band.lo, band.lo, c.from, buffer_.data(), pieceRoom_);
                    continue;
                }
                c.open = false;
                ++c.band;
            }
            if (c.band == bands_.size()) break;
            const Band& band = bands_[c.band];
            c.open = true;
            c.from = 0;
            if (band.kind == Kind::listed) {
                list(band);
                c.at = 0;
                c.end = static_cast<std::size_t>(band.pairs);
            }
        }
        scanned = read && !listed;
        return n;
    }

    const T* pixels_;
    std::int64_t extent_[D];
    std::int64_t step_[D];
    std::int64_t count_;
    int channels_;
    const std::uint8_t* mask_;
    std::uint64_t levels_;
    bool plain_;
    Scan scan_;
    std::vector<std::uint64_t> counts_;  // pairs per difference
    std::vector<Band> bands_;
    BigVector<Id> buffer_;               // the listed band, or a piece
    std::vector<std::uint64_t> places_;  // where each difference of a band goes next
    std::size_t pieceRoom_ = 0;
};

}  // namespace srm
