"""Odd and hostile inputs: each has a defined outcome, never a crash or a
silently wrong answer."""

import array
import ast
import decimal
import fractions
import gc
import glob
import mmap
import os
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velk_srm
from grids import CLASSES, MAX, chain_image, make, run_class
from reference import srm_reference

INCOMPATIBLE = "incompatible constructor arguments"
CLASSES_2D = [c for c in CLASSES if c[2] == 2]


def run(cls, image, Q):
    s = cls(image, Q)
    s.segment()
    return s.get_result()


def class_id(c):
    return getattr(c, "__name__", None)


# ---- every kind of dtype ---------------------------------------------------

BASE = np.array([[0, 3, 7, 200, 201], [1, 4, 9, 180, 199], [2, 2, 60, 66, 64]])


def structured_one_field(a):
    out = np.zeros(a.shape, dtype=[("v", "u1")])
    out["v"] = a
    return out


# Inputs NumPy casts to the pixel type under its unsafe rules: the object must
# see exactly what ndarray.astype gives.
CONVERTED = {
    "bool": lambda a: a.astype(bool),
    "int8": lambda a: (a - 100).astype(np.int8),  # negatives wrap
    "int16": lambda a: (a - 100).astype(np.int16),
    "int32": lambda a: (a * 1000 - 5000).astype(np.int32),
    "int64": lambda a: (a * 10**9 - 10**10).astype(np.int64),
    "uint16": lambda a: (a * 300).astype(np.uint16),  # wraps for 8-bit pixels
    "uint64": lambda a: (a * 2**40 + a).astype(np.uint64),
    "float16": lambda a: a.astype(np.float16) + np.float16(0.5),
    "float32": lambda a: a.astype(np.float32) * 0.9,  # fractions truncate
    "float64": lambda a: a * 0.75,
    "longdouble": lambda a: a.astype(np.longdouble) + np.longdouble(0.25),
    "datetime64": lambda a: a.astype("datetime64[s]"),
    "timedelta64": lambda a: a.astype("timedelta64[ms]"),
    "big-endian uint16": lambda a: a.astype(">u2"),
    "big-endian uint32": lambda a: (a * 70000).astype(">u4"),
    "big-endian int32": lambda a: (a - 3).astype(">i4"),
    "big-endian float64": lambda a: a.astype(">f8") / 3,
    "object ints": lambda a: a.astype(object),
    "object mixed numbers": lambda a: np.array(
        [[True, 2.5, np.int64(7), decimal.Decimal(9), fractions.Fraction(401, 2)]] + a[1:].tolist(), dtype=object),
    "unicode digits": lambda a: a.astype("U3"),
    "byte-string digits": lambda a: a.astype("S3"),
    "one-field structured": structured_one_field,
    "nested lists": lambda a: a.tolist(),
    "tuple of array.array rows": lambda a: tuple(array.array("B", row) for row in a.tolist()),
    "memoryview": lambda a: memoryview(a.astype(np.uint8).tobytes()).cast("B", a.shape),
    "matrix": lambda a: np.asmatrix(a.astype(np.uint8)),
    "masked array, mask ignored": lambda a: np.ma.masked_array(a, mask=a > 100),
}


# NumPy's own notice on np.asmatrix, which the "matrix" row uses on purpose
@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("cls, dtype, rank", CLASSES_2D, ids=class_id)
@pytest.mark.parametrize("convert", CONVERTED.values(), ids=CONVERTED.keys())
def test_convertible_inputs_are_cast_as_numpy_casts_them(capfd, cls, dtype, rank, convert):
    source = convert(BASE)
    expected_pixels = np.asarray(source).astype(dtype)
    # a negative Q merges nothing: the result shows exactly the pixels read
    assert np.array_equal(run(cls, source, -1.0), expected_pixels)
    result = run(cls, source, 8.0)
    assert result.dtype == dtype and result.shape == BASE.shape
    assert np.array_equal(result, srm_reference(expected_pixels, 8.0))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("cls, dtype, rank", CLASSES_2D, ids=class_id)
@pytest.mark.parametrize("ctype", [np.complex64, np.complex128, np.clongdouble, ">c16"], ids=str)
def test_complex_input_warns_and_drops_the_imaginary_part(cls, dtype, rank, ctype):
    source = BASE.astype(ctype) * (1 + 2j)
    with pytest.warns(np.exceptions.ComplexWarning):
        result = run(cls, source, 8.0)
    assert np.array_equal(result, srm_reference(BASE.astype(dtype), 8.0))


