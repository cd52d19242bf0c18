"""The rules of a valid call (velk_srm_tools._checks), each on its own: what
it takes and what it gives back, what it refuses, with which exception and
in which words; and as_levels, through the values and the offset it gives
and their way back into the image's values.

How each front end applies the rules (the same words from regions() and
segment(), from the stacks, from the command line) is tested with the
front end: tests/test_regions.py, test_inputs.py, test_channels.py,
test_stack.py, test_cli.py and test_cli_data.py."""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np
import pytest

from velk_srm_tools._checks import (
    NOT_GIVEN, ChannelAxisWarning, bits_fit, bits_setting, bits_value, channel_axis_default,
    channel_axis_value, grid_of, grid_rank, integer_dtype, mask_array, mask_type, min_size_value, native, ndim_value,
    q_value, signed_bits, stack_channel_axis, stack_mask,
)
from velk_srm_tools import _engine, regions

SIX = ["uint8", "uint16", "uint32", "int8", "int16", "int32"]


def refused(error, fragments, call, *args, **kwargs):
    """`call` raises `error` whose message holds every fragment; the message."""
    with pytest.raises(error) as caught:
        call(*args, **kwargs)
    message = str(caught.value)
    for fragment in fragments:
        assert fragment in message, message
    return message


# ---- Q ---------------------------------------------------------------------------

@pytest.mark.parametrize("Q, expected", [
    (32, 32.0), (0.25, 0.25), (np.float32(0.5), 0.5), (np.int64(3), 3.0), (np.uint8(200), 200.0),
    (Fraction(1, 4), 0.25), (5e-324, 5e-324), (1e308, 1e308),
], ids=["int", "float", "float32", "int64", "uint8", "fraction", "smallest", "largest"])
def test_q_value_takes_positive_finite_numbers_as_floats(Q, expected):
    q = q_value(Q)
    assert type(q) is float and q == expected


@pytest.mark.parametrize("Q, error, fragments", [
    (True, TypeError, ["Q must be a number, got bool"]),  # a bool is not a number of anything
    (np.True_, TypeError, ["got bool"]),
    ("32", TypeError, ["got str"]),
    (None, TypeError, ["got NoneType"]),
    (1 + 0j, TypeError, ["got complex"]),
    (np.array([32.0]), TypeError, ["got ndarray"]),
    (0, ValueError, ["Q must be a positive finite number, got 0"]),
    (-0.0, ValueError, ["got -0.0"]),
    (-1, ValueError, ["got -1"]),
    (math.nan, ValueError, ["got nan"]),
    (math.inf, ValueError, ["got inf"]),
    (-math.inf, ValueError, ["got -inf"]),
    (np.float64(np.nan), ValueError, ["positive finite"]),
], ids=["bool", "numpy-bool", "str", "None", "complex", "array", "0", "-0.0", "-1", "nan", "inf", "-inf",
        "numpy-nan"])
def test_q_value_refuses(Q, error, fragments):
    refused(error, fragments, q_value, Q)


# ---- bits ------------------------------------------------------------------------

@pytest.mark.parametrize("bits, dtype, expected", [
    (None, "uint8", None),
    (1, "uint8", 1), (8, "uint8", 8), (12, "uint16", 12), (16, ">u2", 16), (32, "uint32", 32),
    (1, "int8", 1), (16, "int16", 16), (np.int64(20), "int32", 20), (np.uint8(8), "uint8", 8),
], ids=["None", "1-u8", "8-u8", "12-u16", "16-big-endian-u16", "32-u32", "1-i8", "16-i16", "int64-20-i32",
        "uint8-8-u8"])
def test_bits_value_takes_1_to_the_width_of_the_type(bits, dtype, expected):
    b = bits_value(bits, dtype)
    assert b == expected and (b is None or type(b) is int)
    assert bits_setting(bits, dtype) == expected


