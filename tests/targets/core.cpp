// Every header of the core and every segmenter the bindings build, in one
// translation unit that needs neither Python nor pybind11: ./run.sh targets
// compiles it for each system and machine the wheels are for.
#include <cstdint>
#include <vector>

#include "srm/SRM.h"
#include "srm/SRM2D.h"
#include "srm/SRM3D.h"
#include "srm/bucket_walk.h"
#include "srm/huge_page_allocator.h"
#include "srm/labels.h"
#include "srm/measure.h"
#include "srm/pair_bands.h"
#include "srm/pair_scan.h"
#include "srm/pair_sort.h"
#include "srm/progress.h"

// The classes of the velk_srm module, member by member.
template class srm::SRM2D<unsigned char>;
template class srm::SRM2D<unsigned short>;
template class srm::SRM2D<unsigned int>;
template class srm::SRM3D<unsigned char>;
template class srm::SRM3D<unsigned short>;
template class srm::SRM3D<unsigned int>;
template class srm::SRM2D<unsigned char, srm::Lean>;
template class srm::SRM2D<unsigned short, srm::Lean>;
template class srm::SRM2D<unsigned int, srm::Lean>;
template class srm::SRM3D<unsigned char, srm::Lean>;
template class srm::SRM3D<unsigned short, srm::Lean>;
template class srm::SRM3D<unsigned int, srm::Lean>;

namespace {

// A run as velk_srm_tools' regions() makes it: the merge with small regions
// merged, the labels, the region table.
template <template <typename, class> class Segmenter, typename T, class Storage, int D>
std::uint64_t labelled(const srm::Grid<T, D>& grid, std::uint32_t* labels, T* means) {
    srm::Progress report([](double) {});
    Segmenter<T, Storage> segmenter(grid, 32.0, srm::typeLevels<T>(), srm::Fill::none, srm::Layout{}, labels);
    segmenter.setProgress(&report);
    segmenter.mergeRegions(4);
    const std::uint32_t regions = segmenter.writeLabels(labels, means);
    srm::RegionTable<T, D> table(regions);
    srm::measureRegions(grid, labels, table, &report, 0.9, 1.0);
    return regions + static_cast<std::uint64_t>(table.area[0]);
}

template <typename T>
std::uint64_t pixelType(std::vector<std::uint32_t>& labels) {
    std::vector<T> pixels(labels.size());
    std::vector<T> means(labels.size());
    const srm::Grid<T, 2> flat{pixels.data(), {4, 4}};
    const srm::Grid<T, 3> deep{pixels.data(), {2, 2, 4}};
    srm::SRM2D<T> classic(flat, 32.0);
    classic.segment();
    classic.writeMeans(means.data());
    return labelled<srm::SRM2D, T, srm::Wide>(flat, labels.data(), means.data()) +
           labelled<srm::SRM2D, T, srm::Lean>(flat, labels.data(), means.data()) +
           labelled<srm::SRM3D, T, srm::Wide>(deep, labels.data(), means.data()) +
           labelled<srm::SRM3D, T, srm::Lean>(deep, labels.data(), means.data());
}

template <typename V>
double measured(const std::vector<std::uint32_t>& labels) {
    const std::vector<V> values(labels.size());
    return srm::measureValues(labels.data(), labels.size(), values.data(), 1, 1).mean[0];
}

}  // namespace

// Called by nothing: it makes the compiler generate every path above.
std::uint64_t everything() {
    std::vector<std::uint32_t> labels(16);
    std::uint64_t n = pixelType<unsigned char>(labels) + pixelType<unsigned short>(labels) +
                      pixelType<unsigned int>(labels);
    const double means = measured<std::int8_t>(labels) + measured<std::uint8_t>(labels) +
                         measured<std::int16_t>(labels) + measured<std::uint16_t>(labels) +
                         measured<std::int32_t>(labels) + measured<std::uint32_t>(labels) +
                         measured<std::int64_t>(labels) + measured<std::uint64_t>(labels) +
                         measured<float>(labels) + measured<double>(labels);
    n += srm::adjacency(labels.data(), {4, 4}).a.size() + srm::rings(labels.data(), 4, 4).x.size();
    return n + static_cast<std::uint64_t>(means);
}
