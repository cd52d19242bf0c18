#pragma once
// Statistical Region Merging: region state, the fixed order of the
// segmentation steps and the merge test, shared by 2-D and 3-D grids.
//
// Plain C++: the pixels come in as a pointer to a dense row-major block that
// the caller keeps alive, results go into buffers that the caller provides.
// Errors are standard exceptions; nothing is printed.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bucket_walk.h"
#include "compiler.h"
#include "huge_page_allocator.h"
#include "logarithm.h"
#include "merge_test.h"
#include "pair_bands.h"
#include "pair_scan.h"
#include "pair_sort.h"
#include "progress.h"

namespace srm {

// The number of intensity levels of a pixel type: 2^bits.
template <typename T>
constexpr std::uint64_t typeLevels() {
    return std::uint64_t(1) << (8 * sizeof(T));
}

// Channels and a mask, for the tools: `channels` values per pixel,
// interleaved (channel last), and where `mask` is 0 a pixel belongs to no
// region.  One channel and no mask is the plain greyscale rule.
struct Layout {
    int channels = 1;
    const std::uint8_t* mask = nullptr;  // one byte per pixel; null: every pixel is inside

    bool plain() const { return channels == 1 && mask == nullptr; }
};

// The widths of the region state (parents, sizes) and of the pair
// identifiers in the visiting order.  Wide takes any grid and is what the
// classes keep: a parent, a size and the means of every pixel, and the
// pairs of 8- and 16-bit pixels in bucket lists of an id per pair slot.
//
// Lean is the tools' storage for grids whose pixels an int32 numbers and
// whose pair slots (D per pixel) a uint32 does.  A pixel keeps one 32-bit
// word, ~parent (negative) or, for a root, its region's size (below 2^31,
// so it converts to float and double exactly as a wide size does), and the
// means; the words live in the caller's label buffer, and the labels are
// written over them.  The pairs of 8- and 16-bit pixels are listed from the
// pixels in bands (PairBands), those of 32-bit pixels sorted as ids.
struct Wide {
    using Index = std::int64_t;
    using Size = std::uint64_t;
    using PairId = std::int64_t;
    static constexpr bool kLean = false;
    static bool holds(int /* rank */, std::uint64_t /* pixels */) { return true; }
};

struct Lean {
    using Index = std::int32_t;
    using Size = std::uint32_t;
    using PairId = std::uint32_t;
    static constexpr bool kLean = true;
    static bool holds(int rank, std::uint64_t pixels) {
        return pixels <= static_cast<std::uint64_t>(std::numeric_limits<Index>::max()) &&
               pixels <= (std::uint64_t(std::numeric_limits<PairId>::max()) + 1) / static_cast<unsigned>(rank);
    }
};

// What the region arrays hold before the first run: zeros, as the classes
// show them, or nothing in particular, for a caller that runs at once.
enum class Fill { zeros, none };

// A grid of pixels: the first pixel and the extents in array order (axis 0,
// the slowest, first).
template <typename T, int D>
struct Grid {
    const T* pixels;
    std::int64_t shape[D];

    std::int64_t count() const {
        std::int64_t n = 1;
        for (const std::int64_t extent : shape) n *= extent;
        return n;
    }
};

// Extents are held as int; refuses larger ones before anything is allocated.
template <typename T, int D>
void checkExtents(const Grid<T, D>& grid) {
    for (const std::int64_t extent : grid.shape)
        if (extent < 0 || extent > INT_MAX) throw std::length_error("grid extent out of range");
}

template <typename T, int D>
T largestValue(const Grid<T, D>& grid, int channels = 1) {
    const std::size_t n = static_cast<std::size_t>(grid.count()) * static_cast<std::size_t>(channels);
    T top = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, grid.pixels[i]);
    return top;
}