@pytest.mark.parametrize("bits, dtype, name, error, fragments", [
    (0, "uint8", "bits", ValueError, ["bits must be 1..8 for uint8 pixels, got 0"]),
    (9, "uint8", "bits", ValueError, ["1..8 for uint8", "got 9"]),
    (17, "uint16", "bits", ValueError, ["1..16 for uint16", "got 17"]),
    (17, "int16", "bits", ValueError, ["1..16 for int16", "got 17"]),
    (33, "uint32", "bits", ValueError, ["1..32 for uint32"]),
    (-1, "uint32", "bits", ValueError, ["got -1"]),
    (13, "uint8", "--bits", ValueError, ["--bits must be 1..8 for uint8 pixels, got 13"]),
    (True, "uint8", "bits", TypeError, ["bits must be a whole number, got bool"]),
    (8.0, "uint8", "bits", TypeError, ["got float"]),
    (np.float32(8), "uint8", "--bits", TypeError, ["--bits must be a whole number, got float32"]),
], ids=["0", "9-u8", "17-u16", "17-i16", "33-u32", "-1", "option", "bool", "float", "float32-option"])
def test_bits_value_refuses(bits, dtype, name, error, fragments):
    refused(error, fragments, bits_value, bits, dtype, name)
    refused(error, fragments, bits_setting, bits, dtype, name)  # what is not text is bits_value's


@pytest.mark.parametrize("bits, name, fragments", [
    ("Auto", "bits", ['bits must be a whole number or bits="auto", got \'Auto\'']),
    ("8", "bits", ["got '8'"]),
    ("", "bits", ["got ''"]),
    ("AUTO", "--bits", ["--bits must be a whole number or --bits auto, got 'AUTO'"]),
], ids=["Auto", "digits", "empty", "option"])
def test_bits_setting_takes_auto_and_no_other_text(bits, name, fragments):
    assert bits_setting("auto", "int16", name) == "auto"
    refused(ValueError, fragments, bits_setting, bits, "uint8", name)


@pytest.mark.parametrize("bits, top", [(None, 2**32 - 1), (12, 4095), (12, 0), (1, 1), (32, 2**32 - 1)])
def test_bits_fit_takes_values_up_to_2_to_the_bits_minus_1(bits, top):
    bits_fit(bits, top)


@pytest.mark.parametrize("bits, top, name, fragments", [
    (12, 4096, "bits", ["bits=12 takes values up to 4095, but the largest pixel value is 4096; bits=\"auto\" measures "
                        "the values against their own span (bits=13 would hold them)"]),
    (15, 65535, "bits", ["up to 32767", "65535", "bits=16"]),
    (1, 2, "bits", ["bits=1 takes values up to 1", "is 2", "bits=2"]),
    (12, 5000, "--bits", ["--bits 12 takes values up to 4095", "is 5000", "--bits auto measures", "(--bits 13 would hold them)"]),
], ids=["4096-in-12", "65535-in-15", "2-in-1", "option"])
def test_bits_fit_refuses_values_beyond_the_bits(bits, top, name, fragments):
    refused(ValueError, fragments, bits_fit, bits, top, name)


# (low, high, the fewest bits of two's complement that hold low..high)
SIGNED_BITS = [
    (0, 0, 1), (-1, 0, 1), (0, 1, 2), (-1, 1, 2), (-2, 1, 2), (-3, 0, 3),
    (-128, 127, 8), (-129, 0, 9), (0, 128, 9),
    (-2048, 2047, 12), (-2049, 2047, 13), (-2048, 2048, 13),
    (128, 2191, 13),  # a CT's Hounsfield units in int16
    (-(2**31), 2**31 - 1, 32),
]


@pytest.mark.parametrize("low, high, bits", SIGNED_BITS)
def test_signed_bits(low, high, bits):
    assert signed_bits(low, high) == bits


def test_signed_bits_is_the_fewest_that_hold_the_span():
    for low in range(-70, 70):
        for high in range(low, 70):
            b = signed_bits(low, high)
            assert -(2 ** (b - 1)) <= low and high <= 2 ** (b - 1) - 1
            assert b == 1 or not (-(2 ** (b - 2)) <= low and high <= 2 ** (b - 2) - 1)


# ---- min_size --------------------------------------------------------------------

@pytest.mark.parametrize("min_size", [1, 5, np.int32(2), np.uint64(7), 10**12])
def test_min_size_value_takes_whole_numbers_from_1(min_size):
    size = min_size_value(min_size)
    assert type(size) is int and size == min_size


