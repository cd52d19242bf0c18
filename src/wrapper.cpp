// Python binding of the segmenters: module velk_srm with six classes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "srm/SRM2D.h"
#include "srm/SRM3D.h"

namespace py = pybind11;

template <typename T>
void wrap_srm3d(py::module_& m, const std::string& suffix) {
    const std::string name = "SRM3D_" + suffix;
    py::class_<SRM3D<T>>(m, name.c_str())
        .def(py::init<const typename SRM3D<T>::Image&, double>(), py::arg("image"), py::arg("Q"))
        .def("segment", &SRM3D<T>::segment)
        .def("get_result", &SRM3D<T>::getSegmentation);
}

template <typename T>
void wrap_srm2d(py::module_& m, const std::string& suffix) {
    const std::string name = "SRM2D_" + suffix;
    py::class_<SRM2D<T>>(m, name.c_str())
        .def(py::init<const typename SRM2D<T>::Image&, double>(), py::arg("image"), py::arg("Q"))
        .def("segment", &SRM2D<T>::segment)
        .def("get_result", &SRM2D<T>::getSegmentation);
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
