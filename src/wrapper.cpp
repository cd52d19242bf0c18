// Python binding of the segmenters: module velk_srm with six classes.  Each
// class keeps its converted input array alive and runs the core on it,
// holding the interpreter lock throughout.
#include "python_guard.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "input.h"
#include "srm/SRM2D.h"
#include "srm/SRM3D.h"

namespace py = pybind11;
using velk::Image;

// A segmenter of the core bound to the array it reads.
template <class Segmenter>
class Bound : public Segmenter {
    using T = typename Segmenter::Pixel;
    static constexpr int D = Segmenter::kRank;

public:
    Bound(const Image<T>& input, double Q) : Bound(input, velk::checkedGrid<T, D>(input, true), Q) {}

    py::array_t<T> getSegmentation() const {
        py::array_t<T> result(std::vector<py::ssize_t>(shape_, shape_ + D));
        const py::buffer_info info = result.request();
        this->writeMeans(static_cast<T*>(info.ptr));
        return result;
    }

private:
    Bound(const Image<T>& input, const srm::Grid<T, D>& grid, double Q) : Segmenter(grid, Q), image_(input) {
        for (int k = 0; k < D; ++k) shape_[k] = static_cast<py::ssize_t>(grid.shape[k]);
    }

    Image<T> image_;  // keeps the pixels alive for the object's whole life
    py::ssize_t shape_[D];
};

template <typename T>
void wrap_srm3d(py::module_& m, const std::string& suffix) {
    const std::string name = "SRM3D_" + suffix;
    py::class_<Bound<SRM3D<T>>>(m, name.c_str())
        .def(py::init<const Image<T>&, double>(), py::arg("image"), py::arg("Q"))
        .def("segment", &Bound<SRM3D<T>>::segment)
        .def("get_result", &Bound<SRM3D<T>>::getSegmentation);
}

template <typename T>
void wrap_srm2d(py::module_& m, const std::string& suffix) {
    const std::string name = "SRM2D_" + suffix;
    py::class_<Bound<SRM2D<T>>>(m, name.c_str())
        .def(py::init<const Image<T>&, double>(), py::arg("image"), py::arg("Q"))
        .def("segment", &Bound<SRM2D<T>>::segment)
        .def("get_result", &Bound<SRM2D<T>>::getSegmentation);
}

PYBIND11_MODULE(velk_srm, m) {
    m.doc() = "Statistical Region Merging (SRM) Segmentation module";
    wrap_srm3d<unsigned char>(m, "u8");
    wrap_srm3d<unsigned short>(m, "u16");
    wrap_srm3d<unsigned int>(m, "u32");
    wrap_srm2d<unsigned char>(m, "u8");
    wrap_srm2d<unsigned short>(m, "u16");
    wrap_srm2d<unsigned int>(m, "u32");
}
