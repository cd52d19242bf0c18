#pragma once
// The merge test's arithmetic, the same on every compiler and processor.
//
// Its result is defined by the 80-bit format (64-bit significand, round to
// nearest even) for the steps after the logarithm: the sum with logDelta,
// the quotient T(n), the sum of the two T, their product with 0.1 x
// mergeScale, the square of the difference and the comparison.  Those steps
// are first done in double, which decides every test whose two sides lie
// further apart than the rounding errors of both formats can reach (all but
// a few in a billion); the rest are done again in software with the 64-bit
// significand (extended.h), which gives what the 80-bit format gives.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "extended.h"
#include "logarithm.h"

namespace srm {

class MergeTest {
public:
    MergeTest() = default;

    // mergeScale = g^2 / 2Q, levels = g, logDelta = 2 ln(6N); largestSize
    // bounds the region sizes, so small grids fill a short table.
    MergeTest(double mergeScale, std::uint64_t levels, float logDelta, std::uint64_t largestSize)
        : mergeScale_(mergeScale), levels_(levels), logDelta_(logDelta) {
        const double tenth = 0.1f;
        tenthScale_ = tenth * mergeScale;
        // Within these limits the double steps neither overflow nor lose
        // precision to subnormals, whatever the sizes (the bound is then at
        // least 2^-961); outside them (Q below about 1e-260 or above 1e+260,
        // or not a positive number) every test is done exactly.
        fast_ = tenthScale_ >= 0x1p-900 && tenthScale_ <= 0x1p900;
        if (mergeScale > 0 && !std::isinf(mergeScale))
            exactTenthScale_ = extended::multiply(extended::fromFloat(0.1f), extended::fromDouble(mergeScale));
        // Most tests involve a small region: its term is looked up.
        const std::size_t entries = static_cast<std::size_t>(std::min<std::uint64_t>(kTable, largestSize + 1));
        table_.resize(entries);
        for (std::size_t n = 1; n < entries; ++n) table_[n] = computeDeviation(n);
    }

    // T(n) = (min(n, g) ln(n + 1) + logDelta) / n, in double.
    double deviation(std::uint64_t n) const { return n < table_.size() ? table_[n] : computeDeviation(n); }

    // (mu_a - mu_b)^2 < 0.1 mergeScale (T(a) + T(b)), d = mu_a - mu_b.
    bool accepts(double d, std::uint64_t na, std::uint64_t nb) const {
        // The bound is positive exactly when the scale is: the 80-bit format
        // cannot round it to zero.
        if (d == 0) return mergeScale_ > 0;
        const double dd = d * d;
        if (fast_) {
            const double s = tenthScale_ * (deviation(na) + deviation(nb));
            if (dd < s * kBelow) return true;
            if (dd > s * kAbove) return false;
        } else if (!finiteScale()) {
            return mergeScale_ > 0;
        }
        return exactlyBelow(d, exactBound(na, nb));
    }

    // The same test for every channel: d[c] = mu_a[c] - mu_b[c].
    bool acceptsAll(const double* a, const double* b, std::size_t channels, std::uint64_t na,
                    std::uint64_t nb) const {
        std::size_t c = 0;
        while (c < channels && a[c] == b[c]) ++c;
        if (c == channels) return mergeScale_ > 0;
        // Equal channels pass when the bound is positive, which the pass of
        // an unequal channel implies: only the unequal ones need the test.
        const double s = fast_ ? tenthScale_ * (deviation(na) + deviation(nb)) : 0.0;
        bool haveExact = false;
        extended::Number bound{};
        for (; c < channels; ++c) {
            const double d = a[c] - b[c];
            if (d == 0) continue;
            const double dd = d * d;
            if (fast_) {
                if (dd < s * kBelow) continue;
                if (dd > s * kAbove) return false;
            }
            if (!finiteScale()) {
                if (mergeScale_ > 0) continue;
                return false;
            }
            if (!haveExact) {
                bound = exactBound(na, nb);
                haveExact = true;
            }
            if (!exactlyBelow(d, bound)) return false;
        }
        return true;
    }

    // The steps in the 64-bit significand, for the test driver's comparisons.
    extended::Number exactDeviation(std::uint64_t n) const {
        const double product = static_cast<double>(cappedSize(n)) * static_cast<double>(logSize(n));  // exact
        const extended::Number sum = extended::add(extended::fromDouble(product), extended::fromFloat(logDelta_));
        return extended::divide(sum, extended::fromDouble(static_cast<double>(n)));
    }

    float logSize(std::uint64_t n) const { return logarithm::logSingle(static_cast<float>(n) + 1.0f); }

private:
    static constexpr std::size_t kTable = 4096;
    // Margins around the double bound, far wider than the relative error of
    // either side in both formats (about 8 x 2^-53 for the bound, 2^-53 for
    // the square), far narrower than any gap the data makes.
    static constexpr double kBelow = 1.0 - 0x1p-40, kAbove = 1.0 + 0x1p-40;

    float cappedSize(std::uint64_t n) const { return static_cast<float>(n < levels_ ? n : levels_); }

    double computeDeviation(std::uint64_t n) const {
        const double product = static_cast<double>(cappedSize(n)) * static_cast<double>(logSize(n));  // exact
        return (product + static_cast<double>(logDelta_)) / static_cast<double>(n);
    }

    // 0.1 mergeScale (T(a) + T(b)) in the 64-bit significand; valid for a
    // finite positive scale.
    extended::Number exactBound(std::uint64_t na, std::uint64_t nb) const {
        return extended::multiply(exactTenthScale_, extended::add(exactDeviation(na), exactDeviation(nb)));
    }

    // A scale of +inf makes every bound +inf; one of 0, below 0 or NaN, a
    // bound that nothing is below.  Either decides alone.
    bool finiteScale() const { return mergeScale_ > 0 && !std::isinf(mergeScale_); }

    // d^2 < bound in the 64-bit significand, d != 0, for a finite scale.
    bool exactlyBelow(double d, extended::Number bound) const {
        const extended::Number x = extended::fromDouble(std::fabs(d));
        return extended::less(extended::multiply(x, x), bound);
    }

    double mergeScale_ = 0.0;
    std::uint64_t levels_ = 0;
    float logDelta_ = 0.0f;
    double tenthScale_ = 0.0;
    bool fast_ = false;
    extended::Number exactTenthScale_{std::uint64_t(1) << 63, 0};
    std::vector<double> table_;
};

}  // namespace srm