@pytest.mark.parametrize("cls, dtype, rank", CLASSES_2D, ids=class_id)
def test_nan_and_infinities_become_whatever_numpy_makes_of_them(cls, dtype, rank):
    # NumPy's value for NaN or an out-of-range float is the platform's; the
    # object must read that same value and stay well behaved.
    source = np.array([[np.nan, np.inf, -np.inf, 1e300], [-1e300, 5.0, 6.0, np.nan]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        pixels = source.astype(dtype)
        result = run(cls, source, 8.0)
    assert np.array_equal(result, srm_reference(pixels, 8.0))


@pytest.mark.parametrize("source", [np.array([[1 + 1j, 2]]), np.array([[np.nan, 2.0]])], ids=["complex", "nan"])
def test_cast_warnings_turned_into_errors_refuse_the_input(source):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=INCOMPATIBLE):
            velk_srm.SRM2D_u8(source, 8.0)
        # nothing stays pending: the next call works
        assert run(velk_srm.SRM2D_u8, [[1.0, 2.0]], -1.0).tolist() == [[1, 2]]


class ArrayRaises:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no pixels here")


REFUSED = {
    "void": np.zeros((2, 2), "V4"),
    "two-field structured": np.zeros((2, 2), dtype=[("a", "u1"), ("b", "f4")]),
    "object None": np.array([[None, 1]], dtype=object),
    "object letters": np.array([["a", 1]], dtype=object),
    "object complex": np.array([[1 + 1j, 1]], dtype=object),
    "object int too large": np.array([[2**70, 1]], dtype=object),
    "object NaN": np.array([[float("nan"), 1]], dtype=object),
    "object negative int": np.array([[-1, 1]], dtype=object),
    "unicode letters": np.array([["ab", "1"]]),
    "unicode fraction": np.array([["1.5", "1"]]),
    "list of negative ints": [[-1, 1]],
    "list of complex": [[1 + 2j, 3]],
    "ragged list": [[1, 2], [3]],
    "str": "abc",
    "bytes": b"abc",
    "None": None,
    "dict": {},
    "set": {1, 2},
    "__array__ raises": ArrayRaises(),
}


@pytest.mark.parametrize("cls, dtype, rank", CLASSES_2D, ids=class_id)
@pytest.mark.parametrize("source", REFUSED.values(), ids=REFUSED.keys())
def test_inconvertible_inputs_are_type_errors(capfd, cls, dtype, rank, source):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        cls(source, 8.0)
    assert capfd.readouterr().err == ""


class ArrayInterrupted:
    """An input whose conversion is stopped by something other than a refusal."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


class SequenceInterrupted:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyboardInterrupt


class FloatInterrupted:
    """A Q whose conversion is stopped by something other than a refusal."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("cls, dtype, rank", CLASSES_2D, ids=class_id)
@pytest.mark.parametrize(
    "source, Q, error",
    [
        (ArrayInterrupted(KeyboardInterrupt()), 8.0, KeyboardInterrupt),
        (SequenceInterrupted(), 8.0, KeyboardInterrupt),
        (ArrayInterrupted(SystemExit(3)), 8.0, SystemExit),
        (ArrayInterrupted(MemoryError("no room")), 8.0, MemoryError),
        ([[1, 2]], FloatInterrupted(KeyboardInterrupt()), KeyboardInterrupt),
        ([[1, 2]], FloatInterrupted(MemoryError("no room")), MemoryError),
    ],
    ids=["Ctrl-C in __array__", "Ctrl-C in a sequence", "SystemExit", "MemoryError",
         "Ctrl-C in Q's __float__", "MemoryError in Q's __float__"],
)
def test_conversion_stopped_by_an_interrupt_or_memory_propagates(capfd, cls, dtype, rank, source, Q, error):
    # Not a refusal of the argument: never "incompatible constructor arguments".
    with pytest.raises(error):
        cls(source, Q)
    # nothing stays pending: the next construction works
    assert run(cls, np.zeros((2,) * rank, dtype), 8.0).shape == (2,) * rank
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("cls, dtype, rank", CLASSES_2D, ids=class_id)
def test_python_ints_out_of_range_refused_numpy_ints_wrap(cls, dtype, rank):
    # Python ints are checked by NumPy's conversion, NumPy integers are cast
    big = MAX[dtype] + 1
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        cls([[big, 1]], -1.0)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        cls(np.array([[big, 1]], dtype=object), -1.0)
    assert run(cls, np.array([[np.int64(big) + 5, 1]], dtype=object), -1.0).tolist() == [[5, 1]]
    assert run(cls, [[big - 1, 0]], -1.0).tolist() == [[big - 1, 0]]


# ---- objects whose __init__ never ran ----------------------------------------

class Sub2D(velk_srm.SRM2D_u16):
    pass


UNINITIALISED = [(c[0], c[2], f"call {c[0].__name__}(image, Q)") for c in CLASSES] + [
    (Sub2D, 2, "call SRM2D_u16.__init__(self, image, Q)")]


@pytest.mark.parametrize("cls, rank, advice", UNINITIALISED, ids=[case[0].__name__ for case in UNINITIALISED])
def test_methods_of_an_object_never_initialised_raise(capfd, cls, rank, advice):
    message = f"{cls.__name__} object is not initialised: {advice}"
    o = cls.__new__(cls)
    for method in (o.segment, o.get_result):
        with pytest.raises(TypeError) as err:
            method()
        assert str(err.value) == message
    # an __init__ that raised leaves the object as it was
    with pytest.raises(RuntimeError):
        o.__init__(np.zeros((2,) * (rank + 1), np.uint8), 8.0)
    for method in (o.segment, o.get_result):
        with pytest.raises(TypeError) as err:
            method()
        assert str(err.value) == message
    capfd.readouterr()
    # once __init__ has run, the same object segments
    image = np.arange(2**rank, dtype=np.uint8).reshape((2,) * rank)
    o.__init__(image, -1.0)
    o.segment()
    assert np.array_equal(o.get_result(), image)


@pytest.mark.parametrize("cls", [velk_srm.SRM2D_u8, velk_srm.SRM3D_u8], ids=class_id)
def test_methods_refuse_none_and_objects_of_another_class(cls):
    # pybind11 loads None as a null self unless the method's own check refuses it
    other = velk_srm.SRM2D_u16(np.zeros((2, 2), np.uint16), 8.0)
    for method in (cls.segment, cls.get_result):
        for self in (None, other):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                method(self)


# ---- ranks and extents ------------------------------------------------------

def shapes_up_to_5d():
    """For each rank 0 to 5: a full shape, and a zero in every position."""
    for ndim in range(6):
        full = (2, 3, 4, 3, 2)[:ndim]
        yield full
        for i in range(ndim):
            yield full[:i] + (0,) + full[i + 1:]


@pytest.mark.parametrize("cls, dtype, rank", CLASSES, ids=class_id)
@pytest.mark.parametrize("shape", list(shapes_up_to_5d()), ids=str)
def test_every_rank_and_zero_extent(capfd, cls, dtype, rank, shape):
    rng = np.random.default_rng(len(shape))
    image = rng.integers(0, 6, size=shape).astype(dtype)
    ndim = len(shape)
    if ndim < rank:
        with pytest.raises(IndexError) as err:
            cls(image, 4.0)
        assert str(err.value) == f"invalid axis: {rank - 1} (ndim = {ndim})"
        assert capfd.readouterr().err == ""
    elif ndim > rank:
        with pytest.raises(RuntimeError) as err:
            cls(image, 4.0)
        assert str(err.value) == f"Error: Expected {rank}D array"
        assert capfd.readouterr().err == f"Expected {rank}D array, but got {ndim}\n"
    else:
        result = run(cls, image, 4.0)
        assert result.shape == shape and result.dtype == dtype
        assert np.array_equal(result, srm_reference(image, 4.0))
        assert capfd.readouterr().err == ""


# ---- layouts: strides, read-only memory, alignment --------------------------

def unaligned(a):
    """A C-contiguous copy of a whose first pixel sits at an odd address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    view = np.frombuffer(raw.data, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    view[...] = a
    return view


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "reversed first axis": lambda a: a[::-1],
    "reversed last axis": lambda a: a[..., ::-1],
    "all axes reversed": lambda a: a[(slice(None, None, -1),) * a.ndim],
    "transposed": lambda a: a.T,
    "fortran order": np.asfortranarray,
    "every other pixel": lambda a: a[..., ::2],
    "zero stride, broadcast row": lambda a: np.broadcast_to(a[..., :1, :], a.shape),
    "zero stride, reversed": lambda a: np.broadcast_to(a[..., :1], a.shape)[::-1],
    "zero strides only": lambda a: np.lib.stride_tricks.as_strided(a, strides=(0,) * a.ndim, writeable=False),
    "read-only": readonly,
    "read-only bytes": lambda a: np.frombuffer(a.tobytes(), a.dtype).reshape(a.shape),
    "read-only reversed": lambda a: readonly(a)[::-1],
    "unaligned": unaligned,
    "window of a larger array": lambda a: np.pad(a, 2)[(slice(2, -2),) * a.ndim],
}


@pytest.mark.parametrize("cls, dtype, rank", CLASSES, ids=class_id)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_views_are_segmented_as_the_array_they_show(cls, dtype, rank, layout):
    base = make(dtype, (8, 10, 12)[-rank:], "blocks", rank)
    view = layout(base)
    shown = np.array(view)
    # a negative Q merges nothing: the result shows exactly the pixels read
    assert np.array_equal(run(cls, view, -1.0), shown)
    # which merges, through the neighbours of each pixel
    assert np.array_equal(run(cls, view, 32.0), srm_reference(shown, 32.0))
    assert np.array_equal(view, shown)  # never written


# Used in place (no copy) is an aligned C-contiguous array of the class's own
# pixel type; anything else is converted first. A pointer to single bytes is
# never misaligned.
SHARING = {
    "as it is": (lambda a: a, True),
    "float64": (lambda a: a.astype(np.float64), False),
    "fortran order": (np.asfortranarray, False),
    "reversed": (lambda a: a[::-1], False),
    "unaligned": (unaligned, "8-bit"),
}


@pytest.mark.parametrize("cls, dtype, rank", CLASSES, ids=class_id)
@pytest.mark.parametrize("layout, in_place", SHARING.values(), ids=SHARING.keys())
def test_writes_after_construction_show_only_in_an_array_used_in_place(cls, dtype, rank, layout, in_place):
    # Reading T through a misaligned pointer is undefined behaviour, so such an
    # array is converted like any other non-conforming layout.
    if in_place == "8-bit":
        in_place = np.dtype(dtype).itemsize == 1
    image = layout(np.arange(24, dtype=dtype).reshape((4, 6) if rank == 2 else (2, 3, 4)) + 1)
    s = cls(image, -1.0)
    before = np.array(image).astype(dtype)
    image[...] = 0
    s.segment()
    assert np.array_equal(s.get_result(), np.zeros_like(before) if in_place else before)


# ---- buffers the caller tries to free ----------------------------------------

@pytest.mark.parametrize("cls, dtype, rank", CLASSES, ids=class_id)
def test_mapped_buffer_cannot_be_closed_under_a_live_object(cls, dtype, rank):
    shape = (3, 4) if rank == 2 else (2, 3, 4)
    n = int(np.prod(shape))
    mapping = mmap.mmap(-1, n * np.dtype(dtype).itemsize)
    image = np.frombuffer(mapping, dtype).reshape(shape)
    image[...] = np.arange(n).reshape(shape) * 3
    expected = srm_reference(image.copy(), 2.0)
    s = cls(image, 2.0)
    del image
    gc.collect()
    with pytest.raises(BufferError):
        mapping.close()  # the object still reads these pixels
    s.segment()
    assert np.array_equal(s.get_result(), expected)
    del s
    gc.collect()
    mapping.close()  # dropping the object released the buffer


def test_converted_copy_frees_the_callers_buffer_at_once():
    mapping = mmap.mmap(-1, 12)
    image = np.frombuffer(mapping, np.uint8).reshape(3, 4)
    image[...] = np.arange(12).reshape(3, 4) * 20
    s = velk_srm.SRM2D_u16(image, -1.0)  # dtype differs: the object holds a copy
    del image
    gc.collect()
    mapping.close()
    s.segment()
    assert np.array_equal(s.get_result(), np.arange(12).reshape(3, 4) * 20)


def test_bytearray_cannot_shrink_under_a_live_object():
    data = bytearray(range(0, 240, 10))
    s = velk_srm.SRM3D_u8(np.frombuffer(data, np.uint8).reshape(2, 3, 4), -1.0)
    with pytest.raises(BufferError):
        del data[:]
    s.segment()
    assert s.get_result().ravel().tolist() == list(range(0, 240, 10))
    del s
    gc.collect()
    del data[:]


def test_memory_mapped_file_deleted_after_construction(tmp_path):
    path = tmp_path / "image.npy"
    original = np.random.default_rng(1).integers(0, 50, size=(20, 30)).astype(np.uint16)
    np.save(path, original)
    image = np.load(path, mmap_mode="r")
    s = velk_srm.SRM2D_u16(image, 8.0)
    del image
    gc.collect()
    os.remove(path)
    s.segment()
    assert np.array_equal(s.get_result(), srm_reference(original, 8.0))


# ---- Q ---------------------------------------------------------------------

class FloatLike:
    def __float__(self):
        return 3.0


class IndexLike:
    def __index__(self):
        return 5


# (The extremes 0, 5e-324, 1e308 and non-finite values: test_special_q.)
Q_ACCEPTED = [
    1e-300,
    2**63,
    True,
    np.float32(2.5),
    np.int64(3),
    np.longdouble(6),
    np.array(4.0),
    decimal.Decimal("6.5"),
    fractions.Fraction(7, 2),
    FloatLike(),
    IndexLike(),
]


@pytest.mark.parametrize("cls, dtype, rank", CLASSES, ids=class_id)
@pytest.mark.parametrize("Q", Q_ACCEPTED, ids=repr)
def test_q_is_taken_as_its_float_value(cls, dtype, rank, Q):
    rng = np.random.default_rng(3)
    image = (rng.integers(0, 3, size=(4, 5, 6)[-rank:]) * (np.iinfo(dtype).max // 40)).astype(dtype)
    result = run(cls, image, Q)
    assert np.array_equal(result, srm_reference(image, float(Q)))


class FloatRaises:
    def __float__(self):
        raise ZeroDivisionError("no")


@pytest.mark.parametrize(
    "Q", ["32", b"32", None, 1 + 0j, [1.0], np.array([5.0]), 10**400, FloatRaises(), object()], ids=repr)
def test_non_numeric_q_is_a_type_error(capfd, Q):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError, match=INCOMPATIBLE):
            velk_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), Q)
    assert capfd.readouterr().err == ""


# ---- link chains -------------------------------------------------------------

@pytest.mark.parametrize("dtype, width", [(np.uint8, 40), (np.uint8, 126), (np.uint16, 40), (np.uint16, 3000),
                                          (np.uint32, 40), (np.uint32, 3000)])
@pytest.mark.parametrize("Q", [0.0, 1.0, 32.0, 1e4])
def test_chain_images_match_reference(dtype, width, Q):
    # 126 is the widest chain image that 8-bit values hold
    image = chain_image(width, dtype)
    assert len(np.unique(np.diff(image[0].astype(np.int64)))) == width - 1  # a real chain
    assert np.array_equal(run_class(image, Q), srm_reference(image, Q))


# Without shortened root lookups these chains cost seconds (quadratic in the
# width); bench/chain_scaling.py shows the time growing linearly.
@pytest.mark.parametrize("dtype, width", [(np.uint16, 32766), (np.uint32, 80_000)])
def test_very_long_chains_merge_into_one_region_at_q0(dtype, width):
    image = chain_image(width, dtype)
    result = run_class(image, 0.0)
    mean = int(image.astype(np.int64).sum() // image.size)
    assert len(np.unique(result)) == 1 and abs(int(result[0, 0]) - mean) <= 1
    assert np.array_equal(run_class(image, -1.0), image)


# ---- interpreter version -----------------------------------------------------

# The build is for the running interpreter's version, and says so to any other.
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def other_interpreters():
    """One Python 3 interpreter per minor version other than the running one."""
    found = {}
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3.*")))
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidates += sorted(glob.glob(os.path.join(directory, "python3.*")))
    for path in candidates:
        match = re.fullmatch(r"python3\.(\d+)", os.path.basename(path))
        if match and int(match.group(1)) != sys.version_info.minor and os.access(path, os.X_OK):
            found.setdefault(int(match.group(1)), path)
    return [found[k] for k in sorted(found)]


INTERPRETERS = other_interpreters()
IMPORT = """
import sys
sys.path.insert(0, sys.argv[1])
try:
    import velk_srm
except ImportError as e:
    print(repr((str(e), sys.version)))
else:
    print(repr(("imported", sorted(k for k in vars(velk_srm) if not k.startswith("_")))))
"""


@pytest.fixture(scope="module")
def plain_copy(tmp_path_factory):
    folder = tmp_path_factory.mktemp("plain")
    shutil.copy(velk_srm.__file__, folder / "velk_srm.so")
    return str(folder)


def import_with(python, folder):
    done = subprocess.run([python, "-c", IMPORT, folder], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip())


def test_plain_copy_imports_in_this_interpreter(plain_copy):
    assert import_with(sys.executable, plain_copy) == (
        "imported", sorted(["SRM2D_u8", "SRM2D_u16", "SRM2D_u32", "SRM3D_u8", "SRM3D_u16", "SRM3D_u32"]))


@pytest.mark.parametrize("python", INTERPRETERS or [None], ids=lambda p: os.path.basename(p) if p else "none")
def test_other_interpreter_gets_version_mismatch(plain_copy, python):
    if python is None:
        pytest.skip(f"no Python 3 interpreter other than {BUILT_FOR} is installed")
    message, version = import_with(python, plain_copy)
    assert message == (f"Python version mismatch: module was compiled for Python {BUILT_FOR}, "
                       f"but the interpreter version is incompatible: {version}.")
