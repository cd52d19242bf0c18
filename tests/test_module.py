"""The module as Python sees it: classes, signatures, arguments. (How the image
is converted: test_robustness.)"""

import numpy as np
import pytest

import velk_srm
from grids import CLASSES

DTYPE_NAME = {np.uint8: "uint8", np.uint16: "uint16", np.uint32: "uint32"}


def test_module_surface():
    assert velk_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"
    public = [name for name in vars(velk_srm) if not name.startswith("__")]
    # registration order, and nothing but the six classes
    assert public == ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]
    assert all(isinstance(getattr(velk_srm, name), type) for name in public)
    # the package's table, which the tests take the classes from, lists them all
    assert sorted(cls.__name__ for cls, _, _ in CLASSES) == sorted(public)


@pytest.mark.parametrize("cls, dtype, rank", CLASSES, ids=lambda c: getattr(c, "__name__", ""))
def test_class_surface(cls, dtype, rank):
    name = cls.__name__
    assert name == f"SRM{rank}D_u{np.dtype(dtype).itemsize * 8}"
    assert [b.__name__ for b in cls.__bases__] == ["pybind11_object"]
    assert cls.__doc__ is None
    methods = [k for k in vars(cls) if k in ("__init__", "segment", "get_result") or not k.startswith("_")]
    assert methods == ["__init__", "segment", "get_result"]
    np_name = f"numpy.ndarray[numpy.{DTYPE_NAME[dtype]}]"
    assert cls.__init__.__doc__.startswith(f"__init__(self: velk_srm.{name}, image: {np_name}, Q: float) -> None")
    assert cls.segment.__doc__.startswith(f"segment(self: velk_srm.{name}) -> None")
    assert cls.get_result.__doc__.startswith(f"get_result(self: velk_srm.{name}) -> {np_name}")

    s = cls(image=np.zeros((2,) * rank, dtype), Q=32)  # keywords, int Q
    assert s.segment() is None
    with pytest.raises(AttributeError):
        s.extra = 1  # no instance dictionary

    class Sub(cls):  # not final
        pass

    assert Sub(np.zeros((1,) * rank, dtype), 1.0).get_result().shape == (1,) * rank


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((np.zeros((2, 2), np.uint8),), {}),  # Q missing
        ((), {"image": np.zeros((2, 2), np.uint8)}),
        ((np.zeros((2, 2), np.uint8), 1.0, 2.0), {}),  # surplus
        ((np.zeros((2, 2), np.uint8),), {"q": 1.0}),  # wrong keyword
    ],
)
def test_bad_arguments_are_type_errors_and_silent(capfd, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        velk_srm.SRM2D_u8(*args, **kwargs)
    assert capfd.readouterr().err == ""