@pytest.mark.parametrize("min_size, error, fragments", [
    (0, ValueError, ["min_size must be 1 or more, got 0"]),
    (-2, ValueError, ["got -2"]),
    (np.int64(-1), ValueError, ["got -1"]),
    (2.5, TypeError, ["min_size must be a whole number, got float"]),
    (2.0, TypeError, ["got float"]),  # a float, even of a whole value
    ("3", TypeError, ["got str"]),
    (True, TypeError, ["got bool"]),  # bool is not a whole number here
    (None, TypeError, ["got NoneType"]),
], ids=["0", "-2", "int64-1", "2.5", "2.0", "str", "bool", "None"])
def test_min_size_value_refuses(min_size, error, fragments):
    refused(error, fragments, min_size_value, min_size)


# ---- the rank, the channel axis --------------------------------------------------

@pytest.mark.parametrize("shape", [(4, 5), (0, 5), (3, 4, 5), (1, 1, 1)])
def test_grid_rank_takes_images_and_volumes(shape):
    grid_rank(shape, "regions()")


@pytest.mark.parametrize("shape, fragments, hint", [
    ((), ["regions() takes a 2-D image or a 3-D volume, got a 0-D array (rank 0, shape ())"], False),
    ((9,), ["rank 1, shape (9,)"], False),
    ((2, 3, 4, 5), ["4-D array (rank 4, shape (2, 3, 4, 5))"], True),
    ((1, 2, 3, 4, 5), ["rank 5"], False),
], ids=["0", "1", "4", "5"])
def test_grid_rank_refuses_other_ranks(shape, fragments, hint):
    message = refused(ValueError, fragments, grid_rank, shape, "regions()")
    # An array of rank 4 may be a volume with channels.
    assert ("channel_axis=" in message) == hint


@pytest.mark.parametrize("axis, shape, expected", [
    (None, (4, 5), None), (None, (2, 3, 4, 5, 6), None),  # None stays None, whatever the rank
    (0, (3, 4, 5), 0), (2, (4, 5, 3), 2), (-1, (4, 5, 3), 2), (-3, (3, 4, 5), 0),
    (3, (2, 3, 4, 5), 3), (-4, (2, 3, 4, 5), 0), (np.int64(-1), (4, 5, 3), 2), (np.uint8(1), (4, 1, 5), 1),
], ids=["None-2d", "None-5d", "0", "2", "-1", "-3", "3-of-4", "-4-of-4", "int64", "uint8-one-channel"])
def test_channel_axis_value_counts_axes_from_0(axis, shape, expected):
    got = channel_axis_value(axis, shape, "regions()")
    assert got == expected and (got is None or type(got) is int)


@pytest.mark.parametrize("axis, shape, name, error, fragments", [
    (True, (4, 5, 3), "channel_axis", TypeError, ["channel_axis must be a whole number, got bool"]),
    (-1.0, (4, 5, 3), "channel_axis", TypeError, ["got float"]),
    ("0", (4, 5, 3), "--channel-axis", TypeError, ["--channel-axis must be a whole number, got str"]),
    (0, (4, 5), "channel_axis", ValueError,
     ["regions() with channel_axis takes a 2-D image or a 3-D volume with a channel axis, rank 3 or 4, "
      "got an array of rank 2 (shape (4, 5))"]),
    (0, (1, 2, 3, 4, 5), "--channel-axis", ValueError, ["with --channel-axis", "rank 5"]),
    (3, (4, 5, 3), "channel_axis", ValueError,
     ["channel_axis must be an axis of the image, -3..2 for its rank 3, got 3"]),
    (-5, (2, 4, 5, 3), "channel_axis", ValueError, ["-4..3 for its rank 4, got -5"]),
    (0, (0, 4, 5), "channel_axis", ValueError, ["the channel axis holds no channel (shape (0, 4, 5))"]),
    (-1, (4, 5, 0), "channel_axis", ValueError, ["holds no channel"]),
], ids=["bool", "float", "str-option", "rank-2", "rank-5-option", "3-of-3", "-5-of-4", "no-channel",
        "no-channel-last"])
