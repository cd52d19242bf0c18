"""Data as it comes: signed integers and offset data (bits="auto"), floats
mapped onto levels with to_levels(), and arrays shaped like colour.

Signed and offset inputs are checked against their definition: the plain
reference's partition of the shifted unsigned image, whose means and table
intensities, shifted back, are the input's."""

import re
import warnings

import numpy as np
import pytest
from skimage.measure import regionprops_table

import velk_srm_tools
from grids import make
from reference import reference_regions
from velk_srm_tools import ChannelAxisWarning, CollapseWarning, regions, segment, to_levels
from velk_srm_tools.convert import luminance
from grids import engine_regions


def rescale(pixels, target):
    """What --cast gave before it went through to_levels(): the array's
    min..max mapped linearly onto the full range of `target`, plane by plane."""
    if pixels.dtype.kind == "c":
        raise TypeError(pixels.dtype)
    source = pixels.astype(np.float64) if pixels.dtype == np.bool_ else pixels
    if source.size == 0:
        return np.zeros(pixels.shape, dtype=target)
    if source.dtype.kind == "f" and not np.isfinite(source).all():
        raise ValueError("NaN or infinite values")
    low, high = float(source.min()), float(source.max())
    top = float(np.iinfo(target).max)
    scale = top / (high - low) if high > low else 0.0
    out = np.empty(pixels.shape, dtype=target)
    for index in range(source.shape[0]):
        plane = (source[index].astype(np.float64) - low) * scale
        out[index] = np.clip(np.rint(plane), 0, top)
    return out


def scene(dtype, shape, low, high, seed, channels=0):
    """Flat blocks with a little noise from low to high (both taken). With
    channels (last), each channel covers its own part of the range, so that
    one offset over all channels differs from one per channel."""
    full = tuple(shape) + ((channels,) if channels else ())
    unit = make(np.uint16, full, "blocks", seed).astype(np.int64)  # 0..65535
    span = high - low
    if channels:
        part = span * 2 // 3
        values = low + unit * part // 65535 + np.arange(channels) * ((span - part) // max(1, channels - 1))
    else:
        values = low + unit * span // 65535
    values.flat[0], values.flat[-1] = low, high
    return values.astype(dtype)


def definition(x, bits, axis, mask):
    """The offset and the bits the definition gives, from the values."""
    width = x.dtype.itemsize * 8
    signed = x.dtype.kind == "i"
    if bits == "auto":
        pixels = x if axis is None else np.moveaxis(x, axis, -1)
        inside = pixels if mask is None else pixels[mask]
        low, high = int(inside.min()), int(inside.max())
        return low, max(1, (high - low).bit_length())
    if bits is None:
        return (-(2 ** (width - 1)) if signed else 0), width
    return (-(2 ** (bits - 1)) if signed else 0), bits


def case(name, dtype, shape, low, high, bits, *, channels=0, axis=-1, mask=False, Q=32.0, seed=1):
    x = scene(dtype, shape, low, high, seed, channels)
    inside = None
    if mask:
        inside = np.random.default_rng(seed).random(shape) > 0.25
        if bits is None or bits == "auto":
            # the type's extremes outside: they must neither set the offset nor the bits
            info = np.iinfo(dtype)
            outside = np.resize([info.min, info.max], int((~inside).sum()))
            x[~inside] = outside[:, None] if channels else outside
    if channels:
        x = np.moveaxis(x, -1, axis)
    return pytest.param(x, Q, bits, axis if channels else None, inside, id=name)