// Fewer levels than the type has: every pixel must lie below them, since
// differences index the buckets and the merge test assumes that range.
template <typename T, int D>
void checkLevels(const Grid<T, D>& grid, std::uint64_t levels, int channels = 1) {
    if (levels == 0 || levels > typeLevels<T>()) throw std::invalid_argument("levels out of range");
    if (levels == typeLevels<T>()) return;
    const std::uint64_t top = largestValue(grid, channels);
    if (top >= levels) {
        unsigned bits = 0;
        while ((std::uint64_t(1) << bits) <= top) ++bits;
        throw std::invalid_argument("the largest pixel value is " + std::to_string(top) + ", which needs " +
                                    std::to_string(bits) + " bits; " + std::to_string(levels) +
                                    " levels take values up to " + std::to_string(levels - 1));
    }
}

// The segmenter of a D-dimensional grid; SRM2D and SRM3D list its pairs.
// Data members: Q, levels and mergeScale, the merge test's parameters, keep
// the names they have always had, and are public and read-only; every other
// one is private and ends in an underscore.  The grid (first pixel, steps,
// extents) is held here alone, set once by the constructor.
template <typename T, int D, class Storage = Wide>
class SRM {
    static_assert(std::is_same<T, unsigned char>::value || std::is_same<T, unsigned short>::value ||
                      std::is_same<T, unsigned int>::value,
                  "pixels are unsigned 8-, 16- or 32-bit integers");
    static_assert(D == 2 || D == 3, "grids are 2-D or 3-D");

public:
    using Pixel = T;
    static constexpr int kRank = D;
    using Index = typename Storage::Index;  // pixel numbers; negative: ~link
    using Size = typename Storage::Size;
    using PairId = typename Storage::PairId;
    static constexpr bool kLean = Storage::kLean;

    // `levels` is g of the merge test: the type's 2^bits, or fewer when the
    // data uses fewer significant bits.  Every pixel must lie below it.
    // grid.pixels must stay valid for the object's whole life; with a layout,
    // it holds layout.channels values per pixel.
    // Lean storage keeps its words in `words`, one per pixel, which the
    // caller provides and writeLabels fills with the labels.
    SRM(const Grid<T, D>& grid, double q, std::uint64_t levelCount, Fill fill, Layout layout = {},
        std::uint32_t* words = nullptr)
        : Q(q), levels(levelCount), mergeScale(scaleOf(q, levelCount)), logDelta_(0.0f), layout_(layout),
          pixels_(grid.pixels) {
        checkExtents(grid);
        checkLevels(grid, levels, layout_.channels);
        // Direction k runs along axis D - 1 - k: k = 0 along a row.
        for (int k = 0; k < D; ++k) {
            extents_[k] = grid.shape[D - 1 - k];
            steps_[k] = k == 0 ? 1 : steps_[k - 1] * extents_[k - 1];
        }
        const std::uint64_t pixelCount = static_cast<std::uint64_t>(grid.count());
        if (layout_.channels < 1) throw std::invalid_argument("channels out of range");
        if (!Storage::holds(D, pixelCount)) throw std::length_error("too many pixels for the storage");
        if (kLean && words == nullptr && pixelCount > 0) throw std::invalid_argument("lean storage needs its words");
        const std::size_t n = static_cast<std::size_t>(pixelCount);
        count_ = n;
        const std::size_t values = n * static_cast<std::size_t>(layout_.channels);
        if constexpr (kLean) {
            words_ = reinterpret_cast<Index*>(words);  // int32 and uint32 may alias
            if (fill == Fill::zeros) {
                std::fill(words_, words_ + n, Index(0));
                assignZeros(averages_, values);
            } else {
                averages_.resize(values);
            }
        } else if (fill == Fill::zeros) {
            assignZeros(averages_, values);
            assignZeros(sizes_, n);
            parents_.assign(n, -1);
        } else {
            averages_.resize(values);
            sizes_.resize(n);
            parents_.resize(n);
        }
        // N counts the pixels inside the mask: those outside take no part.
        std::uint64_t inside = pixelCount;
        if (layout_.mask != nullptr) inside = static_cast<std::uint64_t>(std::count_if(
            layout_.mask, layout_.mask + n, [](std::uint8_t m) { return m != 0; }));
        // 64-bit count: any grid that fits in memory gets 2 ln(6N).
        logDelta_ = inside > 0 ? logarithm::logDeltaOf(inside) : -std::numeric_limits<float>::infinity();
        mergeTest_ = MergeTest(mergeScale, levels, logDelta_, inside);
    }
    virtual ~SRM() = default;
    SRM(const SRM&) = delete;
    SRM& operator=(const SRM&) = delete;