def test_channel_axis_value_refuses(axis, shape, name, error, fragments):
    refused(error, fragments, channel_axis_value, axis, shape, "regions()", name)


@pytest.mark.parametrize("given, shape, expected, colour", [
    (NOT_GIVEN, (12, 10, 3), None, "RGB"),
    (NOT_GIVEN, (12, 10, 4), None, "RGBA"),
    (NOT_GIVEN, (3, 12, 10), None, None),  # a volume of three planes
    (NOT_GIVEN, (12, 10, 5), None, None),
    (NOT_GIVEN, (2, 12, 10, 3), None, None),  # a stack of colour images is no volume read by mistake
    (NOT_GIVEN, (12, 10), None, None),
    (None, (12, 10, 3), None, None),  # as said: a volume, without warning
    (-1, (12, 10, 3), -1, None),
    (0, (3, 12, 10), 0, None),
    (7, (12, 10, 3), 7, None),  # given as it is: channel_axis_value checks it
], ids=["rgb", "rgba", "3-planes", "5-columns", "4-d", "2-d", "None", "-1", "0", "unchecked"])
def test_channel_axis_default_warns_only_of_colour_read_as_a_volume(given, shape, expected, colour):
    axis, warning = channel_axis_default(given, shape, "label_stack()")
    assert axis == expected
    if colour is None:
        assert warning is None
        return
    assert isinstance(warning, ChannelAxisWarning) and isinstance(warning, UserWarning)
    message = str(warning)
    assert message.startswith(f"label_stack() reads an array of shape {shape} as a volume of 12 planes of "
                              f"10x{shape[2]} pixels")
    assert f"({colour})" in message and "pass channel_axis=-1" in message and "channel_axis=None" in message


@pytest.mark.parametrize("ndim", [2, 3, np.int64(3)])
def test_ndim_value_takes_2_and_3(ndim):
    assert ndim_value(ndim) == ndim and type(ndim_value(ndim)) is int


@pytest.mark.parametrize("ndim", [1, 4, True, "2", None])
def test_ndim_value_refuses(ndim):
    refused(ValueError, [f"ndim must be 2 (images) or 3 (volumes), got {ndim!r}"], ndim_value, ndim)


# ---- masks -----------------------------------------------------------------------

@pytest.mark.parametrize("dtype", ["bool", "uint8", "uint16", "uint64", "int8", "int32", ">i2", ">u4"])
def test_mask_type_takes_booleans_and_integers(dtype):
    assert mask_type(dtype) == np.dtype(dtype)


@pytest.mark.parametrize("dtype", ["float32", "float64", "complex64", "U1", "object", "datetime64[s]"])
def test_mask_type_refuses_other_types(dtype):
    refused(TypeError, ["mask must be boolean (or integers, nonzero inside), got"], mask_type, dtype)


INSIDE = np.array([[True, False, True, True, False], [False, False, True, False, True]])


@pytest.mark.parametrize("mask", [
    INSIDE,
    INSIDE.astype(np.uint8) * 255,
    np.where(INSIDE, -1, 0).astype(np.int16),  # nonzero, not only positive
    np.where(INSIDE, 256, 0).astype(">u2"),  # byte-swapped, nonzero only in its high byte
    np.asfortranarray(INSIDE.astype(np.int64)),
    np.repeat(INSIDE, 2, axis=1)[:, ::2],  # strided
    INSIDE.tolist(),
], ids=["bool", "uint8", "int16-negative", "big-endian-256", "fortran-int64", "strided", "list"])
def test_mask_array_is_one_byte_per_pixel_1_inside(mask):
    got = mask_array(mask, (2, 5))
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, INSIDE.astype(np.uint8))


@pytest.mark.parametrize("mask, grid, name, error, fragments", [
    (np.ones((5, 4), bool), (4, 5), "mask", ValueError, ["mask must have the grid's shape (4, 5), got (5, 4)"]),
    (np.ones((4, 5, 3), bool), (4, 5), "mask", ValueError, ["got (4, 5, 3)"]),
    (np.ones(20, bool), (4, 5), "--mask m.png", ValueError,
     ["--mask m.png must have the grid's shape (4, 5), got (20,)"]),
    (True, (4, 5), "mask", ValueError, ["got ()"]),
    (np.ones((4, 5)), (4, 5), "mask", TypeError, ["mask must be boolean", "got float64"]),
], ids=["transposed", "with-channels", "flat-option", "scalar", "float"])
def test_mask_array_refuses(mask, grid, name, error, fragments):
    refused(error, fragments, mask_array, mask, grid, name)