CASES = [
    # signed, without bits: the levels of the width
    case("int8-2d", np.int8, (9, 11), -128, 127, None),
    case("int16-3d-mask", np.int16, (3, 5, 6), -30000, 29000, None, mask=True, seed=2),
    case("int32-2d-2-channels-first", np.int32, (9, 11), -2**31, 2**31 - 1, None, channels=2, axis=0, seed=3),
    # bits="auto": signed data and unsigned data with an offset
    case("int16-auto-2d", np.int16, (9, 11), 128, 2191, "auto", seed=4),  # a CT's Hounsfield units
    case("int8-auto-3d-rgb-mask", np.int8, (3, 5, 6), -90, -20, "auto", channels=3, mask=True, seed=5),
    case("int32-auto-2d-mask", np.int32, (9, 11), -70000, 5000, "auto", mask=True, seed=6),
    case("uint32-auto-3d", np.uint32, (3, 5, 6), 795000, 1254000, "auto", seed=7),  # a dose grid's offset
    case("uint16-auto-2d-2-channels-mask", np.uint16, (9, 11), 40000, 41000, "auto", channels=2, mask=True, seed=8),
    case("uint8-auto-2d", np.uint8, (9, 11), 200, 230, "auto", seed=9),
    case("int16-auto-flat", np.int16, (4, 5), -7, -7, "auto", seed=10),
    # signed, bits=b: b-bit data in a wider type
    case("int16-bits12-2d", np.int16, (9, 11), -2048, 2047, 12, seed=11),
    case("int32-bits20-3d-mask", np.int32, (3, 5, 6), -300000, 200000, 20, mask=True, seed=12),
]


@pytest.mark.parametrize("x, Q, bits, axis, mask", CASES)
def test_integers_match_the_definition(x, Q, bits, axis, mask):
    offset, b = definition(x, bits, axis, mask)
    inside = np.ones(x.shape, bool) if mask is None else mask if axis is None else np.expand_dims(mask, axis)
    # what lies outside the mask takes no part; 0 keeps it within the levels
    shifted = np.where(inside, x.astype(np.int64) - offset, 0).astype(f"u{x.dtype.itemsize}")
    r = regions(x, Q, bits=bits, channel_axis=axis, mask=mask)

    labels, means = reference_regions(shifted, Q, 2**b, 1, axis, mask)
    assert np.array_equal(r.labels, labels)
    assert r.count == labels.max() and (r.count > 1 or x.min() == x.max())
    expected = np.where(inside, means.astype(np.int64) + offset, 0).astype(x.dtype)
    assert r.means.dtype == x.dtype and np.array_equal(r.means, expected)

    # the table of the shifted image, its intensities shifted back
    plain = regions(shifted, Q, bits=b, channel_axis=axis, mask=mask).table
    assert list(r.table) == list(plain)
    for name, column in plain.items():
        if name.startswith("intensity_mean"):
            assert np.array_equal(r.table[name], column + offset), name
        elif name.startswith("intensity_std"):  # an offset leaves it as it is
            assert np.array_equal(r.table[name], column), name
        elif name.startswith("intensity"):
            assert r.table[name].dtype == x.dtype
            assert np.array_equal(r.table[name], column.astype(np.int64) + offset), name
        else:
            assert np.array_equal(r.table[name], column), name
    # ... which are the input's own values, as scikit-image counts them
    pixels = x if axis is None else np.moveaxis(x, axis, -1)
    counted = regionprops_table(r.labels.astype(np.int64), intensity_image=pixels,
                                properties=["intensity_min", "intensity_max", "intensity_mean", "intensity_std"])
    for name, column in counted.items():
        if name.startswith(("intensity_mean", "intensity_std")):
            np.testing.assert_allclose(r.table[name], column, rtol=1e-12, atol=1e-6, err_msg=name)
        else:
            assert np.array_equal(r.table[name], column), name

    if mask is None:  # segment() gives the same means
        assert np.array_equal(segment(x, Q, bits=bits, channel_axis=axis), r.means)


def test_byte_order_and_layout_do_not_matter():
    x = np.asfortranarray(scene(np.int16, (13, 17), -900, 700, 3))
    expected = regions(np.ascontiguousarray(x), 32.0, bits="auto")
    for other in (x, x.astype(">i2"), np.repeat(x, 2, axis=1)[:, ::2]):
        r = regions(other, 32.0, bits="auto")
        assert np.array_equal(r.labels, expected.labels) and np.array_equal(r.means, expected.means)
        assert r.means.dtype == np.int16


