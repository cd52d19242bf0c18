// velk_srm_tools._regions: one run from pixels to labels, means and region
// table.  The interpreter lock is released for all the work after the input
// is converted; it is taken back only to report progress and to check for
// Ctrl-C, and an exception raised there unwinds the run.
#include "python_guard.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input.h"
#include "srm/SRM2D.h"
#include "srm/SRM3D.h"
#include "srm/labels.h"

namespace py = pybind11;
using velk::Image;

namespace {

// Hands an array that C++ filled to NumPy without a copy: the returned array
// owns it through a capsule.
template <class Storage>
py::array toNumpy(std::unique_ptr<Storage> storage, std::vector<py::ssize_t> shape) {
    using V = std::remove_cv_t<std::remove_reference_t<decltype(*storage->data())>>;
    V* data = storage->data();
    py::capsule owner(storage.get(), [](void* p) { delete static_cast<Storage*>(p); });
    storage.release();  // the capsule owns it now
    return py::array_t<V>(std::move(shape), data, owner);
}

template <class V>
py::array column(srm::BigVector<V>& values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    return toNumpy(std::make_unique<srm::BigVector<V>>(std::move(values)), {n});
}

using Mask = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// `channels` 0: the image is the grid.  Otherwise its last axis holds that
// many channels of every pixel, and the axes before it are the grid.
template <typename T, int D>
srm::Grid<T, D> gridOf(const Image<T>& image, int channels) {
    if (channels == 0) return velk::checkedGrid<T, D>(image, false);
    if (image.ndim() != D + 1 || image.shape(D) != channels)
        throw std::invalid_argument("the image must have the grid's axes and then its channels");
    srm::Grid<T, D> grid{image.data(), {}};
    for (int k = 0; k < D; ++k) grid.shape[k] = image.shape(k);
    return grid;
}

// The merge and the labelling, in the storage the segmenter was made with;
// returns the number of regions.  The region state lives only in here; in
// lean storage its words are the labels' buffer, and the labels are written
// over them.
template <class Segmenter>
std::uint32_t label(const srm::Grid<typename Segmenter::Pixel, Segmenter::kRank>& grid, double Q,
                    std::uint64_t levels, std::uint64_t minSize, const srm::Layout& layout, srm::Progress& report,
                    std::unique_ptr<srm::Buffer<std::uint32_t>>& labels,
                    std::unique_ptr<srm::Buffer<typename Segmenter::Pixel>>& means) {
    using T = typename Segmenter::Pixel;
    const std::size_t n = static_cast<std::size_t>(grid.count());
    std::uint32_t* words = nullptr;
    if constexpr (Segmenter::kLean) {
        labels = std::make_unique<srm::Buffer<std::uint32_t>>(n);
        words = labels->data();
    }
    Segmenter segmenter(grid, Q, levels, srm::Fill::none, layout, words);  // the run writes them first
    segmenter.setProgress(&report);
    segmenter.mergeRegions(minSize);
    // Allocated after the pair order is freed: the merge pass is the peak.
    if (!labels) labels = std::make_unique<srm::Buffer<std::uint32_t>>(n);
    means = std::make_unique<srm::Buffer<T>>(n * static_cast<std::size_t>(layout.channels));
    return segmenter.writeLabels(labels->data(), means->data());
}

// `storage` "auto" takes the lean storage (32-bit words, pairs listed in
// bands) wherever the grid's pixels and pair slots fit in 32 bits, the wide
// one beyond; "narrow" and "wide" force one, so that tests can compare both
// on small grids.  Results are the same.
template <template <typename, class> class Segmenter, typename T>
py::tuple run(const Image<T>& image, double Q, std::uint64_t levels, std::uint64_t minSize,
              const py::object& progress, int channels, const std::optional<Mask>& mask, const std::string& storage) {
    constexpr int D = Segmenter<T, srm::Wide>::kRank;
    if (channels < 0) throw std::invalid_argument("channels must be 0 or more");
    if (storage != "auto" && storage != "narrow" && storage != "wide")
        throw std::invalid_argument("storage must be 'auto', 'narrow' or 'wide'");
    srm::Grid<T, D> grid = gridOf<T, D>(image, channels);
    const std::size_t n = static_cast<std::size_t>(grid.count());
    std::vector<py::ssize_t> shape(grid.shape, grid.shape + D);
    srm::Layout layout;
    layout.channels = std::max(channels, 1);
    if (mask && (mask->ndim() != D || !std::equal(shape.begin(), shape.end(), mask->shape())))
        throw std::invalid_argument("the mask must have the grid's shape");
    const bool lean = storage == "narrow" || (storage == "auto" && srm::Lean::holds(D, n));
    if (lean && !srm::Lean::holds(D, n)) throw std::length_error("too many pixels for the storage");
    // The run reads the pixels and the mask many times with the lock
    // released, and bounds the pixels once: another thread, or the progress
    // callback, may write to the caller's arrays meanwhile.  It works on
    // copies made while the lock is held, so its bounds hold and its result
    // is that of the arrays as they were when it began.
    const std::size_t values = n * static_cast<std::size_t>(layout.channels);
    srm::Buffer<T> pixels(values);
    std::copy_n(grid.pixels, values, pixels.data());
    grid.pixels = pixels.data();
    std::optional<srm::Buffer<std::uint8_t>> inside;
    if (mask) {
        inside.emplace(n);
        std::copy_n(mask->data(), n, inside->data());
        layout.mask = inside->data();
    }
    std::vector<py::ssize_t> meansShape = shape;
    if (channels > 0) meansShape.push_back(channels);

    srm::Progress report([&progress](double fraction) {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!progress.is_none()) progress(fraction);
    });
    // Filled while the lock is released; handed to NumPy after.
    std::unique_ptr<srm::Buffer<std::uint32_t>> labels;
    std::unique_ptr<srm::Buffer<T>> means;
    std::optional<srm::RegionTable<T, D>> table;
    {
        py::gil_scoped_release release;
        // The region state is freed before the table is made.
        std::uint32_t count;
        if (lean)
            count = label<Segmenter<T, srm::Lean>>(grid, Q, levels, minSize, layout, report, labels, means);
        else
            count = label<Segmenter<T, srm::Wide>>(grid, Q, levels, minSize, layout, report, labels, means);
        table.emplace(count, layout.channels);
        srm::measureRegions(grid, labels->data(), *table, &report, Segmenter<T, srm::Wide>::kLabelled, 1.0);
        report.done();
    }
    py::list low, high, centroid;
    for (int k = 0; k < D; ++k) {
        low.append(column(table->low[k]));
        high.append(column(table->high[k]));
        centroid.append(column(table->centroid[k]));
    }
    return py::make_tuple(toNumpy(std::move(labels), shape), toNumpy(std::move(means), meansShape), column(table->area),
                          low, high, centroid, column(table->mean), column(table->min), column(table->max));
}

template <template <typename, class> class Segmenter, typename T>
void def(py::module_& m, const char* name) {
    m.def(name, &run<Segmenter, T>, py::arg("image"), py::arg("Q"), py::arg("levels"), py::arg("min_size"),
          py::arg("progress"), py::arg("channels") = 0, py::arg("mask") = py::none(), py::arg("storage") = "auto");
}

}  // namespace

PYBIND11_MODULE(_regions, m) {
    m.doc() = "Labels, means and region table from one segmentation run (private: use velk_srm_tools.regions).";
    def<srm::SRM2D, unsigned char>(m, "regions2d_uint8");
    def<srm::SRM2D, unsigned short>(m, "regions2d_uint16");
    def<srm::SRM2D, unsigned int>(m, "regions2d_uint32");
    def<srm::SRM3D, unsigned char>(m, "regions3d_uint8");
    def<srm::SRM3D, unsigned short>(m, "regions3d_uint16");
    def<srm::SRM3D, unsigned int>(m, "regions3d_uint32");
}