# ---- stacks ----------------------------------------------------------------------

@pytest.mark.parametrize("axis, shape, ndim, expected", [
    (None, (4, 5), 2, None), (None, (2, 3, 4, 5), 2, None), (None, (4, 5, 6), 3, None),
    (0, (3, 4, 5), 2, 0),  # one image and its channels: no leading axis
    (-1, (6, 4, 5, 3), 2, 3), (1, (6, 3, 4, 5), 2, 1), (-3, (6, 3, 4, 5), 2, 1),
    (-4, (2, 6, 3, 4, 5), 3, 1), (np.int64(4), (2, 6, 4, 5, 3), 3, 4),
], ids=["None-image", "None-stack", "None-volume", "no-lead", "last", "first-of-image", "-3", "-4-volumes",
        "int64"])
def test_stack_channel_axis_is_one_of_the_last_ndim_plus_1_axes(axis, shape, ndim, expected):
    got = stack_channel_axis(axis, shape, ndim, "label_stack()")
    assert got == expected and (got is None or type(got) is int)


@pytest.mark.parametrize("axis, shape, ndim, error, fragments", [
    (None, (4, 5), 3, ValueError,
     ["label_stack(): the last 3 axes of the stack are one volume, but it has rank 2 (shape (4, 5))"]),
    (None, (5,), 2, ValueError, ["the last 2 axes of the stack are one image, but it has rank 1"]),
    (0, (4, 5), 2, ValueError,
     ["label_stack(): with channel_axis, the last 3 axes of the stack are one image and its channels, "
      "but it has rank 2 (shape (4, 5))"]),
    (-1, (3, 4, 5), 3, ValueError, ["the last 4 axes of the stack are one volume and its channels", "rank 3"]),
    (0, (6, 3, 4, 5), 2, ValueError,
     ["channel_axis must be one of the last 3 axes of the stack (one image and its channels), got axis 0 of "
      "shape (6, 3, 4, 5); move the channels there first (moveaxis)"]),
    (-4, (6, 3, 4, 5), 2, ValueError, ["got axis 0 of shape (6, 3, 4, 5)"]),
    (4, (6, 3, 4, 5), 2, ValueError, ["channel_axis must be an axis of the stack, -4..3 for its rank 4, got 4"]),
    (-5, (6, 3, 4, 5), 2, ValueError, ["-4..3 for its rank 4, got -5"]),
    (1, (6, 0, 4, 5), 2, ValueError, ["holds no channel"]),
    (True, (6, 3, 4, 5), 2, TypeError, ["channel_axis must be a whole number, got bool"]),
    (1.0, (6, 3, 4, 5), 2, TypeError, ["got float"]),
], ids=["volume-of-rank-2", "image-of-rank-1", "no-room-for-channels", "no-room-volume", "leading-axis",
        "leading-negative", "beyond", "before", "no-channel", "bool", "float"])
def test_stack_channel_axis_refuses(axis, shape, ndim, error, fragments):
    refused(error, fragments, stack_channel_axis, axis, shape, ndim, "label_stack()")


@pytest.mark.parametrize("shape, dtype, per_image", [
    ((4, 5), bool, False), ([4, 5], np.uint8, False), ((2, 3, 4, 5), ">i2", True),
], ids=["one-for-all", "shape-as-list", "one-per-image"])
def test_stack_mask_is_one_for_every_image_or_one_per_image(shape, dtype, per_image):
    assert stack_mask(shape, dtype, (4, 5), (2, 3), "regions_stack()") is per_image


