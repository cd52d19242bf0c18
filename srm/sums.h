#pragma once
// Exact sums for the region tables and the few roundings that make doubles
// of them: unsigned integers of up to 256 bits (a count times a sum of
// squares), their quotient by a count rounded once, and double-double
// arithmetic (a value as the unevaluated sum of two doubles, carried by
// error-free transformations) for square roots and for sums of
// floating-point values.  Integer and IEEE double operations alone, no
// fused multiply-add and no wider floating-point type, so every compiler
// and processor gives the same bits.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "extended.h"

namespace srm {
namespace sums {

// ---- wide unsigned integers ------------------------------------------------

// An unsigned integer below 2^256, least significant word first.
struct U256 {
    std::uint64_t w[4];
};

inline U256 fromWords(std::uint64_t w0, std::uint64_t w1 = 0, std::uint64_t w2 = 0) { return {{w0, w1, w2, 0}}; }

inline bool isZero(const U256& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

// The number of significant bits (0 for 0).
inline int bitLength(const U256& a) {
    for (int i = 3; i >= 0; --i)
        if (a.w[i] != 0) return 64 * i + extended::highestBit(a.w[i]) + 1;
    return 0;
}

// Bit i of a, for 0 <= i < 256.
inline bool bit(const U256& a, int i) { return ((a.w[i >> 6] >> (i & 63)) & 1) != 0; }

// The 64 bits of a from bit `from` up (those beyond bit 255 are 0).
inline std::uint64_t bitsFrom(const U256& a, int from) {
    const int word = from >> 6, shift = from & 63;
    std::uint64_t v = a.w[word] >> shift;
    if (shift != 0 && word < 3) v |= a.w[word + 1] << (64 - shift);
    return v;
}

// Whether any of the bits of a below bit `end` is set.
inline bool anyBelow(const U256& a, int end) {
    for (int i = 0; i < 4 && 64 * i < end; ++i) {
        const int n = end - 64 * i;
        const std::uint64_t w = n >= 64 ? a.w[i] : a.w[i] & ((std::uint64_t(1) << n) - 1);
        if (w != 0) return true;
    }
    return false;
}

inline U256 add(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t s = a.w[i] + b.w[i];
        r.w[i] = s + carry;
        carry = static_cast<std::uint64_t>(s < a.w[i]) + static_cast<std::uint64_t>(r.w[i] < s);
    }
    return r;
}

// a - b, for a >= b.
inline U256 subtract(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t d = a.w[i] - b.w[i];
        r.w[i] = d - borrow;
        borrow = static_cast<std::uint64_t>(a.w[i] < b.w[i]) + static_cast<std::uint64_t>(d < borrow);
    }
    return r;
}

// a * m, for a product below 2^256.
inline U256 multiply(const U256& a, std::uint64_t m) {
    U256 r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const extended::Wide p = extended::multiply(a.w[i], m);
        r.w[i] = p.lo + carry;
        carry = p.hi + static_cast<std::uint64_t>(r.w[i] < carry);
    }
    return r;
}

// The square of hi * 2^64 + lo.
inline U256 square(std::uint64_t lo, std::uint64_t hi) {
    const U256 a = fromWords(lo, hi);
    const U256 high = multiply(a, hi);  // below 2^192: one word up stays below 2^256
    return add(multiply(a, lo), {{0, high.w[0], high.w[1], high.w[2]}});
}

