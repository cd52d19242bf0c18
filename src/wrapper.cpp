// Python binding of the segmenters: module velk_srm with six classes.
#include <Python.h>

// The entry point refuses any interpreter but 3.13 with a clear ImportError,
// but it only gets to run if the loader can bind every symbol of this file.
// The functions below are missing from older 3.x interpreters and are reached
// only after the version check has passed: weak references let an older
// interpreter load the file and get the message instead of an "undefined
// symbol" error.
#pragma weak PyThreadState_GetUnchecked  // new in 3.13
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyCMethod_New  // new in 3.9
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyInterpreterState_Get
#pragma weak PyIndex_Check  // new in 3.8
#pragma weak PyInterpreterState_GetDict
#pragma weak PyThread_tss_create  // new in 3.7
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set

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
