// Compares the merge test's portable arithmetic (srm/merge_test.h) with the
// hardware it reproduces: the x87 80-bit format and glibc's logf and log.
// x86-64 with glibc only.  Built and run briefly by tests/test_native.py; the
// full counts by `./run.sh exactness`.
//
//   merge_test_check logf              every argument the test can pass the logarithm
//   merge_test_check logdelta LIMIT    logDelta for every pixel count 1..LIMIT
//   merge_test_check random COUNT SEED random tests, a third of them near ties
//   merge_test_check ties              constructed near-ties at the edges of the ranges
//
// Prints what it compared and "0 faults" when everything agreed.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "srm/merge_test.h"

#if !defined(__x86_64__) || LDBL_MANT_DIG != 64
#error "the hardware path needs x86-64's 80-bit long double"
#endif

namespace {

using srm::MergeTest;
namespace ext = srm::extended;

// The 80-bit format holds a 64-bit significand, so a 64-bit x.m converts without rounding and
// ldexp only moves the exponent. Equality with a hardware result therefore compares the values
// exactly, not within a tolerance.
long double hardwareOf(ext::Number x) { return std::ldexp(static_cast<long double>(x.m), x.e); }

// The merge test as the 80-bit format and the C library evaluate it.
struct Hardware {
    // The callers compute this as levels * levels / (Q + Q), so it can also be zero, negative,
    // infinite or NaN when Q is at an extreme.
    double mergeScale;
    std::uint64_t levels;
    float logDelta;

    // Computes (min(n, levels) * logf(n + 1) + logDelta) / n for n > 0. Each cast is a rounding
    // step that the portable side has to match, so none is redundant. For n = 2^24, size + 1.0f is
    // a tie and rounds back to 2^24 in float. The product of two floats needs at most 48 bits, so
    // it is exact in double.
    long double deviation(std::uint64_t n) const {
        const float size = static_cast<float>(n);
        const float logSize = ::logf(size + 1.0f);
        const float capped = static_cast<float>(n < levels ? n : levels);
        const double product = static_cast<double>(capped) * static_cast<double>(logSize);
        return (static_cast<long double>(product) + logDelta) / static_cast<long double>(static_cast<double>(n));
    }
    long double bound(std::uint64_t na, std::uint64_t nb) const {
        // The float nearest to 0.1 is widened, about 0.1000000015; a double or long double literal
        // would give another bound.
        const long double tenth = 0.1f;
        // The parentheses fix the order of the roundings: tenth times scale, then the sum of the
        // deviations, then their product. Regrouping can change the last bit.
        return (tenth * static_cast<long double>(mergeScale)) * (deviation(na) + deviation(nb));
    }
    bool accepts(double d, std::uint64_t na, std::uint64_t nb) const {
        // The square of a 53-bit double can need 106 bits and is rounded here to 64. The
        // comparison is strict, so equality rejects, as does a NaN bound.
        const long double x = d;
        return x * x < bound(na, nb);
    }
};

// The logarithm is taken in double and doubled exactly, so the cast to float is the only rounding
// after std::log. For inside = 1 this is 2 * ln 6, about 3.58.
float hardwareLogDelta(std::uint64_t inside) { return static_cast<float>(2.0 * std::log(static_cast<double>(6 * inside))); }

// Each worker fills its own tally, and they are added up after the join, so the counters need no
// locking.
struct Tally {
    std::uint64_t compared = 0, near = 0, faults = 0;
    void add(const Tally& t) {
        compared += t.compared;
        near += t.near;
        faults += t.faults;
    }
};

// Every integral float from 2 up to 2^64: n + 1 for every region size.
int checkLogf() {
    std::uint64_t compared = 0, faults = 0;
    // Below 2^24 every integer is a float, so counting in integers visits each argument once.
    for (std::uint32_t n = 2; n < (1u << 24); ++n) {
        const float x = static_cast<float>(n);
        ++compared;
        // The increment sits inside the condition: every mismatch is counted, but only the first
        // ten are printed.
        if (srm::logarithm::logSingle(x) != ::logf(x) && faults++ < 10) std::printf("logf differs at %u\n", n);
    }
    // From 2^24 on, floats are 2 or more apart and all integral, so nextafter reaches each one
    // without repeats. That is 40 binades of 2^23 values plus the end point, 335544321 arguments.
    for (float x = 0x1p24f; x <= 0x1p64f; x = std::nextafter(x, INFINITY)) {
        ++compared;
        if (srm::logarithm::logSingle(x) != ::logf(x) && faults++ < 10) std::printf("logf differs at %a\n", x);
    }
    std::printf("logf: %llu arguments compared\n%llu faults\n", (unsigned long long)compared, (unsigned long long)faults);
    return faults != 0;
}

int checkLogDelta(std::uint64_t limit) {
    // hardware_concurrency may return 0 when the number is unknown; at least one worker is then
    // still started.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // The workers interleave: with 4 threads, worker 0 takes 1, 5, 9 and worker 1 takes 2,
            // 6, 10, so each count up to the limit is checked exactly once.
            for (std::uint64_t n = 1 + t; n <= limit; n += threads) {
                ++tallies[t].compared;
                if (srm::logarithm::logDeltaOf(n) != hardwareLogDelta(n) && tallies[t].faults++ < 10)
                    std::printf("logDelta differs at N = %llu\n", (unsigned long long)n);
            }
        });
    for (auto& p : pool) p.join();
    Tally all;
    for (const auto& t : tallies) all.add(t);
    std::printf("logDelta: %llu pixel counts compared\n%llu faults\n", (unsigned long long)all.compared,
                (unsigned long long)all.faults);
    return all.faults != 0;
}