@pytest.mark.parametrize("shape, dtype, error, fragments", [
    ((5, 4), bool, ValueError,
     ["regions_stack(): mask must have the grid's shape (4, 5) (one mask for every image) or the stack's shape "
      "without its channel axis (2, 3, 4, 5) (one mask per image), got (5, 4)"]),
    ((3, 4, 5), bool, ValueError, ["got (3, 4, 5)"]),  # only some of the leading axes
    ((2, 3, 4, 5, 3), bool, ValueError, ["got (2, 3, 4, 5, 3)"]),  # with the channel axis
    ((4, 5), np.float32, TypeError, ["mask must be boolean", "float32"]),
], ids=["transposed", "part-of-the-lead", "with-channels", "float"])
def test_stack_mask_refuses(shape, dtype, error, fragments):
    refused(error, fragments, stack_mask, shape, dtype, (4, 5), (2, 3), "regions_stack()")


# ---- pixel types -----------------------------------------------------------------

@pytest.mark.parametrize("dtype", SIX + [">u2", ">u4", ">i2", ">i4", "<u2", "=i1", "|u1"])
def test_integer_dtype_takes_the_six_types_in_either_byte_order(dtype):
    got = integer_dtype(dtype, "regions()")
    assert got.isnative and got == np.dtype(dtype).newbyteorder("=")
    assert got.name in SIX


@pytest.mark.parametrize("dtype, fragments", [
    ("float32", ["regions() takes uint8, uint16 or uint32 pixels, or int8, int16 or int32, got float32; ",
                 "regions(velk_srm_tools.to_levels(image, bits=12), bits=12)"]),
    ("int64", ["got int64; regions(image.astype(np.int32)) keeps the values if they fit in 32 bits"]),
    (">i8", ["got int64;"]),  # named as its native type
    ("uint64", ["got uint64;"]),
    ("bool", ["got bool; a mask has two levels: regions(image.astype(np.uint8), bits=1)"]),
    ("complex64", ["got complex64; convert explicitly first"]),
], ids=["float32", "int64", "big-endian-int64", "uint64", "bool", "complex"])
def test_integer_dtype_refuses_other_types_saying_what_to_do(dtype, fragments):
    refused(TypeError, fragments, integer_dtype, dtype, "regions()")


def test_integer_dtype_hint_as_the_caller_words_it():
    message = refused(TypeError, ["velk-srm takes uint8"], integer_dtype, "float32", "velk-srm", hint="add --cast")
    assert message.endswith("got float32; add --cast")
    # An option's caller gets no line of code to run.
    assert "to_levels(image, bits=b), and pass bits=b" in refused(TypeError, [], integer_dtype, "float32", "velk-srm")


# ---- levels: what the segmenters take, and the way back -------------------------

def as_levels(x, bits, caller, *, mask=None, channel_axis=None, name="bits"):
    """An image's levels as the engine finds them: its arguments checked,
    its value range read in the native pass, then levels_for. `pixels` is
    what the run's snapshot holds: each value minus the offset, wrapping as
    the unsigned type does, and 0 outside the mask."""
    run = _engine.settings(x.shape, x.dtype, 32.0, bits=bits, channel_axis=channel_axis, caller=caller,
                           bits_name=name)
    array = _engine.prepared(run, x)
    channels = 0 if run.channel_axis is None else x.shape[run.channel_axis]
    inside = None if mask is None else mask_array(mask, grid_of(x.shape, run.channel_axis))
    got = _engine.image_levels(run, array, channels, inside)
    unsigned = np.dtype(f"u{x.dtype.itemsize}")
    pixels = (native(x).astype(np.int64) - got.offset).astype(unsigned)
    if inside is not None:
        where = inside.view(bool) if channel_axis is None else np.expand_dims(inside.view(bool), channel_axis)
        pixels = np.where(where, pixels, 0).astype(unsigned)
    return Snapshot(got, pixels)


class Snapshot:
    """Levels, with the pixels the run would take."""

    def __init__(self, levels, pixels):
        self.levels_of, self.pixels = levels, pixels

    def __getattr__(self, name):
        return getattr(self.levels_of, name)


def levels_case(dtype, values, bits, offset, levels, *, id):
    return pytest.param(np.array(values, dtype=dtype).reshape(1, -1), bits, offset, levels, id=id)