@pytest.mark.parametrize("x, bits, error, fragments", [
    (np.array([[-3000, 100]], np.int16), 12, ValueError,
     ["bits=12 takes int16 values -2048..2047", "-3000..100", "bits=13", 'bits="auto"']),
    (np.array([[-1, 1]], np.int8), 1, ValueError, ["-1..0", "bits=2"]),
    (np.array([[0, 4096]], np.uint16), 12, ValueError, ["4096", "bits=13"]),
    (np.array([[0, 1]], np.int16), 17, ValueError, ["1..16 for int16"]),
    (np.array([[0, 1]], np.int32), 0, ValueError, ["1..32 for int32"]),
    (np.array([[0, 1]], np.uint8), "Auto", ValueError, ['bits must be a whole number or bits="auto"']),
    (np.array([[0, 1]], np.uint8), "8", ValueError, ["'8'"]),
    (np.array([[0, 1]], np.uint8), 8.0, TypeError, ["bits must be a whole number"]),
], ids=["int16-outside-12-bits", "int8-outside-1-bit", "uint16-outside-12-bits", "bits17-int16", "bits0",
        "Auto", "str", "float"])
def test_bad_bits_are_refused(x, bits, error, fragments):
    for function in (regions, segment):
        with pytest.raises(error) as refused:
            function(x, 32.0, bits=bits)
        for fragment in fragments:
            assert fragment in str(refused.value)


@pytest.mark.parametrize("x, auto_bits, bits", [
    (scene(np.int16, (24, 24), 128, 2191, 3), 12, 13),  # a CT in int16: 13 bits of two's complement
    (scene(np.uint32, (24, 24), 795000, 1254000, 4), 19, 21),  # an offset defeats bits=
    (scene(np.uint16, (24, 24), 1000, 1255, 5), 8, 11),
], ids=["int16", "uint32-offset", "uint16-offset"])
def test_collapse_suggests_auto_which_finds_regions(x, auto_bits, bits):
    with pytest.warns(CollapseWarning) as caught:
        assert regions(x, 32.0, bits=None).count == 1  # against the type's levels
    warning = caught[0].message
    assert (warning.low, warning.high, warning.auto_bits, warning.bits) == (x.min(), x.max(), auto_bits, bits)
    assert f'bits="auto" to measure them against their own span ({auto_bits} bits' in str(warning)
    assert f"bits={bits}, which holds the values as they are, measures against" in str(warning)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CollapseWarning)  # they may collapse too, and say so
        assert regions(x, 32.0, bits=warning.bits).count >= 1  # the bits it names take the data
    assert regions(x, 32.0, bits="auto").count > 1  # and following the advice finds regions, without warning
    assert regions(x, 32.0).count > 1  # as the default does


# ---- what the refusals say to do ----------------------------------------------

CALL = r"\((?:[^()]|\((?:[^()]|\([^()]*\))*\))+\)"  # a call with arguments, nested twice


@pytest.mark.parametrize("function", [regions, segment])
@pytest.mark.parametrize("image", [
    np.linspace(-1.0, 1.0, 120).reshape(10, 12),
    np.linspace(0, 5, 120, dtype=np.float32).reshape(2, 6, 10),
    np.arange(-60, 60, dtype=np.int64).reshape(10, 12) * 30_000_000,  # fits int32, over most of its range
    np.arange(120, dtype=np.uint64).reshape(10, 12) * 17_000_000,
    np.arange(120).reshape(10, 12) % 7 > 2,
], ids=["float64", "float32-3d", "int64", "uint64", "bool"])
def test_a_refused_type_is_told_the_code_that_converts_it(function, image):
    with pytest.raises(TypeError) as refused:
        function(image)
    name = function.__name__
    lines = re.findall(name + CALL, str(refused.value))
    assert lines, str(refused.value)
    for line in lines:  # the code shown runs as it is
        eval(line, {name: function, "velk_srm_tools": velk_srm_tools, "np": np, "image": image})


# ---- arrays shaped like colour ------------------------------------------------