    virtual void segment() {
        initializeRegions();
        initializeNeighbors();
        mergeAllNeighbors();
        updateAverages();
    }

    // Every pixel's region mean, truncated to T; valid after segment() (all
    // zeros before).  Means lie within their region's pixel values, so the
    // truncation always fits T.
    void writeMeans(T* out) const {
        const std::size_t n = averages_.size();
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<T>(averages_[k]);
    }

    // ---- the tools' run --------------------------------------------------
    // The steps of segment() up to the merge pass, then (minSize > 1) a second
    // visit of the same pairs in the same order that merges two regions
    // whenever either is smaller than minSize.  The pair order is freed at the
    // end, before the caller allocates its outputs; writeLabels completes it.
    void mergeRegions(std::uint64_t minSize) {
        keepPairOrder_ = minSize > 1;
        report(0.0);  // a first report, and a chance to stop, before the long steps
        initializeRegions();
        initializeNeighbors();
        report(kOrdered);
        mergeAllNeighbors();
        if (minSize > 1) {
            auto small = [minSize](const SRM& s, long long a, long long b) {
                return s.sizeOf(a) < minSize || s.sizeOf(b) < minSize;
            };
            if (layout_.channels == 1) {
                mergePairs<1>(small, kMerged, kSmallMerged);
            } else {
                mergePairs<0>(small, kMerged, kSmallMerged);
            }
        }
        keepPairOrder_ = false;
        releasePairs();
    }

