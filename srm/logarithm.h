#pragma once
// The merge test's two logarithms, computed here rather than by the C
// library, whose results differ between libraries and versions.
//
// logSingle gives, to the bit, what glibc's logf (2.28 and later) gives: it
// evaluates the same table and polynomial in double precision.  The
// constants are those of that logf (from Arm's optimized routines, MIT
// licence).  Every argument the merge test passes (an integral float from 2
// up) was compared with glibc's, as was logDeltaOf for every pixel count up
// to 2^31.
#include <cstdint>
#include <cstring>

#include "sums.h"

namespace srm {
namespace logarithm {

struct Subinterval {
    double invc, logc;  // near 1/c and log(c), c the subinterval's centre
};

constexpr Subinterval kSubintervals[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2}, {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010bp+0, -0x1.01eae7f513a67p-2},  {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3}, {0x1.25e227b0b8eap+0, -0x1.1aa2bc79c81p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4}, {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5}, {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},  {0x1.ca4b31f026aap-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d22477p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},  {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kP0 = -0x1.00ea348b88334p-2, kP1 = 0x1.5575b0be00b6ap-2, kP2 = -0x1.ffffef20a4123p-2;

// ln(x) in single precision for a normal x > 0 (the merge test passes
// integral values from 2 up).  Every step is one rounded double operation:
// the build forbids contracting them into fused multiply-adds.
inline float logSingle(float x) {
    std::uint32_t ix;
    std::memcpy(&ix, &x, sizeof ix);
    // x = 2^k z with z in [0x3f330000, 2 * 0x3f330000) as bit patterns.
    constexpr std::uint32_t kOffset = 0x3f330000;
    const std::uint32_t tmp = ix - kOffset;
    const Subinterval& s = kSubintervals[(tmp >> 19) % 16];
    // k = tmp as a signed 32-bit number, shifted down with floor.
    const std::int64_t signedTmp = static_cast<std::int64_t>(ix) - kOffset;
    const int k = static_cast<int>(((signedTmp + (std::int64_t(1) << 40)) >> 23) - (std::int64_t(1) << 17));
    const std::uint32_t iz = ix - (tmp & 0xff800000u);
    float zf;
    std::memcpy(&zf, &iz, sizeof zf);
    const double z = zf;
    const double product = z * s.invc;
    const double r = product - 1.0;
    const double kLog = static_cast<double>(k) * kLn2;
    const double y0 = s.logc + kLog;
    const double r2 = r * r;
    double y = kP1 * r;
    y = y + kP2;
    const double t = kP0 * r2;
    y = t + y;
    const double head = y0 + r;
    y = y * r2;
    y = y + head;
    return static_cast<float>(y);
}

// ln(x) for x >= 1 (a pixel count times 6), rounded to double; its error is
// far below half a unit in the last place, so it agrees with a correctly
// rounded logarithm except on near-halfway values.
inline double naturalLog(double x) {
    // x = 2^k m with m in [sqrt(1/2), sqrt(2)).
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int k = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1023) << 52);
    double m;
    std::memcpy(&m, &bits, sizeof m);
    if (m > 0x1.6a09e667f3bcdp+0) {
        m *= 0.5;
        ++k;
    }
    // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.1716.  m - 1 is exact;
    // s carries its rounding error in a second double.
    const double num = m - 1.0;
    const sums::Double2 den = sums::twoSum(m, 1.0);
    const double s = num / den.hi;
    const sums::Double2 sd = sums::twoProduct(s, den.hi);
    const double sLo = ((num - sd.hi) - sd.lo - s * den.lo) / den.hi;
    const double s2 = s * s;
    // 2 s^3 (1/3 + s^2/5 + ...): below 0.0034, so double suffices for it.
    double series = 1.0 / 29.0;
    for (int j = 13; j >= 1; --j) series = 1.0 / (2 * j + 1) + s2 * series;
    const double tail = 2.0 * s * s2 * series;
    // k ln 2 in two parts, then the sum: ln2 = kLn2 + kLn2Low.
    constexpr double kLn2Low = 0x1.abc9e3b39803fp-56;
    const sums::Double2 kl = sums::twoProduct(static_cast<double>(k), kLn2);
    const sums::Double2 head = sums::twoSum(kl.hi, 2.0 * s);
    const double low = kl.lo + static_cast<double>(k) * kLn2Low + 2.0 * sLo + tail + head.lo;
    return head.hi + low;
}

// logDelta of the merge test: 2 ln(6 N) in single precision, N the pixels
// that take part (at least 1).
inline float logDeltaOf(std::uint64_t inside) {
    return static_cast<float>(2.0 * naturalLog(static_cast<double>(6 * inside)));
}

}  // namespace logarithm
}  // namespace srm