// Checks one test, and the exact steps of the portable side against the
// hardware's, to the bit.
void compare(const MergeTest& test, const Hardware& hw, double d, std::uint64_t na, std::uint64_t nb, Tally& tally) {
    ++tally.compared;
    const long double bound = hw.bound(na, nb);
    const long double dd = static_cast<long double>(d) * d;
    const bool want = dd < bound;
    // This only counts how many tests were hard ones and does not affect the verdict. The checks
    // for a finite, positive bound come first because the relative distance divides by it.
    if (std::isfinite(static_cast<double>(bound)) && bound > 0 && std::fabs(static_cast<double>((dd - bound) / bound)) < 0x1p-40)
        ++tally.near;
    const bool got = test.accepts(d, na, nb);
    const double meanB = 0.5, meanA = meanB + d;  // the channel form too, where d survives it exactly
    // With d = 2^-60, 0.5 + d rounds to 0.5 and the difference comes back as 0, so the channel
    // form would see another d; such cases pass unchecked.
    const bool channels = (meanA - meanB == d) ? test.acceptsAll(&meanA, &meanB, 1, na, nb) == want : true;
    bool steps = true;
    // The intermediate deviations are compared only for a positive, finite scale; for other scales
    // the final decisions alone count.
    if (hw.mergeScale > 0 && std::isfinite(hw.mergeScale)) {
        steps = hardwareOf(test.exactDeviation(na)) == hw.deviation(na) &&
                hardwareOf(test.exactDeviation(nb)) == hw.deviation(nb);
    }
    // A test counts as one fault, however many of the three checks fail.
    if (got != want || !channels || !steps) {
        if (tally.faults++ < 10)
            std::printf("differs: scale %a levels %llu logDelta %a d %a na %llu nb %llu: want %d got %d channels %d steps %d\n",
                        hw.mergeScale, (unsigned long long)hw.levels, hw.logDelta, d, (unsigned long long)na,
                        (unsigned long long)nb, want, got, channels, steps);
    }
}

