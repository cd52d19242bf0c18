#pragma once
// The image argument of both extension modules, and the checks that turn it
// into a grid for the core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "srm/SRM.h"

namespace velk {

namespace py = pybind11;

// Any input is converted to a C-contiguous, aligned array of T: pixels read
// through a misaligned pointer would be undefined behaviour.
constexpr int kImageFlags = py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
template <typename T>
using Image = py::array_t<T, kImageFlags>;

// A float argument (Q), converted as pybind11 converts a double, except that
// MemoryError and KeyboardInterrupt from the object's __float__ propagate.
struct Real {
    double value;
};

// Ends a failed conversion: "no match" (false) for an Exception the argument
// raised; exhausted memory, and what is not an Exception at all
// (KeyboardInterrupt, SystemExit), propagate.
inline bool clearMismatch() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace velk

namespace PYBIND11_NAMESPACE {
namespace detail {

// Loads an Image as pybind11's own caster for arrays does (same rendered
// name), except for how NumPy's conversion fails.  pybind11 clears any error
// and reports "no match", which turns exhausted memory or Ctrl-C into
// "incompatible constructor arguments".  Only an input NumPy refuses (an
// Exception) is no match here; MemoryError and what is not an Exception at
// all (KeyboardInterrupt, SystemExit) propagate.
template <typename T>
struct pyobject_caster<array_t<T, velk::kImageFlags>> {
    using type = array_t<T, velk::kImageFlags>;

    bool load(handle src, bool convert) {
        if (!src || (!convert && !type::check_(src))) return false;
        // PyArray_FromAny steals the reference to the descriptor.
        PyObject* converted = npy_api::get().PyArray_FromAny_(
            src.ptr(), dtype::of<T>().release().ptr(), 0, 0, npy_api::NPY_ARRAY_ENSUREARRAY_ | velk::kImageFlags,
            nullptr);
        if (converted == nullptr) return velk::clearMismatch();
        value = reinterpret_steal<type>(converted);
        return true;
    }

    static handle cast(const handle& src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }
    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

template <>
struct type_caster<velk::Real> {
    PYBIND11_TYPE_CASTER(velk::Real, const_name("float"));

    bool load(handle src, bool convert) {
        if (!src || (!convert && !PyFloat_Check(src.ptr()))) return false;
        const double number = PyFloat_AsDouble(src.ptr());
        if (number == -1.0 && PyErr_Occurred()) {
            const bool typeError = PyErr_ExceptionMatches(PyExc_TypeError);
            velk::clearMismatch();
            // An integer-like object without __float__: through its __index__.
            if (!typeError || !convert || !PyNumber_Check(src.ptr())) return false;
            const object converted = reinterpret_steal<object>(PyNumber_Float(src.ptr()));
            if (!converted) return velk::clearMismatch();
            return load(converted, false);
        }
        value.value = number;
        return true;
    }

    static handle cast(velk::Real src, return_value_policy /* policy */, handle /* parent */) {
        return PyFloat_FromDouble(src.value);
    }
};

}  // namespace detail
}  // namespace PYBIND11_NAMESPACE

namespace velk {

// Reads the extents (too few axes: IndexError from the bounds-checked
// accessor), then checks rank, item size, extents and the data pointer.  With
// `diagnose`, each refusal is first described in one line on stderr.
template <typename T, int D>
srm::Grid<T, D> checkedGrid(const Image<T>& image, bool diagnose) {
    srm::Grid<T, D> grid{nullptr, {}};
    for (int axis = D - 1; axis >= 0; --axis) grid.shape[axis] = image.shape(axis);
    const py::buffer_info info = image.request();
    auto refuse = [diagnose](const auto& line, const auto& number, const char* message) {
        if (diagnose) std::cerr << line << number << std::endl;
        throw std::runtime_error(message);
    };
    if (info.ndim != D)
        refuse(D == 2 ? "Expected 2D array, but got " : "Expected 3D array, but got ", info.ndim,
               D == 2 ? "Error: Expected 2D array" : "Error: Expected 3D array");
    if (info.itemsize != static_cast<py::ssize_t>(sizeof(T)))
        refuse("Expected int data type, but got item size: ", info.itemsize, "Error: Incorrect data type");
    // Extents are held as int: refused before anything is allocated.
    for (int axis = D - 1; axis >= 0; --axis)
        if (grid.shape[axis] > INT_MAX)
            refuse("Expected extents of at most 2147483647, but got ", grid.shape[axis],
                   "Error: Array extent too large");
    grid.pixels = static_cast<const T*>(info.ptr);
    if (grid.pixels == nullptr) refuse("img_ptr is null!", "", "Error: img_ptr is null!");
    return grid;
}

}  // namespace velk
