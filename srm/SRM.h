#pragma once
// Statistical Region Merging: region state, the fixed order of the
// segmentation steps and the merge test, shared by 2-D and 3-D grids.
#include <pybind11/numpy.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "bucket_walk.h"
#include "huge_page_allocator.h"
#include "pair_sort.h"

template <typename T, int D>
class SRM {
    static_assert(std::is_same<T, unsigned char>::value || std::is_same<T, unsigned short>::value ||
                      std::is_same<T, unsigned int>::value,
                  "pixels are unsigned 8-, 16- or 32-bit integers");
    static_assert(D == 2 || D == 3, "grids are 2-D or 3-D");

public:
    // The binding converts any input to a C-contiguous, aligned array of T:
    // pixels read through a misaligned pointer would be undefined behaviour.
    using Image = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast |
                                           pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;

    explicit SRM(double q)
        : Q(q), levels(std::uint64_t(1) << (8 * sizeof(T))), mergeScale(0.0), logDelta(0.0f) {
        const double g = static_cast<double>(levels);  // g * g is exact for all three types
        mergeScale = g * g / (Q + Q);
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

    virtual pybind11::array_t<T> getSegmentation() const = 0;

protected:
    // 32-bit pixels order their pairs by sorting instead of by 2^32 buckets.
    static constexpr bool kSortedPairs = sizeof(T) == 4;

    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;

    // The merge test.  The precision of every step is part of the result:
    // sizes and the logarithm in single precision, the bound in long double
    // (the 80-bit format on x86-64).
    virtual bool predicate(long long a, long long b) const {
        const long double d = static_cast<double>(averages[a] - averages[b]);
        const long double tenth = 0.1f;
        const long double bound =
            (tenth * static_cast<long double>(mergeScale)) * (deviation(sizes[a]) + deviation(sizes[b]));
        return d * d < bound;
    }

    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    // ---- helpers for the grid classes -------------------------------------

    // Checks the buffer of the converted image, sizes the region state for the
    // given extents and derives logDelta.  Returns the first pixel.
    const T* attach(const pybind11::array& image, const std::int64_t (&extents)[D]) {
        const pybind11::buffer_info info = image.request();
        if (info.ndim != D) {
            std::cerr << "Expected " << D << "D array, but got " << info.ndim << std::endl;
            throw std::runtime_error(D == 2 ? "Error: Expected 2D array" : "Error: Expected 3D array");
        }
        if (info.itemsize != static_cast<pybind11::ssize_t>(sizeof(T))) {
            std::cerr << "Expected int data type, but got item size: " << info.itemsize << std::endl;
            throw std::runtime_error("Error: Incorrect data type");
        }
        std::int64_t n = 1;
        for (const std::int64_t extent : extents) {
            // Extents are stored as int; refuse before anything is allocated.
            if (extent > INT_MAX) {
                std::cerr << "Expected extents of at most " << INT_MAX << ", but got " << extent << std::endl;
                throw std::runtime_error("Error: Array extent too large");
            }
            n *= extent;
        }
        const T* ptr = static_cast<const T*>(info.ptr);
        if (ptr == nullptr) {
            std::cerr << "img_ptr is null!" << std::endl;
            throw std::runtime_error("Error: img_ptr is null!");
        }
        averages.assign(static_cast<std::size_t>(n), 0.0);
        sizes.assign(static_cast<std::size_t>(n), 0);
        parents.assign(static_cast<std::size_t>(n), -1);
        // 64-bit count: any grid that fits in memory gets 2 ln(6N).
        logDelta = static_cast<float>(2.0 * std::log(static_cast<double>(6 * n)));
        return ptr;
    }

    // Exact for every pixel type: both values widen before subtracting.
    static std::uint64_t absDiff(T a, T b) {
        return a > b ? std::uint64_t(a) - b : std::uint64_t(b) - a;
    }

    void resetRegions(const T* pixels) {
        const std::size_t n = parents.size();
        for (std::size_t p = 0; p < n; ++p) {
            averages[p] = static_cast<double>(pixels[p]);
            sizes[p] = 1;
            parents[p] = static_cast<std::int64_t>(p);
        }
    }

    // Files every pair into the visiting order of the merge pass.
    // enumerate(f) calls f(pairId, |difference|) in descending pairId order.
    template <class Enumerate>
    void orderPairs(const T* pixels, std::int64_t pairSlots, Enumerate&& enumerate) {
        if constexpr (kSortedPairs) {
            const std::size_t n = parents.size();
            std::uint64_t range = 0;
            if (n > 0) {
                T lo = pixels[0], hi = pixels[0];
                for (std::size_t p = 1; p < n; ++p) {
                    lo = std::min(lo, pixels[p]);
                    hi = std::max(hi, pixels[p]);
                }
                range = static_cast<std::uint64_t>(hi) - lo;
            }
            sortedPairs.build(pairSlots, range, enumerate);
        } else {
            pairNext.resize(static_cast<std::size_t>(pairSlots));
            bucketHeads.assign(static_cast<std::size_t>(levels), -1);
            walk.reset(static_cast<std::size_t>(levels), pairSlots);
            enumerate([this](std::int64_t id, std::uint64_t diff) {
                pairNext[id] = bucketHeads[diff];
                bucketHeads[diff] = id;
                walk.filed(diff, id);
            });
        }
    }

    // Visits the pairs in ascending difference, ties in ascending pairId, and
    // merges the regions that the test accepts.  neighbour(p, k) gives the
    // second pixel of pair D * p + k.
    template <class Neighbour>
    void mergePairs(Neighbour&& neighbour) {
        auto visit = [&](std::int64_t id) {
            const std::int64_t p = id / D;
            const std::int64_t q = neighbour(p, static_cast<int>(id % D));
            const long long rootA = findRoot(p);
            const long long rootB = findRoot(q);
            if (rootA != rootB && SRM::predicate(rootA, rootB)) mergeRegions(rootA, rootB);
        };
        // Asks for the parents entries of a pair some pairs before it is visited.
        auto warm = [&](std::int64_t id) {
            const std::int64_t p = id / D;
            __builtin_prefetch(&parents[p], 1);
            __builtin_prefetch(&parents[neighbour(p, static_cast<int>(id % D))], 1);
        };
        fillDeviationTable();
        if constexpr (kSortedPairs) {
            constexpr std::size_t kAhead = 16;
            const std::size_t n = sortedPairs.size();
            for (std::size_t i = 0; i < n; ++i) {
                if (i + kAhead < n) warm(sortedPairs.pairId(i + kAhead));
                visit(sortedPairs.pairId(i));
            }
            sortedPairs.release();  // not read again; makes room for the result
        } else {
            walk.forEach(bucketHeads.data(), pairNext.data(), visit, warm);
            walk.release();
        }
    }

    // Every link leads to a smaller index, whose entry already holds its
    // region's mean when pixels are visited in ascending order.
    void propagateAverages() {
        const std::size_t n = parents.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t v = parents[i];
            if (v < 0) averages[i] = averages[~v];
        }
    }