// A difference whose square lies a few units of the last place from the
// bound, on either side, or exactly at the rounded square root.
double nearTie(long double bound, int nudge) {
    // The root is taken in long double and then rounded once to double. A negative or NaN bound
    // gives NaN, which callers must filter out.
    double d = static_cast<double>(std::sqrt(bound));
    for (int i = 0; i < std::abs(nudge); ++i) d = std::nextafter(d, nudge > 0 ? INFINITY : 0.0);
    return d;
}

// Draws the exponent uniformly, so small sizes come up as often as large ones: with top = 2^34,
// values from 1 to 2 are as likely as those from 2^33 to 2^34. Needs top >= 1.
std::uint64_t logUniform(std::mt19937_64& random, double top) {
    std::uniform_real_distribution<double> u(0.0, std::log2(top));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::exp2(u(random))));
}

Tally randomRun(std::uint64_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Tally tally;
    const std::uint64_t kPerSetting = 20000;
    // Each round draws one setting and runs up to kPerSetting tests on it; the inner loop advances
    // done. A count of 50000 uses three settings, with 20000, 20000 and 10000 tests.
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t kind = random() % 8;
        const std::uint64_t levels = kind < 2 ? 256 : kind < 4 ? 65536 : kind < 6 ? (std::uint64_t(1) << 32)
                                                                            : 2 + random() % (std::uint64_t(1) << 32);
        double Q = std::exp2(unit(random) * 40.0 - 20.0);
        const std::uint64_t rare = random() % 64;
        // At 2^-1000 with 2^32 levels the scale would be 2^1063, which overflows to infinity, so
        // non-finite scales are exercised too.
        if (rare == 0) Q = std::exp2(unit(random) * 2000.0 - 1000.0);  // huge and tiny Q
        const std::uint64_t inside = 2 + logUniform(random, 0x1p34);
        const double scale = static_cast<double>(levels) * static_cast<double>(levels) / (Q + Q);
        const float logDelta = hardwareLogDelta(inside);
        if (srm::logarithm::logDeltaOf(inside) != logDelta && tally.faults++ < 10)
            std::printf("logDelta differs at N = %llu\n", (unsigned long long)inside);
        // Both sides get the hardware's logDelta, so a mismatch reported just above does not
        // spread into the tests that follow.
        const MergeTest test(scale, levels, logDelta, inside);
        const Hardware hw{scale, levels, logDelta};
        const double top = std::min<double>(static_cast<double>(levels), 0x1p32);
        for (std::uint64_t i = 0; i < kPerSetting && done < count; ++i, ++done) {
            auto size = [&]() -> std::uint64_t {
                switch (random() % 8) {
                    case 0: return 1 + random() % 64;
                    // Around 2^24, n + 1 stops being exact in float.
                    case 1: return std::max<std::int64_t>(1, (std::int64_t(1) << 24) + std::int64_t(random() % 64) - 32);
                    case 2: return (std::uint64_t(1) << 32) + random() % 64 - 32;
                    // Around levels, the cap in the deviation starts to apply. The signed
                    // arithmetic and the max keep the size at 1 or more when levels is below 32.
                    case 3: return std::max<std::int64_t>(1, std::int64_t(levels) + std::int64_t(random() % 64) - 32);
                    default: return std::min(inside, logUniform(random, static_cast<double>(inside)));
                }
            };
            const std::uint64_t na = size(), nb = size();
            double d;
            if (i % 3 == 0) {
                d = nearTie(hw.bound(na, nb), static_cast<int>(random() % 7) - 3);
                // The bound can be infinite, or its root can round to zero; an ordinary random
                // difference then takes its place.
                if (!std::isfinite(d) || d == 0) d = unit(random) * top;
            } else {
                // Gives both signs, with small differences favoured; about half of the draws are
                // shrunk further to below a hundredth of top.
                d = (unit(random) - unit(random)) * top * (random() % 2 ? 1.0 : unit(random) * 0.01);
            }
            compare(test, hw, d, na, nb, tally);
        }
    }
    return tally;
}