# (image, bits, offset, number of levels); image = pixels + offset
AS_LEVELS = [
    # unsigned: as they are
    levels_case("uint8", [0, 7, 255], None, 0, 256, id="uint8"),
    levels_case("uint16", [0, 4095], 12, 0, 4096, id="uint16-bits-12"),
    levels_case("uint32", [0, 2**32 - 1], None, 0, 2**32, id="uint32"),
    levels_case("uint16", [0, 65535], 16, 0, 65536, id="uint16-bits-16"),
    # signed without bits: plus 2**(width - 1), the levels of the width
    levels_case("int8", [-128, -1, 0, 127], None, -128, 256, id="int8"),
    levels_case("int16", [-32768, 0, 32767], None, -32768, 65536, id="int16"),
    levels_case("int32", [-(2**31), -1, 2**31 - 1], None, -(2**31), 2**32, id="int32"),
    # signed with bits=b: b-bit data, offset -2**(b - 1); b the width is the same as None
    levels_case("int16", [-2048, 0, 2047], 12, -2048, 4096, id="int16-bits-12"),
    levels_case("int32", [-(2**19), 5, 2**19 - 1], 20, -(2**19), 2**20, id="int32-bits-20"),
    levels_case("int8", [-1, 0], 1, -1, 2, id="int8-bits-1"),
    levels_case("int16", [-32768, 32767], 16, -32768, 65536, id="int16-bits-16"),
    # bits="auto": offset the smallest value, the bits of the span (at least 1)
    levels_case("int16", [128, 2191, 1000], "auto", 128, 4096, id="int16-auto"),
    levels_case("int16", [-1000, 1400], "auto", -1000, 4096, id="int16-auto-negative"),
    levels_case("uint32", [795000, 1254000], "auto", 795000, 2**19, id="uint32-auto-offset"),
    levels_case("uint8", [200, 230], "auto", 200, 32, id="uint8-auto"),
    levels_case("int16", [-7, -7], "auto", -7, 2, id="int16-auto-flat"),
    levels_case("int8", [-128, 127], "auto", -128, 256, id="int8-auto-full"),
    levels_case("int32", [-(2**31), 2**31 - 1], "auto", -(2**31), 2**32, id="int32-auto-full"),
    levels_case("uint32", [0, 2**32 - 1], "auto", 0, 2**32, id="uint32-auto-full"),
]


@pytest.mark.parametrize("image", ["native", "byte-swapped"])
@pytest.mark.parametrize("x, bits, offset, levels", AS_LEVELS)
def test_as_levels_values_offset_and_levels(x, bits, offset, levels, image):
    given = x if image == "native" else x.astype(x.dtype.newbyteorder("S"))
    got = as_levels(given, bits, "regions()")

    assert got.offset == offset and got.levels == levels
    assert int(got.pixels.max()) < levels
    # The way back: the run's values (of the pixels' type) and its float means.
    back = got.back(got.pixels.copy())
    assert back.dtype == x.dtype.newbyteorder("=") and np.array_equal(back, x)
    assert np.array_equal(got.back_image(got.pixels.copy()), x)
    means = got.back_means(got.pixels.astype(np.float64) + 0.25)
    np.testing.assert_array_equal(means, x.astype(np.float64) + 0.25)


@pytest.mark.parametrize("x, bits", [
    (np.zeros((0, 4), np.int16), "auto"), (np.zeros((3, 0), np.uint8), 3), (np.zeros((0, 0, 2), np.int8), None),
], ids=["auto", "bits", "signed"])
def test_as_levels_of_no_pixel(x, bits):
    got = as_levels(x, bits, "regions()")
    assert got.pixels.shape == x.shape and got.back(got.pixels.copy()).shape == x.shape


def test_a_run_with_an_offset_leaves_the_image_alone():
    # the offset is applied to the run's own copy, not to the caller's array
    x = np.array([[-5, 3], [9, -1]], np.int16)
    kept = x.copy()
    regions(x, bits="auto")
    np.testing.assert_array_equal(x, kept)