    // After mergeRegions: numbers the regions 1..R in the order of their
    // first pixel and writes every pixel's label and truncated mean (every
    // channel's, interleaved); returns R.  Pixels outside the mask get label
    // 0 and mean 0.  A region's root is its first pixel and every link leads
    // to a smaller index of the same region, so one forward pass does it.
    // Lean storage writes the labels over its words: `labels` must be them.
    std::uint32_t writeLabels(std::uint32_t* labels, T* means) {
        if constexpr (kLean) {
            if (labels != reinterpret_cast<std::uint32_t*>(words_))
                throw std::invalid_argument("lean storage writes the labels over its words");
            return writeLeanLabels(means);
        }
        const std::size_t n = pixelTotal();
        const std::size_t C = static_cast<std::size_t>(layout_.channels);
        const std::uint8_t* mask = layout_.mask;
        std::uint32_t next = 0;
        constexpr std::size_t kChunk = std::size_t(1) << 20;
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t end = std::min(n, start + kChunk);
            if (layout_.plain()) {
                for (std::size_t i = start; i < end; ++i) {
                    const Index v = parentOf(i);
                    if (v >= 0) {
                        labels[i] = ++next;
                    } else {
                        labels[i] = labels[~v];
                        *meanOf(i, 1) = *meanOf(~v, 1);
                    }
                    means[i] = static_cast<T>(*meanOf(i, 1));
                }
            } else {
                for (std::size_t i = start; i < end; ++i) {
                    const Index v = parentOf(i);
                    if (mask != nullptr && mask[i] == 0) {
                        labels[i] = 0;
                        std::fill(means + i * C, means + i * C + C, T(0));
                        continue;
                    }
                    if (v >= 0) {
                        labels[i] = ++next;
                    } else {
                        labels[i] = labels[~v];
                        std::copy(meanOf(~v, C), meanOf(~v, C) + C, meanOf(i, C));
                    }
                    for (std::size_t c = 0; c < C; ++c) means[i * C + c] = static_cast<T>(meanOf(i, C)[c]);
                }
            }
            report(kSmallMerged + (kLabelled - kSmallMerged) * double(end) / double(n));
        }
        return next;
    }

    // Lean storage: the regions' truncated means first, in label order, at
    // the front of `means`; then the state's means are freed, the labels are
    // written over the words, and every pixel's means are spread from the
    // front, from the last pixel down: a label never exceeds its pixel's
    // index + 1, so each region's entry is read before its place is written.
    std::uint32_t writeLeanLabels(T* means) {
        const std::size_t n = pixelTotal();
        const std::size_t C = static_cast<std::size_t>(layout_.channels);
        const std::uint8_t* mask = layout_.mask;
        constexpr std::size_t kChunk = std::size_t(1) << 20;
        auto stage = [&](double first, double last, std::size_t done) {
            const double part = first + (last - first) * double(done) / double(n);
            report(kSmallMerged + (kLabelled - kSmallMerged) * part);
        };
        std::size_t regions = 0;
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t end = std::min(n, start + kChunk);
            for (std::size_t i = start; i < end; ++i) {
                if (words_[i] < 0 || (mask != nullptr && mask[i] == 0)) continue;
                for (std::size_t c = 0; c < C; ++c) means[regions * C + c] = static_cast<T>(averages_[i * C + c]);
                ++regions;
            }
            stage(0.0, 0.3, end);
        }
        BigVector<double>().swap(averages_);
        std::uint32_t* labels = reinterpret_cast<std::uint32_t*>(words_);
        std::uint32_t next = 0;
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t end = std::min(n, start + kChunk);
            for (std::size_t i = start; i < end; ++i) {
                const Index v = words_[i];
                if (mask != nullptr && mask[i] == 0)
                    labels[i] = 0;
                else if (v >= 0)
                    labels[i] = ++next;
                else
                    labels[i] = labels[~v];  // its parent's, already a label
            }
            stage(0.3, 0.6, end);
        }
        for (std::size_t end = n; end > 0;) {
            const std::size_t start = end > kChunk ? end - kChunk : 0;
            for (std::size_t i = end; i-- > start;) {
                const std::uint32_t l = labels[i];
                if (l == 0) {
                    std::fill(means + i * C, means + i * C + C, T(0));
                } else {
                    for (std::size_t c = 0; c < C; ++c) means[i * C + c] = means[(l - 1) * C + c];
                }
            }
            stage(0.6, 1.0, n - start);
            end = start;
        }
        return next;
    }

    // Reports to `progress` (may be null) during mergeRegions and writeLabels.
    void setProgress(Progress* progress) { progress_ = progress; }

    // Where the tools' run stands when each stage ends.
    static constexpr double kOrdered = 0.25, kMerged = 0.7, kSmallMerged = 0.8, kLabelled = 0.9;

    const T* pixels() const { return pixels_; }

    const double Q;
    const std::uint64_t levels;  // g of the merge test
    const double mergeScale;     // g^2 / 2Q