@pytest.mark.parametrize("function", [regions, segment])
@pytest.mark.parametrize("shape, kwargs, warns", [
    ((12, 10, 3), {}, True),
    ((12, 10, 4), {}, True),
    ((12, 10, 3), {"channel_axis": None}, False),
    ((12, 10, 3), {"channel_axis": -1}, False),
    ((3, 12, 10), {}, False),  # a volume of three planes
    ((12, 10, 5), {}, False),
    ((12, 10), {}, False),
], ids=["rgb", "rgba", "rgb-as-volume", "rgb-as-colour", "3-planes", "5-columns", "2-d"])
def test_arrays_shaped_like_colour_warn_unless_channel_axis_is_given(function, shape, kwargs, warns):
    image = make(np.uint8, shape, "blocks", 5)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(image, 32.0, **kwargs)
    colour = [w for w in caught if w.category is ChannelAxisWarning]
    assert len(colour) == warns and len(caught) == warns
    if warns:
        assert issubclass(ChannelAxisWarning, UserWarning) and colour[0].filename == __file__
        message = str(colour[0].message)
        assert f"shape {shape}" in message and "channel_axis=-1" in message and "channel_axis=None" in message
        # still read as a volume, as before
        plain = function(image, 32.0, channel_axis=None)
        assert np.array_equal(result.labels if function is regions else result,
                              plain.labels if function is regions else plain)


def test_engine_takes_channel_axis_none_as_said():
    # it runs in threads, where warnings cannot be caught safely
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found, collapse = engine_regions(make(np.uint8, (12, 10, 3), "blocks", 5), 32.0)
    assert found.labels.shape == (12, 10, 3) and collapse is None


# ---- to_levels ----------------------------------------------------------------

def noisy(shape, seed, low=-3.5, high=120.25):
    x = np.random.default_rng(seed).uniform(low, high, size=shape)
    x.flat[0], x.flat[-1] = low, high
    return x