@pytest.mark.parametrize("mask_type", [bool, np.uint8])
@pytest.mark.parametrize("dtype", ["int16", "uint32", ">i4"])
def test_as_levels_auto_with_a_mask_measures_inside_and_zeroes_outside(dtype, mask_type):
    info = np.iinfo(np.dtype(dtype))
    inside = np.array([[True, True, False], [False, True, True]])
    low = -300 if info.min < 0 else 40000
    x = np.array([[low, low + 100, info.min], [info.max, low + 1000, low + 2]], dtype=dtype)
    got = as_levels(x, "auto", "regions()", mask=inside.astype(mask_type))

    # The type's extremes outside set neither the offset nor the levels.
    assert got.offset == low and got.levels == 1024
    image = got.back_image(got.pixels.copy())
    assert image.dtype == np.dtype(dtype).newbyteorder("=")
    np.testing.assert_array_equal(image, np.where(inside, x, 0))  # still 0 outside the mask


def test_as_levels_auto_with_a_mask_and_channels_takes_one_offset_for_all_channels():
    inside = np.array([[True, True, True], [True, True, False]])
    x = np.zeros((2, 2, 3), np.int16)  # channels first
    x[0] = [[100, 105, 110], [102, 101, -30000]]
    x[1] = [[500, 520, 510], [501, 519, 32000]]
    got = as_levels(x, "auto", "regions()", mask=inside, channel_axis=0)

    # One offset over both channels: the smallest inside, 100; the span 420 takes 9 bits.
    assert got.offset == 100 and got.levels == 512
    np.testing.assert_array_equal(got.back_image(got.pixels.copy()), np.where(inside, x, 0))
    np.testing.assert_array_equal(got.back_means(np.array([0.5, 420.0])), [100.5, 520.0])


@pytest.mark.parametrize("bits", [None, 12, "auto"])
@pytest.mark.parametrize("dtype", ["int16", "uint16"])
def test_back_image_is_0_outside_the_mask_whatever_the_offset(dtype, bits):
    inside = np.array([[True, False, True], [False, True, True]])
    x = np.array([[5, 2000, 17], [2047, 9, 6]], dtype)
    got = as_levels(x, bits, "regions()", mask=inside)
    means = np.where(inside, got.pixels, 0).astype(got.pixels.dtype)  # the run's: 0 outside
    np.testing.assert_array_equal(got.back_image(means), np.where(inside, x, 0))


def test_as_levels_auto_of_an_empty_mask():
    x = np.array([[-5, 9], [3, 7]], np.int16)
    got = as_levels(x, "auto", "regions()", mask=np.zeros((2, 2), bool))
    assert not got.pixels.any() and not got.back_image(got.pixels.copy()).any()


@pytest.mark.parametrize("x, bits, name, fragments", [
    (np.array([[-2049, 0]], np.int16), 12, "bits",
     ["bits=12 takes int16 values -2048..2047, but the pixel values span -2049..0; bits=\"auto\" measures them "
      "against their own span (bits=13 would hold them)"]),
    (np.array([[0, 2048]], np.int16), 12, "bits", ["span 0..2048", "bits=13"]),
    (np.array([[-129, 128]], np.int32), 8, "--bits",
     ["--bits 8 takes int32 values -128..127", "span -129..128", "; --bits auto measures them against their own span",
      "(--bits 9 would hold them)"]),
    (np.array([[0, 4096]], np.uint16), 12, "bits", ["bits=12 takes values up to 4095", "4096", "bits=13"]),
    (np.array([[0, 1]], np.uint8), "Auto", "bits", ['bits must be a whole number or bits="auto"']),
    (np.array([[0, 1]], np.int8), 9, "bits", ["1..8 for int8"]),
], ids=["int16-below", "int16-above", "int32-both-option", "uint16-above", "Auto", "bits-9-int8"])
def test_as_levels_refuses_bits_the_values_do_not_fit(x, bits, name, fragments):
    refused(ValueError, fragments, as_levels, x, bits, "regions()", name=name)


@pytest.mark.parametrize("dtype", ["float32", "int64", "bool"])
def test_as_levels_refuses_other_pixel_types(dtype):
    refused(TypeError, ["regions() takes uint8", f"got {dtype}"], as_levels, np.zeros((2, 2), dtype), None,
            "regions()")
