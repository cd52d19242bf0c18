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
    Bound(const Image<T>& input, velk::Real Q) : Bound(input, velk::checkedGrid<T, D>(input, true), Q.value) {}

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

// `self` of the methods.  An object made by __new__ alone, or whose __init__
// raised, holds no segmenter, and pybind11 would hand the method raw memory in
// its place: such an object is refused with a TypeError.
template <class C>
struct Initialised {
    C* object;
};

namespace PYBIND11_NAMESPACE {
namespace detail {

template <class C>
struct type_caster<Initialised<C>> {
    static constexpr auto name = make_caster<C>::name;  // renders as the class itself

    bool load(handle src, bool /* convert */) {
        const type_info* info = get_type_info(typeid(C));
        if (!PyObject_TypeCheck(src.ptr(), info->type)) return false;
        const value_and_holder held = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info);
        if (!held.holder_constructed()) {
            const std::string own = str(type::handle_of(src).attr("__name__"));
            const std::string base = str(handle(reinterpret_cast<PyObject*>(info->type)).attr("__name__"));
            throw type_error(own + " object is not initialised: call " +
                             (own == base ? base + "(image, Q)" : base + ".__init__(self, image, Q)"));
        }
        value.object = held.value_ptr<C>();
        return true;
    }

    template <typename>
    using cast_op_type = Initialised<C>;
    operator Initialised<C>() const { return value; }

private:
    Initialised<C> value{nullptr};
};

}  // namespace detail
}  // namespace PYBIND11_NAMESPACE

template <class B>
void wrap(py::module_& m, const std::string& name) {
    py::class_<B>(m, name.c_str())
        .def(py::init<const Image<typename B::Pixel>&, velk::Real>(), py::arg("image"), py::arg("Q"))
        .def("segment", [](Initialised<B> self) { self.object->segment(); })
        .def("get_result", [](Initialised<B> self) { return self.object->getSegmentation(); });
}

template <typename T>
void wrap_srm3d(py::module_& m, const std::string& suffix) {
    wrap<Bound<srm::SRM3D<T>>>(m, "SRM3D_" + suffix);
}

template <typename T>
void wrap_srm2d(py::module_& m, const std::string& suffix) {
    wrap<Bound<srm::SRM2D<T>>>(m, "SRM2D_" + suffix);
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
