// Checks srm::PairScan against a plain listing of the neighbor pairs of each
// difference, on random grids of 8- and 16-bit pixels, 2-D and 3-D.  Built by
// tests/test_native.py with the compiler's bit builtins and SSE2, and with the
// portable code that other compilers and targets get.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "srm/pair_scan.h"

template <typename T, int D>
int check(const std::int64_t (&extent)[D], std::uint64_t levels, std::mt19937_64& random) {
    std::int64_t step[D], count = 1;
    for (int k = 0; k < D; ++k) {
        step[k] = count;
        count *= extent[k];
    }
    std::vector<T> pixels(static_cast<std::size_t>(count));
    for (T& p : pixels) p = static_cast<T>(random() % levels);
    using Scan = srm::PairScan<T, D, std::uint64_t>;
    const Scan scan(pixels.data(), extent, step);
    int faults = 0;
    for (std::uint64_t d = 0; d < levels; ++d) {
        std::vector<std::uint64_t> want;
        for (std::int64_t p = 0; p < count; ++p)
            for (int k = 0; k < D; ++k) {
                if ((p / step[k]) % extent[k] == extent[k] - 1) continue;
                const T a = pixels[p], b = pixels[p + step[k]];
                if (static_cast<std::uint64_t>(a > b ? a - b : b - a) == d) want.push_back(D * p + k);
            }
        std::vector<std::uint64_t> got(want.size() + Scan::kMost + 64), listed;
        std::int64_t from = 0;
        while (from < count) {
            const std::size_t n = scan.scan(d, from, got.data(), got.size());
            listed.insert(listed.end(), got.begin(), got.begin() + n);
        }
        if (listed != want) {
            std::printf("rank %d, %d-byte pixels, difference %llu: %zu pairs listed, %zu expected\n", D,
                        static_cast<int>(sizeof(T)), static_cast<unsigned long long>(d), listed.size(), want.size());
            ++faults;
        }
    }
    return faults;
}

int main() {
    std::mt19937_64 random(20261217);
    int faults = 0;
    // Widths around the 16-byte compares and the 64-slot groups, and few
    // levels, so that every difference has many pairs.
    for (std::int64_t width : {1, 7, 16, 33, 70}) {
        faults += check<std::uint8_t, 2>({width, 9}, 5, random);
        faults += check<std::uint16_t, 2>({width, 6}, 4, random);
        faults += check<std::uint8_t, 3>({width, 4, 3}, 4, random);
        faults += check<std::uint16_t, 3>({width, 3, 3}, 3, random);
    }
    std::printf("%d faults\n", faults);
    return faults == 0 ? 0 : 1;
}
