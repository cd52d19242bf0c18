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
#include <limits>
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
#include "srm/measure.h"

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

// The run's own copy of the pixels, minus `offset` (wrapping as unsigned
// arithmetic does); pixels outside the mask become 0, since their values may
// lie below the offset or beyond the levels and take no part in the run.
template <typename T>
void snapshot(const T* from, std::size_t n, const srm::Layout& layout, T offset, T* to) {
    const std::size_t C = static_cast<std::size_t>(layout.channels);
    if (layout.mask == nullptr) {
        const std::size_t values = n * C;
        if (offset == 0) {
            std::copy_n(from, values, to);
        } else {
            for (std::size_t i = 0; i < values; ++i) to[i] = static_cast<T>(from[i] - offset);
        }
        return;
    }
    for (std::size_t p = 0; p < n; ++p) {
        const bool in = layout.mask[p] != 0;
        for (std::size_t c = 0; c < C; ++c) to[p * C + c] = in ? static_cast<T>(from[p * C + c] - offset) : T(0);
    }
}

// `storage` "auto" takes the lean storage (32-bit words, pairs listed in
// bands) wherever the grid's pixels and pair slots fit in 32 bits, the wide
// one beyond; "narrow" and "wide" force one, so that tests can compare both
// on small grids.  Results are the same.
// `offset` is subtracted from every value (modulo the type's range, as two's
// complement wraps) while the snapshot is taken: signed and offset data
// reach the run without a copy of their own.  `table` false: the mean image
// alone (segment()), without the labels and the region table.  `admitTable`,
// if given, is called with the number of regions before their table is
// allocated; what it raises ends the run.
template <template <typename, class> class Segmenter, typename T>
py::tuple run(const Image<T>& image, double Q, std::uint64_t levels, std::uint64_t minSize,
              const py::object& progress, int channels, const std::optional<Mask>& mask, const std::string& storage,
              std::uint64_t offset, bool table, const py::object& admitTable) {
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
    srm::Buffer<T> pixels(n * static_cast<std::size_t>(layout.channels));
    std::optional<srm::Buffer<std::uint8_t>> inside;
    if (mask) {
        inside.emplace(n);
        std::copy_n(mask->data(), n, inside->data());
        layout.mask = inside->data();
    }
    snapshot(grid.pixels, n, layout, static_cast<T>(offset), pixels.data());
    grid.pixels = pixels.data();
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
    std::optional<srm::RegionTable<T, D>> regions;
    std::uint32_t count;
    {
        py::gil_scoped_release release;
        // The region state is freed before the table is made.
        if (lean)
            count = label<Segmenter<T, srm::Lean>>(grid, Q, levels, minSize, layout, report, labels, means);
        else
            count = label<Segmenter<T, srm::Wide>>(grid, Q, levels, minSize, layout, report, labels, means);
        if (table) {
            // The table's size is known only now: the caller may refuse it
            // (MemoryError) before it is allocated.
            if (!admitTable.is_none()) {
                py::gil_scoped_acquire acquire;
                admitTable(count);
            }
            regions.emplace(count, layout.channels);
            srm::measureRegions(grid, labels->data(), *regions, &report, Segmenter<T, srm::Wide>::kLabelled, 1.0);
        } else {
            labels.reset();
        }
        report.done();
    }
    if (!table) return py::make_tuple(toNumpy(std::move(means), meansShape), count);
    py::list low, high, centroid;
    for (int k = 0; k < D; ++k) {
        low.append(column(regions->low[k]));
        high.append(column(regions->high[k]));
        centroid.append(column(regions->centroid[k]));
    }
    return py::make_tuple(toNumpy(std::move(labels), shape), toNumpy(std::move(means), meansShape),
                          column(regions->area), low, high, centroid, column(regions->mean), column(regions->min),
                          column(regions->max), column(regions->std));
}

// The smallest and largest value of an image (channels last), over the
// pixels inside the mask if one is given; None for no pixel.  One pass, with
// the lock released.
template <typename V>
py::object valueRange(const Image<V>& image, int channels, const std::optional<Mask>& mask) {
    const std::size_t C = static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t values = static_cast<std::size_t>(image.size());
    const std::size_t n = values / C;
    if (mask && static_cast<std::size_t>(mask->size()) != n)
        throw std::invalid_argument("the mask must have one value per pixel");
    const V* data = image.data();
    const std::uint8_t* inside = mask ? mask->data() : nullptr;
    V low = std::numeric_limits<V>::max(), high = std::numeric_limits<V>::lowest();
    bool any = false;
    {
        py::gil_scoped_release release;
        if (inside == nullptr) {
            for (std::size_t i = 0; i < values; ++i) {
                low = std::min(low, data[i]);
                high = std::max(high, data[i]);
            }
            any = values > 0;
        } else {
            for (std::size_t p = 0; p < n; ++p) {
                if (inside[p] == 0) continue;
                any = true;
                for (std::size_t c = 0; c < C; ++c) {
                    low = std::min(low, data[p * C + c]);
                    high = std::max(high, data[p * C + c]);
                }
            }
        }
    }
    if (!any) return py::none();
    return py::make_tuple(static_cast<long long>(low), static_cast<long long>(high));
}