@pytest.mark.parametrize("x, kwargs, expected", [
    ([-1e308, 0.0, 1e308], {}, [0, 128, 255]),  # the span overflows
    ([-np.finfo(np.float64).max, np.finfo(np.float64).max], {}, [0, 255]),
    ([0.0, 5e-324, 2e-323], {}, [0, 64, 255]),  # subnormal: 255 / span overflows
    ([0.0, 1e308], {"value_range": (-1e308, 1e308)}, [128, 255]),
    # GDAL's default no-data value, masked out: no overflow warning for a pixel that is not mapped
    ([-np.finfo(np.float64).max, 1.0, 2.0], {"mask": [False, True, True]}, [0, 0, 255]),
], ids=["-1e308..1e308", "float64-extremes", "subnormal-span", "given-range-overflows", "masked-no-data"])
def test_to_levels_is_exact_at_the_float_range_extremes(x, kwargs, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # and says nothing of overflow on the way
        got = to_levels(np.array(x), bits=8, **kwargs)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("bits, dtype", [(1, np.uint8), (8, np.uint8), (9, np.uint16), (12, np.uint16),
                                         (16, np.uint16), (17, np.uint32), (32, np.uint32)])
def test_to_levels_spreads_the_range_over_the_levels(bits, dtype):
    x = noisy((37, 41), bits)
    levels = to_levels(x, bits)
    top = 2**bits - 1
    assert levels.dtype == dtype and levels.shape == x.shape
    assert levels.min() == 0 and levels.max() == top
    exact = (x - x.min()) * (top / (x.max() - x.min()))
    assert np.abs(levels - exact).max() <= 0.5  # the nearest level
    ordered = levels.ravel()[np.argsort(x, axis=None)]
    assert np.all(ordered[1:] >= ordered[:-1])


@pytest.mark.parametrize("x", [
    noisy((3, 20, 30), 1).astype(np.float32),
    noisy((40, 50), 2, -1e-3, 1e-3),
    (noisy((40, 50), 3) * 1e12).astype(np.int64),
    np.arange(600).reshape(20, 30) % 9 == 0,
], ids=["float32-3d", "small-floats", "int64", "bool"])
@pytest.mark.parametrize("bits", [8, 16, 32])
def test_to_levels_is_what_the_command_line_casts(x, bits):
    expected = rescale(x, np.dtype(f"u{bits // 8}"))
    assert np.array_equal(to_levels(x, bits), expected)


def test_to_levels_with_a_given_range():
    x = np.array([[-np.inf, -0.5, 0.0, 0.2, 0.5], [0.75, 1.0, 1.5, 1e300, np.inf]])
    levels = to_levels(x, 8, value_range=(0.0, 1.0))
    expected = np.clip(np.rint(np.clip(x, -1, 2) * 255), 0, 255)  # beyond the range: its ends
    assert levels.dtype == np.uint8 and np.array_equal(levels, expected)
    # one scale for several arrays: a part maps as the whole does
    whole = noisy((10, 12), 4)
    assert np.array_equal(to_levels(whole[:5], 12, value_range=(whole.min(), whole.max())), to_levels(whole, 12)[:5])


def test_nan_is_refused_unless_masked_and_the_mask_goes_to_regions():
    x = make(np.uint8, (20, 24), "blocks", 6) / 7.0
    x[3:6, 4:9] = np.nan
    x[10, 10] = -np.inf
    with pytest.raises(ValueError) as refused:
        to_levels(x, 12)
    message = str(refused.value)
    assert "NaN" in message and "mask=np.isfinite(x)" in message

    inside = np.isfinite(x)
    levels = to_levels(x, 12, mask=inside)
    assert np.array_equal(levels[inside], to_levels(x[inside], 12)) and not levels[~inside].any()
    # the line the message shows runs, and the NaN pixels belong to no region
    line = message[message.index("inside = "):]
    namespace = {"np": np, "x": x, "to_levels": to_levels, "regions": regions}
    exec(line.replace("; ", "\nfound = ", 1), namespace)
    assert not namespace["found"].labels[~inside].any() and namespace["found"].labels[inside].all()


@pytest.mark.parametrize("x, kwargs, error, fragment", [
    (np.array([[1.0, np.inf]]), {}, ValueError, "infinite"),
    (np.array([[1 + 2j, 3]]), {}, TypeError, "complex values have no order"),
    (np.array([["a", "b"]]), {}, TypeError, "not numeric"),
    (np.zeros((2, 2)), {"bits": 0}, ValueError, "1..32"),
    (np.zeros((2, 2)), {"bits": 33}, ValueError, "1..32"),
    (np.zeros((2, 2)), {"bits": True}, TypeError, "whole number"),
    (np.zeros((2, 2)), {"bits": 8.0}, TypeError, "whole number"),
    (np.zeros((2, 2)), {"value_range": (1.0, 1.0)}, ValueError, "low below high"),
    (np.zeros((2, 2)), {"value_range": (0.0, np.nan)}, ValueError, "finite"),
    (np.zeros((2, 2)), {"value_range": (0.0, 1.0, 2.0)}, TypeError, "two numbers"),
], ids=["inf", "complex", "str", "bits0", "bits33", "bits-bool", "bits-float", "empty-range", "nan-range",
        "three-numbers"])
def test_to_levels_refuses(x, kwargs, error, fragment):
    with pytest.raises(error) as refused:
        to_levels(x, **{"bits": 8, **kwargs})
    assert fragment in str(refused.value)


@pytest.mark.parametrize("x", [np.full((3, 4), 2.5), np.zeros((0, 5)), np.full((2, 2), np.nan)],
                         ids=["flat", "empty", "all-masked"])
def test_to_levels_of_no_span_is_zero(x):
    levels = to_levels(x, 10, mask=np.isfinite(x))
    assert levels.dtype == np.uint16 and levels.shape == x.shape and not levels.any()


# ---- grey ---------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint64])
def test_luminance_of_grey_pixels_is_their_value_over_the_whole_range(dtype):
    # Equal R, G and B are their own luminance, negative values and the
    # type's extremes included (--grey on signed data, napari's conversion);
    # 64-bit values beyond float64's 53 bits come back as the nearest float
    # inside the range, never wrapped.
    info = np.iinfo(dtype)
    values = np.unique(np.array([info.min, info.min + 1, -1 if info.min < 0 else 1, 0, 77, info.max - 1, info.max],
                                dtype))
    rgb = np.repeat(values[:, None, None], 3, axis=2)  # (N, 1, 3): pixels of equal channels
    grey = luminance(rgb, 2)[:, 0]
    assert grey.dtype == dtype
    if np.dtype(dtype).itemsize < 8:
        np.testing.assert_array_equal(grey, values)
    else:
        assert np.all(np.diff(grey.astype(object)) >= 0)  # in order: nothing wrapped
        assert abs(int(grey[-1]) - int(info.max)) <= 2048 and abs(int(grey[0]) - int(info.min)) <= 2048