// a / n (n > 0) to the nearest double, ties to even: one rounding of the
// exact quotient.
inline double quotient(const U256& a, std::uint64_t n) {
    const int length = bitLength(a);
    const std::uint64_t exact = std::uint64_t(1) << 53;
    if (length <= 53 && n <= exact) return static_cast<double>(a.w[0]) / static_cast<double>(n);
    // Long division of a * 2^k by n, a bit at a time from the top, until the
    // quotient has 64 significant bits (k makes it at least 2^64, so it does);
    // then whether anything is left below them.  That flag, set in the last
    // of the 64 bits, rounds them to 53 as the whole remainder would.
    const int k = std::max(0, 65 + extended::highestBit(n) + 1 - length);
    std::uint64_t r = 0, m = 0;
    int i = length + k - 1;  // the next bit of a * 2^k
    for (int bits = 0; bits < 64; --i) {
        const bool carry = (r >> 63) != 0;  // 2r has 65 bits: it exceeds n
        r = (r << 1) | static_cast<std::uint64_t>(i >= k && bit(a, i - k));
        const bool one = carry || r >= n;
        if (one) r -= n;  // modulo 2^64, which the carry makes exact
        m = (m << 1) | static_cast<std::uint64_t>(one);
        if (m != 0) ++bits;
    }
    // m * 2^(i + 1 - k) is a / n with the rest of its quotient cut off.
    const bool sticky = r != 0 || (i + 1 - k > 0 && anyBelow(a, i + 1 - k));
    return extended::toDouble({m | static_cast<std::uint64_t>(sticky), i + 1 - k});
}

// ---- double-double ---------------------------------------------------------

// hi + lo, with |lo| at most half a unit in the last place of hi.
struct Double2 {
    double hi, lo;
};

// a + b exactly: the rounded sum and its rounding error (Knuth).
inline Double2 twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b exactly, for |a| >= |b| or a == 0 (Dekker).
inline Double2 fastTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a as the sum of two doubles of at most 26 significant bits each, whose
// products are exact (Veltkamp); |a| below 2^995.
inline Double2 split(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double hi = c - (c - a);
    return {hi, a - hi};
}

// a * b exactly: the rounded product and its rounding error (Dekker),
// without a fused multiply-add.
inline Double2 twoProduct(double a, double b) {
    const double p = a * b;
    const Double2 x = split(a), y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

// a * a exactly, as twoProduct with one split.
inline Double2 twoSquare(double a) {
    const double p = a * a;
    const Double2 x = split(a);
    return {p, ((x.hi * x.hi - p) + 2.0 * x.hi * x.lo) + x.lo * x.lo};
}

// a + b, both double-double: the sum of the high parts exact, the low
// parts added to its error.
inline Double2 add(Double2 a, Double2 b) {
    const Double2 s = twoSum(a.hi, b.hi);
    return twoSum(s.hi, s.lo + a.lo + b.lo);
}

// a / d, d > 0: the double quotient, corrected by the remainder, which is
// exact (q * d lies within a rounding of a.hi).
inline Double2 divide(Double2 a, double d) {
    const double q = a.hi / d;
    const Double2 p = twoProduct(q, d);
    const double r = ((a.hi - p.hi) - p.lo) + a.lo;
    return fastTwoSum(q, r / d);
}

// The square root of a > 0: one Newton step from the double root, whose
// square's remainder is exact as the quotient's is.
inline Double2 squareRoot(Double2 a) {
    const double s = std::sqrt(a.hi);
    const Double2 p = twoProduct(s, s);
    const double r = ((a.hi - p.hi) - p.lo) + a.lo;
    return fastTwoSum(s, r / (2.0 * s));
}

// a to 106 significant bits: its top 53 bits and the next 53, the rest cut off.
inline Double2 toDouble2(const U256& a) {
    const int length = bitLength(a);
    const int from = std::max(0, length - 53);
    const int next = std::max(0, from - 53);
    const std::uint64_t top = bitsFrom(a, from) & ((std::uint64_t(1) << 53) - 1);
    const std::uint64_t rest = from == next ? 0 : bitsFrom(a, next) & ((std::uint64_t(1) << (from - next)) - 1);
    return fastTwoSum(std::ldexp(static_cast<double>(top), from), std::ldexp(static_cast<double>(rest), next));
}

// sqrt(v) / n, n > 0: the population standard deviation of n integers whose
// n^2 times variance is v.  In double-double to about 2^-100 relative, then
// rounded once: the correctly rounded value, but where it lies that close to
// a tie between two doubles.
inline double deviation(const U256& v, std::uint64_t n) {
    if (isZero(v)) return 0.0;
    return divide(squareRoot(toDouble2(v)), static_cast<double>(n)).hi;
}

}  // namespace sums
}  // namespace srm
