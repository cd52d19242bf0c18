// A floor for the merge pass: union-find over every neighbor pair of an
// 8-bit image or volume, in the merge pass's visiting order (ascending
// difference, ties in ascending pair number), with nothing else: two root
// lookups per pair (path halving) and a link where the roots differ (the
// smaller survives, sizes add).  No merge test and no means, so any run that
// visits the pairs in this order and decides on regions spends at least this.
//
// usage: union_find_floor RAW RANK SHAPE... REPEAT
//   RAW: the pixels, uint8, row-major; RANK 2 or 3; SHAPE in array order.
// Prints {"times": [seconds of each loop], "pairs": count} on one line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: union_find_floor RAW RANK SHAPE... REPEAT\n");
        return 2;
    }
    const int rank = std::atoi(argv[2]);
    if ((rank != 2 && rank != 3) || argc != 4 + rank) {
        std::fprintf(stderr, "rank 2 or 3, with that many extents\n");
        return 2;
    }
    std::int64_t extent[3] = {1, 1, 1};  // column, row, slice
    for (int k = 0; k < rank; ++k) extent[k] = std::atoll(argv[3 + rank - 1 - k]);
    const int repeat = std::atoi(argv[3 + rank]);
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(file)), {});
    const std::int64_t n = extent[0] * extent[1] * extent[2];
    if (static_cast<std::int64_t>(pixels.size()) != n) {
        std::fprintf(stderr, "the file holds %zu bytes, the shape %lld\n", pixels.size(), static_cast<long long>(n));
        return 2;
    }
    const std::int64_t step[3] = {1, extent[0], extent[0] * extent[1]};

    // The visiting order, by counting sort of the pairs' differences.
    auto forEachPair = [&](auto&& f) {
        for (std::int64_t p = 0; p < n; ++p) {
            std::int64_t rest = p;
            for (int k = 0; k < rank; ++k) {
                const bool inside = rest % extent[k] < extent[k] - 1;
                rest /= extent[k];
                if (inside) f(rank * p + k, std::abs(int(pixels[p]) - int(pixels[p + step[k]])));
            }
        }
    };
    std::vector<std::int64_t> start(257, 0);
    forEachPair([&](std::int64_t, int d) { ++start[d + 1]; });
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    std::vector<std::int64_t> order(static_cast<std::size_t>(start[256]));
    forEachPair([&](std::int64_t id, int d) { order[static_cast<std::size_t>(start[d]++)] = id; });

    std::printf("{\"times\": [");
    for (int r = 0; r < repeat; ++r) {
        std::vector<std::int64_t> parent(static_cast<std::size_t>(n));
        std::vector<std::uint64_t> size(static_cast<std::size_t>(n), 1);
        for (std::int64_t i = 0; i < n; ++i) parent[i] = i;
        auto find = [&](std::int64_t x) {
            std::int64_t v = parent[x];
            while (v < 0) {
                const std::int64_t w = parent[~v];
                if (w >= 0) return w;
                parent[x] = w;
                x = ~w;
                v = parent[x];
            }
            return v;
        };
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::int64_t id : order) {
            const std::int64_t p = id / rank;
            const std::int64_t a = find(p), b = find(p + step[id % rank]);
            if (a == b) continue;
            const std::int64_t keep = a < b ? a : b, gone = a < b ? b : a;
            size[keep] = size[a] + size[b];
            parent[gone] = ~keep;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s%.6f", r ? ", " : "", seconds);
        if (size[0] == 0) return 1;  // keeps the loop's results alive
    }
    std::printf("], \"pairs\": %zu}\n", order.size());
    return 0;
}
