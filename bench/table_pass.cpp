// The region table's pass alone (srm/labels.h: sums, extremes, box,
// centroid, mean and deviation per region) on pixels and labels a run made,
// so that its cost shows apart from the merge's.  Built against the headers
// of the checkout it is in: build it in two checkouts to compare them.
//
// usage: table_pass PIXELS LABELS BYTES HEIGHT WIDTH REGIONS REPEAT
//   PIXELS: unsigned integers of BYTES (1, 2 or 4) each, row-major;
//   LABELS: uint32, 0 outside every region, 1..REGIONS inside.
// Prints the processor seconds of each pass, one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>

#include "srm/labels.h"

namespace {

template <typename T>
std::vector<T> read(const char* path, std::size_t count) {
    std::vector<T> values(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(T)));
    if (!in) {
        std::fprintf(stderr, "%s: fewer than %zu values\n", path, count);
        std::exit(2);
    }
    return values;
}

double processorSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

template <typename T>
void run(char** argv) {
    const std::int64_t height = std::atoll(argv[4]), width = std::atoll(argv[5]);
    const auto regions = static_cast<std::uint32_t>(std::atoll(argv[6]));
    const int repeat = std::atoi(argv[7]);
    const auto count = static_cast<std::size_t>(height * width);
    std::vector<T> pixels = read<T>(argv[1], count);
    std::vector<std::uint32_t> labels = read<std::uint32_t>(argv[2], count);
    const srm::Grid<T, 2> grid{pixels.data(), {height, width}};
    double check = 0.0;
    for (int i = 0; i < repeat; ++i) {
        srm::RegionTable<T, 2> table(regions, 1);
        const double start = processorSeconds();
        srm::measureRegions(grid, labels.data(), table);
        std::printf("%s%.4f", i ? " " : "", processorSeconds() - start);
        check += table.std[0];  // so that the pass is not left out
    }
    std::printf("\n");
    if (check < 0) std::printf("%g\n", check);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: table_pass PIXELS LABELS BYTES HEIGHT WIDTH REGIONS REPEAT\n");
        return 2;
    }
    switch (std::atoi(argv[3])) {
        case 1: run<std::uint8_t>(argv); break;
        case 2: run<std::uint16_t>(argv); break;
        case 4: run<std::uint32_t>(argv); break;
        default: std::fprintf(stderr, "BYTES is 1, 2 or 4\n"); return 2;
    }
    return 0;
}