    pybind11::array_t<T> resultImage(const std::vector<pybind11::ssize_t>& shape) const {
        pybind11::array_t<T> result(shape);
        const pybind11::buffer_info info = result.request();
        T* out = static_cast<T*>(info.ptr);
        const std::size_t n = averages.size();
        // Means lie within the region's pixel values, so truncation always fits T.
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<T>(averages[k]);
        return result;
    }

    double Q;
    std::uint64_t levels;
    double mergeScale;
    float logDelta;
    srm::BigVector<std::int64_t> pairNext;
    srm::BigVector<std::int64_t> bucketHeads;
    srm::BigVector<double> averages;
    srm::BigVector<std::uint64_t> sizes;
    srm::BigVector<std::int64_t> parents;
    srm::SortedPairs sortedPairs;  // 32-bit pixels only
    srm::BucketWalk walk;          // 8- and 16-bit pixels only

private:
    // Most tests involve a small region: their terms are computed once per
    // object, by the same code, so the values are the same to the bit.
    static constexpr std::size_t kDeviationTable = 4096;
    std::vector<long double> deviationTable;

    void fillDeviationTable() {
        if (!deviationTable.empty()) return;
        deviationTable.resize(kDeviationTable);
        for (std::size_t n = 1; n < kDeviationTable; ++n) deviationTable[n] = computeDeviation(n);
    }

    long double deviation(std::uint64_t n) const {
        return n < deviationTable.size() ? deviationTable[n] : computeDeviation(n);
    }

    // (min(n, g) ln(n + 1) + logDelta) / n for a region of n pixels.
    long double computeDeviation(std::uint64_t n) const {
        const float size = static_cast<float>(n);
        const float logSize = ::logf(size + 1.0f);
        const float capped = static_cast<float>(n < levels ? n : levels);
        const double product = static_cast<double>(capped) * static_cast<double>(logSize);  // exact
        return (static_cast<long double>(product) + logDelta) / static_cast<long double>(static_cast<double>(n));
    }

    // Root lookup with path halving: every visited pixel is pointed at its
    // grandparent.  Links still lead to smaller indices and roots are
    // unchanged, but chains can no longer make the pass quadratic.
    long long findRoot(std::int64_t x) {
        std::int64_t v = parents[x];
        while (v < 0) {
            const std::int64_t w = parents[~v];
            if (w >= 0) return w;
            parents[x] = w;
            x = ~w;
            v = parents[x];
        }
        return v;
    }

    // The smaller root survives and takes the size-weighted mean.
    void mergeRegions(long long a, long long b) {
        const std::uint64_t sA = sizes[a], sB = sizes[b];
        const std::uint64_t total = sA + sB;
        const double mean = (averages[a] * static_cast<double>(sA) + averages[b] * static_cast<double>(sB)) /
                            static_cast<double>(total);
        const long long keep = a < b ? a : b;
        const long long gone = a < b ? b : a;
        averages[keep] = mean;
        sizes[keep] = total;
        parents[gone] = ~keep;
    }
};
