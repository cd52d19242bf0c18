"""The module as Python sees it: classes, signatures, argument conversion."""

import numpy as np
import pytest

import velk_srm
from conftest import CLASSES

DTYPE_NAME = {np.uint8: "uint8", np.uint16: "uint16", np.uint32: "uint32"}


def test_module_surface():
    assert velk_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"
    public = [name for name in vars(velk_srm) if not name.startswith("__")]
    # registration order, and nothing but the six classes
    assert public == ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]
    assert all(isinstance(getattr(velk_srm, name), type) for name in public)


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
        ((np.zeros((2, 2), np.uint8), "32"), {}),  # non-numeric Q
        ((object(), 32.0), {}),  # image NumPy cannot convert
    ],
)
def test_bad_arguments_are_type_errors_and_silent(capfd, args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        velk_srm.SRM2D_u8(*args, **kwargs)
    assert capfd.readouterr().err == ""


def identity(image):
    """Segment with a negative Q, which merges nothing: the result shows exactly
    the pixels the object read."""
    image = np.asarray(image)
    s = getattr(velk_srm, f"SRM2D_u8")(image, -1.0)
    s.segment()
    return s.get_result()


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.astype(np.float64) + 0.7,  # float, truncated by the cast
        lambda a: a.tolist(),
        lambda a: a.T.copy().T,  # Fortran order
        lambda a: np.ascontiguousarray(a.T).T,
        lambda a: a[::-1, ::-1].copy()[::-1, ::-1],  # reversed views
        lambda a: np.pad(a, 2)[2:-2, 2:-2],  # sliced view
        lambda a: a.astype(np.int64) + 256,  # wraps under the unsafe cast
    ],
    ids=["float64", "list", "fortran", "transposed", "reversed", "sliced", "wrapping"],
)
def test_inputs_are_cast_and_laid_out_as_shown(make):
    a = np.arange(30, dtype=np.uint8).reshape(5, 6) * 7
    assert np.array_equal(identity(make(a)), a)


def test_broadcast_view():
    row = np.arange(6, dtype=np.uint8) * 40
    view = np.broadcast_to(row, (4, 6))
    assert np.array_equal(identity(view), np.tile(row, (4, 1)))


def test_caller_may_drop_its_array():
    s = velk_srm.SRM2D_u8(np.full((3, 4), 200, np.uint8), -1.0)
    import gc

    gc.collect()
    np.full((3, 4), 7, np.uint8)  # likely reuses freed memory if it had been freed
    s.segment()
    assert (s.get_result() == 200).all()


def test_uncopied_input_is_read_at_segment_time_copied_input_is_not():
    shared = np.zeros((3, 4), np.uint8)
    converted = np.zeros((3, 4), np.float64)
    a = velk_srm.SRM2D_u8(shared, -1.0)
    b = velk_srm.SRM2D_u8(converted, -1.0)
    shared[1, 2] = 99
    converted[1, 2] = 99
    a.segment()
    b.segment()
    assert a.get_result()[1, 2] == 99
    assert b.get_result()[1, 2] == 0
