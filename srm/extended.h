#pragma once
// Positive numbers with a 64-bit significand, rounded to nearest with ties
// to even after every operation: the results of the x87 80-bit format
// (precision control at 64 bits), computed with integers alone so that
// every compiler and processor gives them.  The exponent is an int, far
// wider than the operands here ever need, so nothing overflows or
// underflows.  Slow next to hardware: the merge test takes this path only
// when double precision cannot decide.
#include <cstdint>
#include <cstring>

namespace srm {
namespace extended {

// The position of the highest set bit of v > 0 (0 for 1, 63 for 2^63).
inline int highestBit(std::uint64_t v) {
    int bit = 0;
    if (v >> 32) { v >>= 32; bit += 32; }
    if (v >> 16) { v >>= 16; bit += 16; }
    if (v >> 8) { v >>= 8; bit += 8; }
    if (v >> 4) { v >>= 4; bit += 4; }
    if (v >> 2) { v >>= 2; bit += 2; }
    if (v >> 1) bit += 1;
    return bit;
}

// The 128-bit product of two 64-bit words, from 32-bit halves.
struct Wide {
    std::uint64_t hi, lo;
};

inline Wide multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xffffffffu)};
}

// m * 2^e with bit 63 of m set: the value of a positive x87 number.
struct Number {
    std::uint64_t m;
    int e;
};

// Rounds hi * 2^64 + lo (hi != 0), with `sticky` set when nonzero bits lie
// below lo, times 2^e, to 64 significant bits.
inline Number round(Wide w, bool sticky, int e) {
    const int top = highestBit(w.hi);  // bit 64 + top of the value is its highest
    const int drop = top + 1;          // bits of lo that fall below the significand
    std::uint64_t m = drop == 64 ? w.hi : (w.hi << (64 - drop)) | (w.lo >> drop);
    const std::uint64_t below = drop == 64 ? w.lo : w.lo << (64 - drop);  // dropped bits, left aligned
    const bool half = (below >> 63) != 0;
    const bool rest = (below << 1) != 0 || sticky;
    e += drop;
    if (half && (rest || (m & 1))) {
        if (++m == 0) {  // carried out of the top: 2^64
            m = std::uint64_t(1) << 63;
            ++e;
        }
    }
    return {m, e};
}

inline Number normalized(std::uint64_t m, int e) {
    const int shift = 63 - highestBit(m);
    return {m << shift, e - shift};
}

// An unsigned integer above 0, exactly (it has at most 64 bits).
inline Number fromInteger(std::uint64_t v) { return normalized(v, 0); }

// A finite double above 0, exactly.
inline Number fromDouble(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    if (biased == 0) return normalized(fraction, -1074);  // subnormal
    return normalized(fraction | (std::uint64_t(1) << 52), biased - 1075);
}

inline Number fromFloat(float x) { return fromDouble(static_cast<double>(x)); }

inline Number multiply(Number a, Number b) {
    // Both significands have bit 63 set, so the product has bit 126 or 127.
    return round(multiply(a.m, b.m), false, a.e + b.e);
}

inline Number add(Number a, Number b) {
    if (a.e < b.e || (a.e == b.e && a.m < b.m)) {
        const Number t = a;
        a = b;
        b = t;
    }
    // In units of 2^(a.e - 64): a is a.m * 2^64, b is shifted down.
    const int shift = a.e - b.e;
    Wide bw{0, 0};
    bool sticky = false;
    if (shift == 0) {
        bw = {b.m, 0};
    } else if (shift < 64) {
        bw = {b.m >> shift, b.m << (64 - shift)};
    } else if (shift < 128) {
        bw = {0, shift == 64 ? b.m : b.m >> (shift - 64)};
        sticky = shift > 64 && (b.m << (128 - shift)) != 0;
    } else {
        sticky = true;
    }
    Wide sum{a.m + bw.hi, bw.lo};
    int e = a.e - 64;
    if (sum.hi < a.m) {  // a carry out of 128 bits: take it back in, one bit down
        sticky = sticky || (sum.lo & 1);
        sum = {(sum.hi >> 1) | (std::uint64_t(1) << 63), (sum.lo >> 1) | (sum.hi << 63)};
        ++e;
    }
    return round(sum, sticky, e);
}

// a / b: 66 bits of the quotient of the significands, which lies in
// (1/2, 2), found one at a time, and whether a remainder is left.
inline Number divide(Number a, Number b) {
    std::uint64_t r = a.m;  // below b.m after every step
    Wide q{0, 0};
    for (int i = 0; i < 66; ++i) {
        bool bit;
        if (i == 0) {
            bit = r >= b.m;
        } else {
            const bool carry = (r >> 63) != 0;  // 2r has 65 bits: it exceeds b.m
            r <<= 1;
            bit = carry || r >= b.m;
        }
        if (bit) r -= b.m;  // modulo 2^64, which the carry makes exact
        q = {(q.hi << 1) | (q.lo >> 63), (q.lo << 1) | (bit ? 1u : 0u)};
    }
    return round(q, r != 0, a.e - b.e - 65);
}

inline bool less(Number a, Number b) { return a.e < b.e || (a.e == b.e && a.m < b.m); }

// To double, rounding to nearest with ties to even: the value that the
// 80-bit format gives when it is stored as a double.  Normal doubles only.
inline double toDouble(Number a) {
    std::uint64_t m = a.m >> 11;
    const std::uint64_t below = a.m << 53;  // dropped bits, left aligned
    int e = a.e + 11;
    if ((below >> 63) && ((below << 1) != 0 || (m & 1))) {
        if (++m == (std::uint64_t(1) << 53)) {
            m >>= 1;
            ++e;
        }
    }
    // m * 2^e with 2^52 <= m < 2^53.
    const std::uint64_t bits = (static_cast<std::uint64_t>(e + 1075) << 52) | (m & ((std::uint64_t(1) << 52) - 1));
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

}  // namespace extended
}  // namespace srm