protected:
    // 32-bit pixels order their pairs by sorting instead of by 2^32 buckets;
    // with 32-bit indices, in the compact form.
    static constexpr bool kSortedPairs = sizeof(T) == 4;
    static constexpr bool kCompactPairs = kSortedPairs && sizeof(Index) == 4;
    // 8- and 16-bit pixels in lean storage: the pair order in bands.
    static constexpr bool kBandedPairs = kLean && !kSortedPairs;

    // The region state of pixel i.  In lean storage, parent and size share
    // the pixel's word: a root's holds its size, any other's ~parent, and
    // only roots' sizes are read.
    Index& parentOf(std::size_t i) {
        if constexpr (kLean) return words_[i]; else return parents_[i];
    }
    Size& sizeOf(std::size_t i) {
        if constexpr (kLean) return reinterpret_cast<Size&>(words_[i]); else return sizes_[i];
    }
    Size sizeOf(std::size_t i) const {
        if constexpr (kLean) return static_cast<Size>(words_[i]); else return sizes_[i];
    }
    // Its channels' means; C is the channel count, a constant where the caller knows it.
    double* meanOf(std::size_t i, std::size_t C) { return &averages_[i * C]; }
    const double* meanOf(std::size_t i, std::size_t C) const { return &averages_[i * C]; }
    std::size_t pixelTotal() const { return count_; }
    // The number of pixels along direction k (k = 0: along a row).
    std::int64_t extent(int k) const { return extents_[k]; }

    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;

    // The merge test.  The precision of every step is part of the result:
    // sizes and the logarithm in single precision, the bound with a 64-bit
    // significand, as merge_test.h computes it.
    virtual bool predicate(long long a, long long b) const {
        return mergeTest_.accepts(*meanOf(a, 1) - *meanOf(b, 1), sizeOf(a), sizeOf(b));
    }

    // The merge test of several channels: the greyscale test, which accepts
    // the difference of the means in every channel.
    bool predicateChannels(long long a, long long b) const {
        const std::size_t C = static_cast<std::size_t>(layout_.channels);
        return mergeTest_.acceptsAll(meanOf(a, C), meanOf(b, C), C, sizeOf(a), sizeOf(b));
    }

    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    // ---- helpers for the grid classes -------------------------------------

    // Exact for every pixel type: both values widen before subtracting.
    static std::uint64_t absDiff(T a, T b) {
        return a > b ? std::uint64_t(a) - b : std::uint64_t(b) - a;
    }

    // Every pixel a region of its own: a root (its own parent; in lean
    // storage, a size of 1) whose mean is its value.
    void resetRegions() {
        const T* const pixels = pixels_;
        const std::size_t n = pixelTotal();
        const std::size_t values = averages_.size();
        for (std::size_t i = 0; i < values; ++i) averages_[i] = static_cast<double>(pixels[i]);
        if constexpr (kLean) {
            std::fill(words_, words_ + n, Index(1));
        } else {
            for (std::size_t p = 0; p < n; ++p) {
                sizes_[p] = 1;
                parents_[p] = static_cast<Index>(p);
            }
        }
    }

    bool plainLayout() const { return layout_.plain(); }

    // For grids with channels or a mask: files the pair (p, q) under the
    // largest difference of its channels, unless it touches a pixel outside
    // the mask.
    template <class File>
    void fileLayoutPair(File& file, std::int64_t id, std::int64_t p, std::int64_t q) const {
        const std::uint8_t* mask = layout_.mask;
        if (mask != nullptr && (mask[p] == 0 || mask[q] == 0)) return;
        file(id, pairDifference(p, q, pixels_));
    }

    // The difference a pair is filed under: the largest of its channels'.
    std::uint64_t pairDifference(std::int64_t p, std::int64_t q, const T* pixels) const {
        const std::int64_t C = layout_.channels;
        if (C == 1) return absDiff(pixels[p], pixels[q]);
        const T* a = pixels + p * C;
        const T* b = pixels + q * C;
        std::uint64_t largest = 0;
        for (std::int64_t c = 0; c < C; ++c) largest = std::max(largest, absDiff(a[c], b[c]));
        return largest;
    }

    // Files every pair into the visiting order of the merge pass.
    // enumerate(f) calls f(pairId, |difference|) in descending pairId order;
    // the second pixel of pair D * p + k is p + steps_[k].  Banded pairs
    // only count the differences here and are listed as visited.
    template <class Enumerate>
    void orderPairs(std::int64_t pairSlots, Enumerate&& enumerate) {
        const T* const pixels = pixels_;
        const std::int64_t(&step)[D] = steps_;
        if constexpr (kBandedPairs) {
            (void)pairSlots;
            (void)enumerate;
            bands_.emplace(pixels, extents_, step, layout_.channels, layout_.mask, levels);
            pairCount_ = bands_->plan();
        } else if constexpr (kSortedPairs) {
            const std::size_t n = pixelTotal() * std::size_t(layout_.channels);  // every channel's value
            std::uint64_t range = 0;
            if (n > 0) {
                T lo = pixels[0], hi = pixels[0];
                for (std::size_t p = 1; p < n; ++p) {
                    lo = std::min(lo, pixels[p]);
                    hi = std::max(hi, pixels[p]);
                }
                range = static_cast<std::uint64_t>(hi) - lo;
            }
            if constexpr (kCompactPairs) {
                auto difference = [&](std::int64_t id) {
                    const std::int64_t p = id / D;
                    return pairDifference(p, p + step[id % D], pixels);
                };
                auto warm = [&](std::int64_t id) {
                    const std::int64_t p = id / D;
                    const std::size_t C = static_cast<std::size_t>(layout_.channels);
                    prefetch(pixels + std::size_t(p) * C);
                    prefetch(pixels + std::size_t(p + step[id % D]) * C);
                };
                compactPairs_.build(pairSlots, range, enumerate, difference, warm);
                pairCount_ = compactPairs_.size();
            } else {
                sortedPairs_.build(pairSlots, range, enumerate);
                pairCount_ = sortedPairs_.size();
            }
        } else {
            pairNext_.resize(static_cast<std::size_t>(pairSlots));  // border slots are never read
            bucketHeads_.assign(static_cast<std::size_t>(levels), -1);
            walk_.reset(static_cast<std::size_t>(levels), pairSlots);
            std::uint64_t filed = 0;
            enumerate([this, &filed](std::int64_t pairId, std::uint64_t diff) {
                const Index id = static_cast<Index>(pairId);
                pairNext_[id] = bucketHeads_[diff];
                bucketHeads_[diff] = id;
                walk_.filed(diff, id);
                ++filed;
            });
            pairCount_ = filed;
        }
    }

    // Visits the pairs in ascending difference, ties in ascending pairId, and
    // merges the regions of each pair that the test accepts.
    void mergeNeighbors() {
        const double last = keepPairOrder_ ? kMerged : kSmallMerged;
        if (std::isinf(mergeScale)) {
            // Q = 0, or so small that the scale overflows (-inf: Q = -0).  The
            // bound is then that infinity, the deviations being finite and
            // positive, and no difference of means is infinite: every test
            // has the outcome of the scale's sign, decided here once.
            const bool every = mergeScale > 0;
            auto fixed = [every](const SRM&, long long, long long) { return every; };
            if (layout_.channels == 1)
                mergePairs<1>(fixed, kOrdered, last);
            else
                mergePairs<0>(fixed, kOrdered, last);
        } else if (layout_.channels == 1) {
            mergePairs<1>([](const SRM& s, long long a, long long b) { return s.SRM::predicate(a, b); }, kOrdered, last);
        } else {
            mergePairs<0>([](const SRM& s, long long a, long long b) { return s.predicateChannels(a, b); }, kOrdered, last);
        }
        if (!keepPairOrder_) {
            // Not read again; makes room for the result.
            sortedPairs_.release();
            compactPairs_.release();
            walk_.release();
            bands_.reset();
        }
    }

    // Every link leads to a smaller index, whose entry already holds its
    // region's mean when pixels are visited in ascending order.
    void propagateAverages() {
        const std::size_t n = pixelTotal();
        const std::size_t C = static_cast<std::size_t>(layout_.channels);
        for (std::size_t i = 0; i < n; ++i) {
            const Index v = parentOf(i);
            if (v < 0) *meanOf(i, C) = *meanOf(~v, C);
        }
    }