using Labels = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

// Mean, min, max and standard deviation of an image's values (channels
// last) per region of `labels`, labels 1..regions.  The caller hands a copy
// of its array that nothing else writes to: the pass runs with the lock
// released.
template <typename V>
py::tuple measureImage(const Labels& labels, const py::array_t<V, py::array::c_style>& values, int channels,
                       std::uint32_t regions) {
    const std::size_t C = static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t n = static_cast<std::size_t>(labels.size());
    if (static_cast<std::size_t>(values.size()) != n * C)
        throw std::invalid_argument("the values must have the labels' shape, then their channels");
    std::optional<srm::ValueTable<V>> table;
    {
        py::gil_scoped_release release;
        table.emplace(srm::measureValues(labels.data(), n, values.data(), C, regions));
    }
    return py::make_tuple(column(table->mean), column(table->min), column(table->max), column(table->std));
}

// Which regions touch, and along how many pixel faces.
py::tuple adjacencyOf(const Labels& labels) {
    std::vector<std::int64_t> shape(labels.shape(), labels.shape() + labels.ndim());
    std::optional<srm::Adjacency> found;
    {
        py::gil_scoped_release release;
        found.emplace(srm::adjacency(labels.data(), shape));
    }
    return py::make_tuple(column(found->a), column(found->b), column(found->pairs));
}

// The outline rings of the regions of a 2-D label image.
py::tuple ringsOf(const Labels& labels) {
    if (labels.ndim() != 2) throw std::invalid_argument("the labels must be 2-D");
    if (labels.shape(0) > std::numeric_limits<std::int32_t>::max() - 1 ||
        labels.shape(1) > std::numeric_limits<std::int32_t>::max() - 1)
        throw std::length_error("too many rows or columns for the rings' coordinates");
    std::optional<srm::Rings> found;
    {
        py::gil_scoped_release release;
        found.emplace(srm::rings(labels.data(), labels.shape(0), labels.shape(1)));
    }
    return py::make_tuple(column(found->label), column(found->start), column(found->x), column(found->y));
}

template <template <typename, class> class Segmenter, typename T>
void def(py::module_& m, const char* name) {
    m.def(name, &run<Segmenter, T>, py::arg("image"), py::arg("Q"), py::arg("levels"), py::arg("min_size"),
          py::arg("progress"), py::arg("channels") = 0, py::arg("mask") = py::none(), py::arg("storage") = "auto",
          py::arg("offset") = 0, py::arg("table") = true, py::arg("admit_table") = py::none());
}

template <typename V>
void defRange(py::module_& m, const char* name) {
    m.def(name, &valueRange<V>, py::arg("image").noconvert(), py::arg("channels") = 0, py::arg("mask") = py::none());
}

template <typename V>
void defMeasure(py::module_& m, const char* name) {
    m.def(name, &measureImage<V>, py::arg("labels").noconvert(), py::arg("values").noconvert(), py::arg("channels"),
          py::arg("regions"));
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
    defRange<std::uint8_t>(m, "value_range_uint8");
    defRange<std::uint16_t>(m, "value_range_uint16");
    defRange<std::uint32_t>(m, "value_range_uint32");
    defRange<std::int8_t>(m, "value_range_int8");
    defRange<std::int16_t>(m, "value_range_int16");
    defRange<std::int32_t>(m, "value_range_int32");
    defMeasure<std::int8_t>(m, "measure_int8");
    defMeasure<std::uint8_t>(m, "measure_uint8");
    defMeasure<std::int16_t>(m, "measure_int16");
    defMeasure<std::uint16_t>(m, "measure_uint16");
    defMeasure<std::int32_t>(m, "measure_int32");
    defMeasure<std::uint32_t>(m, "measure_uint32");
    defMeasure<std::int64_t>(m, "measure_int64");
    defMeasure<std::uint64_t>(m, "measure_uint64");
    defMeasure<float>(m, "measure_float32");
    defMeasure<double>(m, "measure_float64");
    m.def("adjacency", &adjacencyOf, py::arg("labels"));
    m.def("rings", &ringsOf, py::arg("labels"));
    // The storage a run picks for a grid: what the memory estimate must assume.
    m.def("storage", [](int rank, std::uint64_t pixels) { return srm::Lean::holds(rank, pixels) ? "lean" : "wide"; },
          py::arg("rank"), py::arg("pixels"));
}