int checkRandom(std::uint64_t count, std::uint64_t seed) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { tallies[t] = randomRun(count / threads + (t < count % threads), seed * 1000 + t); });
    for (auto& p : pool) p.join();
    Tally all;
    for (const auto& t : tallies) all.add(t);
    std::printf("random: %llu tests compared, %llu within 2^-40 of the bound\n%llu faults\n",
                (unsigned long long)all.compared, (unsigned long long)all.near, (unsigned long long)all.faults);
    return all.faults != 0;
}

// Near-ties at the edges: every size class, huge and tiny Q, the extreme
// scales, and differences of zero.
int checkTies() {
    Tally tally;
    // The second row gives degenerate scales: 0.0 and -0.0 divide to plus and minus infinity,
    // INFINITY gives 0, and DBL_MAX also gives 0 because Q + Q overflows.
    const double qs[] = {0x1p-1000, 1e-300, 1e-9, 0.5, 1.0, 32.0, 256.0, 1e9, 1e300, 0x1p1000,
                         0.0, -0.0, -1.0, INFINITY, NAN, DBL_MAX, DBL_TRUE_MIN};
    const std::uint64_t levelsList[] = {1, 2, 256, 65536, std::uint64_t(1) << 32};
    // The sizes straddle the powers of two where the cap or the float rounding changes: 2^24 + 1
    // becomes 2^24 as a float, and 2^24 + 3 becomes 2^24 + 4.
    const std::uint64_t sizes[] = {1, 2, 3, 255, 256, 257, 4095, 4096, 4097, 65535, 65536, 65537,
                                   (1u << 24) - 1, 1u << 24, (1u << 24) + 1, (1u << 24) + 2, (1u << 24) + 3,
                                   (std::uint64_t(1) << 32) - 1, std::uint64_t(1) << 32, (std::uint64_t(1) << 32) + 1,
                                   std::uint64_t(1) << 40};
    for (const double Q : qs)
        for (const std::uint64_t levels : levelsList) {
            const double scale = static_cast<double>(levels) * static_cast<double>(levels) / (Q + Q);
            // Larger than the largest size in the list, 2^40.
            const std::uint64_t inside = std::uint64_t(1) << 41;
            const float logDelta = hardwareLogDelta(inside);
            const MergeTest test(scale, levels, logDelta, inside);
            const Hardware hw{scale, levels, logDelta};
            for (const std::uint64_t na : sizes)
                for (const std::uint64_t nb : sizes) {
                    compare(test, hw, 0.0, na, nb, tally);
                    compare(test, hw, 1.0, na, nb, tally);
                    // The square, 2^-2148, would vanish in double but is nonzero in the 80-bit
                    // format.
                    compare(test, hw, DBL_TRUE_MIN, na, nb, tally);
                    const long double bound = hw.bound(na, nb);
                    // Written as a negation so that a NaN bound is skipped too; the three fixed
                    // differences above have already been tested by then.
                    if (!(bound > 0) || !std::isfinite(static_cast<double>(bound))) continue;
                    for (int nudge = -4; nudge <= 4; ++nudge) compare(test, hw, nearTie(bound, nudge), na, nb, tally);
                }
        }
    std::printf("ties: %llu tests compared, %llu within 2^-40 of the bound\n%llu faults\n",
                (unsigned long long)tally.compared, (unsigned long long)tally.near, (unsigned long long)tally.faults);
    return tally.faults != 0;
}

}  // namespace

// The exit status is 0 when everything agreed, 1 after any fault and 2 for a missing or unknown
// mode or too few arguments.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "logf") return checkLogf();
    if (mode == "logdelta" && argc > 2) return checkLogDelta(std::strtoull(argv[2], nullptr, 10));
    if (mode == "random" && argc > 3)
        return checkRandom(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    if (mode == "ties") return checkTies();
    std::fprintf(stderr, "usage: %s logf | logdelta LIMIT | random COUNT SEED | ties\n", argv[0]);
    return 2;
}