private:
    float logDelta_;
    MergeTest mergeTest_;
    BigVector<Index> pairNext_;
    BigVector<Index> bucketHeads_;
    BigVector<double> averages_;
    BigVector<Size> sizes_;            // wide storage
    BigVector<Index> parents_;         // wide storage
    Index* words_ = nullptr;           // lean storage: the caller's, one per pixel
    std::size_t count_ = 0;            // pixels
    SortedPairs sortedPairs_;          // 32-bit pixels, 64-bit indices
    CompactSortedPairs compactPairs_;  // 32-bit pixels, 32-bit indices
    BucketWalk<Index> walk_;           // 8- and 16-bit pixels, wide storage
    std::optional<PairBands<T, D, PairId>> bands_;  // 8- and 16-bit pixels, lean storage
    Layout layout_;

    // Calls accept(*this, rootA, rootB) for every visited pair whose pixels
    // lie in different regions and merges them when it returns true; reports
    // the progress from `first` to `last`.  kChannels is the number of
    // channels when it is known at compile time (1), else 0.  The tests take
    // the segmenter as an argument rather than capturing it: the pass keeps
    // it in a register instead of reading it from the closure per test.
    template <int kChannels, class Accept>
    void mergePairs(Accept&& accept, double first, double last) {
        // Local copies: stores into parents cannot alias them, so they stay in registers.
        Index step[D];
        for (int k = 0; k < D; ++k) step[k] = static_cast<Index>(steps_[k]);
        auto visit = [&](PairId id) {
            const Index p = static_cast<Index>(id / D);
            const Index q = p + step[id % D];
            const Index rootA = findRoot(p);
            const Index rootB = findRoot(q);
            if (rootA != rootB && accept(*this, rootA, rootB)) unite<kChannels>(rootA, rootB);
        };
        // Progress is counted per batch of pairs, not per pair: the pass is hot.
        const std::uint64_t total = pairCount_;
        const std::uint64_t every = std::max<std::uint64_t>(1, total / 128);
        std::uint64_t visited = 0, nextReport = every;
        auto visitedBatch = [&](std::size_t n) SRM_NOINLINE_LAMBDA {
            visited += n;
            if (progress_ != nullptr && visited >= nextReport) {
                nextReport = visited + every;
                progress_->within(first, last, double(visited) / double(total));
            }
        };
        // Nearly every access of the pass misses the cache, and the visits
        // depend on each other only through the merges.  So the parents
        // entries of a pair are asked for kFar pairs before its visit, and
        // kNear pairs before it, when those entries have arrived, the state
        // of the regions they lead to (usually the roots).  Both are hints:
        // a merge in between only makes one miss.  Runs scanned from the
        // pixels skip the second: their pixels ascend, so their regions are
        // mostly those of the pairs just visited, and the extra loads cost
        // more than they save.
        constexpr std::size_t kFar = 16, kNear = 8;
        auto warmFar = [&](PairId id) {
            const Index p = static_cast<Index>(id / D);
            prefetch(&parentOf(p));
            prefetch(&parentOf(p + step[id % D]));
        };
        const std::size_t channels = kChannels > 0 ? std::size_t(kChannels) : std::size_t(layout_.channels);
        auto warmRegion = [&](Index x) {
            const Index v = parentOf(x);
            const Index r = v >= 0 ? x : ~v;
            if (v < 0) prefetch(&parentOf(r));
            prefetch(&averages_[std::size_t(r) * channels]);
            if constexpr (!kLean) prefetch(&sizes_[r]);
        };
        auto warmNear = [&](PairId id) {
            const Index p = static_cast<Index>(id / D);
            warmRegion(p);
            warmRegion(p + step[id % D]);
        };
        bool started = false;
        // One run of the visiting order, with the next run to look ahead into.
        auto batch = [&](const PairId* ids, std::size_t n, const PairId* ahead, std::size_t m, bool scanned) {
            auto at = [&](std::size_t j) { return j < n ? ids[j] : ahead[j - n]; };
            if (!started) {
                started = true;
                for (std::size_t j = 0; j < std::min(n + m, kFar); ++j) warmFar(at(j));
                for (std::size_t j = 0; j < std::min(n + m, kNear); ++j) warmNear(at(j));
            }
            const std::size_t k = n + m;
            for (std::size_t i = 0; i < n; ++i) {
                if (i + kFar < k) warmFar(at(i + kFar));
                if (!scanned && i + kNear < k) warmNear(at(i + kNear));
                visit(ids[i]);
            }
            visitedBatch(n);
        };
        if constexpr (kBandedPairs) {
            bands_->forEach(batch);
        } else if constexpr (kSortedPairs) {
            constexpr std::size_t kBatch = 4096;
            std::vector<PairId> buffer(2 * kBatch);
            PairId* cur = buffer.data();
            PairId* ahead = buffer.data() + kBatch;
            const std::size_t total = kCompactPairs ? compactPairs_.size() : sortedPairs_.size();
            auto pairId = [&](std::size_t i) {
                if constexpr (kCompactPairs)
                    return compactPairs_.pairId(i);
                else
                    return sortedPairs_.pairId(i);
            };
            auto decode = [&](std::size_t start, PairId* out) -> std::size_t {
                if (start >= total) return 0;
                const std::size_t end = std::min(total, start + kBatch);
                for (std::size_t i = start; i < end; ++i) out[i - start] = static_cast<PairId>(pairId(i));
                return end - start;
            };
            std::size_t n = decode(0, cur);
            for (std::size_t start = 0; n > 0; start += kBatch) {
                const std::size_t m = decode(start + kBatch, ahead);
                batch(cur, n, ahead, m, false);
                std::swap(cur, ahead);
                n = m;
            }
        } else {
            // The scan lists what the plain lists hold; with channels or a mask they hold less.
            using Scan = PairScan<T, D, Index>;
            const Scan scan(pixels_, extents_, steps_);
            walk_.forEach(bucketHeads_.data(), pairNext_.data(), layout_.plain() ? &scan : nullptr, batch);
        }
        report(last);
    }

    void releasePairs() {
        BigVector<Index>().swap(pairNext_);
        BigVector<Index>().swap(bucketHeads_);
        sortedPairs_.release();
        compactPairs_.release();
        walk_.release();
        bands_.reset();
    }

    void report(double fraction) {
        if (progress_ != nullptr) progress_->at(fraction);
    }

    // Root lookup with path halving: every visited pixel is pointed at its
    // grandparent.  Links still lead to smaller indices and roots are
    // unchanged, but chains can no longer make the pass quadratic.  A word
    // of 0 or more marks a root (its own index, or in lean storage its size).
    Index findRoot(Index x) {
        Index v = parentOf(x);
        while (v < 0) {
            const Index w = parentOf(~v);
            if (w >= 0) return ~v;
            parentOf(x) = w;
            x = ~w;
            v = parentOf(x);
        }
        return x;
    }

    // The smaller root survives and takes the size-weighted mean (of every channel).
    template <int kChannels>
    void unite(Index a, Index b) {
        const Size sA = sizeOf(a), sB = sizeOf(b);
        const Size total = sA + sB;  // at most the pixel count, which Size holds
        const Index keep = a < b ? a : b;
        const Index gone = a < b ? b : a;
        const std::size_t C = kChannels > 0 ? std::size_t(kChannels) : static_cast<std::size_t>(layout_.channels);
        for (std::size_t c = 0; c < C; ++c) {
            const double mean =
                (meanOf(a, C)[c] * static_cast<double>(sA) + meanOf(b, C)[c] * static_cast<double>(sB)) /
                static_cast<double>(total);
            meanOf(keep, C)[c] = mean;
        }
        sizeOf(keep) = total;
        parentOf(gone) = ~keep;
    }

    static double scaleOf(double q, std::uint64_t levelCount) {
        const double g = static_cast<double>(levelCount);  // g * g is exact for every power of two used
        return g * g / (q + q);
    }

    // The grid: the first pixel, and for each direction k (k = 0: along a
    // row) the offset of a pixel's neighbor and the number of pixels.
    const T* pixels_ = nullptr;
    std::int64_t steps_[D] = {};
    std::int64_t extents_[D] = {};
    std::uint64_t pairCount_ = 0;
    bool keepPairOrder_ = false;
    Progress* progress_ = nullptr;
};

}  // namespace srm
