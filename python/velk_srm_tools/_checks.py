"""What a valid call is: Q, bits, min_size, the pixel type and byte order, a
mask against its image, channel_axis and the rank of the grid; how signed
and offset integers become what the segmenters take (`levels_for`), and when
an array shaped like colour read as a volume deserves a warning.

Every front end (the functions, the stacks, the command line on files and on
OME-Zarr, the napari widget) checks its arguments here, so that a value
means the same and is refused in the same words everywhere. Each check names
its caller: a function as "regions()", an option as "--bits".
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable
from dataclasses import dataclass
from enum import Enum
from typing import Any, Literal

import numpy as np

__all__ = [
    "PIXEL_TYPES", "DEFAULT_Q", "CAST_HINT", "q_value", "setting", "bits_value", "bits_fit", "min_size_value",
    "native", "channel_axis_value", "grid_of", "grid_rank", "mask_array", "mask_type", "ndim_value",
    "stack_channel_axis", "stack_mask",
    "AUTO", "INTEGER_TYPES", "bits_setting", "auto_setting", "unsigned_type", "integer_dtype", "convert_hint", "bits_span",
    "signed_bits", "Levels", "levels_for", "NOT_GIVEN", "NotGiven", "ChannelAxisWarning", "channel_axis_default",
]

DEFAULT_Q = 32.0

#: The `bits` that measures differences against the values' own span.
AUTO: Literal["auto"] = "auto"

#: The pixel types the segmenters take, in order of width.
PIXEL_TYPES: tuple[np.dtype[Any], ...] = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))

# What the Python functions say to do with other pixel types.
CAST_HINT = "convert explicitly first (nothing is cast here)"

KIND_NAMES = {"f": "floating-point", "i": "signed integer", "b": "boolean", "c": "complex", "u": "unsigned integer"}


def _whole(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__}")
    return int(value)


def q_value(Q: Any) -> float:
    """Q as a float; the one place that says which values Q may take.

    Parameters
    ----------
    Q : numbers.Real
        A positive finite number (not a bool).

    Returns
    -------
    float
        `Q` as a float.

    Raises
    ------
    TypeError
        When `Q` is not a real number.
    ValueError
        When it is not positive and finite.
    """
    if isinstance(Q, bool) or not isinstance(Q, numbers.Real):
        raise TypeError(f"Q must be a number, got {type(Q).__name__}")
    q = float(Q)
    if not (math.isfinite(q) and q > 0):
        raise ValueError(f"Q must be a positive finite number, got {Q!r}")
    return q


def min_size_value(min_size: Any) -> int:
    """`min_size` as an int.

    Parameters
    ----------
    min_size : numbers.Integral
        A whole number of 1 or more (not a bool).

    Returns
    -------
    int
        `min_size` as an int.

    Raises
    ------
    TypeError
        When it is not a whole number.
    ValueError
        When it is below 1.
    """
    size = _whole(min_size, "min_size")
    if size < 1:
        raise ValueError(f"min_size must be 1 or more, got {min_size}")
    return size


def setting(name: str, value: Any) -> str:
    """A setting as the caller writes it.

    Parameters
    ----------
    name : str
        The setting's name: "bits" for an argument, "--bits" for a
        command-line option (a name that starts with "-").
    value : object
        Its value.

    Returns
    -------
    str
        ``bits=12`` for an argument, ``--bits 12`` for an option.
    """
    return f"{name} {value}" if name.startswith("-") else f"{name}={value}"


def bits_value(bits: Any, dtype: Any, name: str = "bits") -> int | None:
    """`bits` checked against the pixel type's width.

    Parameters
    ----------
    bits : int or None
        A whole number of bits; None for the full width.
    dtype : dtype-like
        The pixel type.
    name : str
        How refusals spell the setting.

    Returns
    -------
    int or None
        `bits` as an int, or None.

    Raises
    ------
    TypeError
        When `bits` is not a whole number.
    ValueError
        When it is outside 1..the type's bits.
    """
    if bits is None:
        return None
    b = _whole(bits, name)
    type_bits = np.dtype(dtype).itemsize * 8
    if not 1 <= b <= type_bits:
        raise ValueError(f"{name} must be 1..{type_bits} for {np.dtype(dtype)} pixels, got {bits}")
    return b


def bits_setting(bits: Any, dtype: Any, name: str = "bits") -> int | Literal["auto"] | None:
    """`bits` as `bits_value` checks it, or "auto".

    Parameters
    ----------
    bits : int or "auto" or None
        A whole number of bits, "auto" (the values' own span, see
        `levels_for`), or None for the full width.
    dtype : dtype-like
        The pixel type.
    name : str
        How refusals spell the setting.

    Returns
    -------
    int or "auto" or None
        The setting, checked.

    Raises
    ------
    TypeError
        When `bits` is neither a whole number nor a string.
    ValueError
        For a string other than "auto", or bits outside 1..the type's bits.
    """
    if isinstance(bits, str):
        if bits == AUTO:
            return AUTO
        raise ValueError(f"{name} must be a whole number or {auto_setting(name)}, got {bits!r}")
    return bits_value(bits, dtype, name)


def bits_fit(bits: int | None, top: int, name: str = "bits") -> None:
    """Refuse data whose largest value needs more than `bits` bits.

    Parameters
    ----------
    bits : int or None
        The data's significant bits; None takes any value.
    top : int
        The largest value of the data.
    name : str
        How the refusal spells the setting.

    Raises
    ------
    ValueError
        When `top` is ``2**bits`` or more; the message names the setting
        that would hold it.
    """
    if bits is not None and top >> bits:
        raise ValueError(
            f"{setting(name, bits)} takes values up to {2**bits - 1}, but the largest pixel value is {top}; "
            f"{auto_setting(name)} measures the values against their own span "
            f"({setting(name, top.bit_length())} would hold them)"
        )


def describe_dtype(dtype: Any) -> str:
    """Pixels of a type as a refusal describes them.

    Parameters
    ----------
    dtype : dtype-like
        The pixels' type.

    Returns
    -------
    str
        Their kind and type: ``"floating-point pixels (float32)"``.
    """
    dtype = np.dtype(dtype)
    return f"{KIND_NAMES.get(dtype.kind, 'unsupported')} pixels ({dtype})"


def native(array: np.ndarray) -> np.ndarray:
    """The array in native byte order.

    Parameters
    ----------
    array : numpy.ndarray
        Any array.

    Returns
    -------
    numpy.ndarray
        `array` itself when its byte order is native, else a copy in it.
    """
    if array.dtype.isnative:
        return array
    return array.astype(array.dtype.newbyteorder("="))


def ndim_value(ndim: Any) -> int:
    """The rank of one image of a stack: 2 (images) or 3 (volumes).

    Parameters
    ----------
    ndim : int
        2 or 3 (not a bool).

    Returns
    -------
    int
        `ndim` as an int.

    Raises
    ------
    ValueError
        For anything else.
    """
    if isinstance(ndim, bool) or ndim not in (2, 3):
        raise ValueError(f"ndim must be 2 (images) or 3 (volumes), got {ndim!r}")
    return int(ndim)


def channel_axis_value(
    channel_axis: Any, shape: tuple[int, ...], caller: str, name: str = "channel_axis"
) -> int | None:
    """`channel_axis` as an axis number from 0, for an array whose grid is 2-D or 3-D.

    Parameters
    ----------
    channel_axis : int or None
        The axis, from 0 or from the end when negative; None for no
        channels.
    shape : tuple of int
        The array's shape, its channel axis included.
    caller : str
        How refusals name the call.
    name : str
        How refusals spell the argument.

    Returns
    -------
    int or None
        The axis from 0; None stays None.

    Raises
    ------
    TypeError
        When `channel_axis` is not a whole number.
    ValueError
        For an array of a rank other than 3 or 4, an axis that is not one of
        it, and an axis of length 0.
    """
    if channel_axis is None:
        return None
    axis = _whole(channel_axis, name)
    rank = len(shape)
    if rank not in (3, 4):
        raise ValueError(
            f"{caller} with {name} takes a 2-D image or a 3-D volume with a channel axis, "
            f"rank 3 or 4, got an array of rank {rank} (shape {tuple(shape)})"
        )
    if not -rank <= axis < rank:
        raise ValueError(
            f"{name} must be an axis of the image, {-rank}..{rank - 1} for its rank {rank}, got {axis}"
        )
    axis %= rank
    if shape[axis] < 1:
        raise ValueError(f"the channel axis holds no channel (shape {tuple(shape)})")
    return axis


def grid_of(shape: tuple[int, ...], channel_axis: int | None) -> tuple[int, ...]:
    """The shape without its channel axis.

    Parameters
    ----------
    shape : tuple of int
        An image's shape.
    channel_axis : int or None
        Its channel axis, from 0, or None.

    Returns
    -------
    tuple of int
        The grid's shape.
    """
    return tuple(n for k, n in enumerate(shape) if k != channel_axis)


def grid_rank(shape: tuple[int, ...], caller: str) -> None:
    """Refuse an array without a channel axis that is neither 2-D nor 3-D.

    Parameters
    ----------
    shape : tuple of int
        The array's shape.
    caller : str
        How the refusal names the call: "regions()" or an option's user.

    Raises
    ------
    ValueError
        For a rank other than 2 or 3; for rank 4 it says how to pass a
        channel axis.
    """
    if len(shape) not in (2, 3):
        how = f"{caller[:-2]}(..., channel_axis=...)" if caller.endswith("()") else "--channel-axis K"
        hint = f"; for colour or several channels: {how}" if len(shape) == 4 else ""
        raise ValueError(
            f"{caller} takes a 2-D image or a 3-D volume, got a {len(shape)}-D array "
            f"(rank {len(shape)}, shape {tuple(shape)}){hint}"
        )


def mask_array(mask: Any, grid: tuple[int, ...], name: str = "mask") -> np.ndarray:
    """The mask as one byte per pixel of the grid, nonzero inside.

    Parameters
    ----------
    mask : array_like
        Booleans, or integers nonzero inside, of the grid's shape.
    grid : tuple of int
        The grid's shape.
    name : str
        How the refusal names the mask.

    Returns
    -------
    numpy.ndarray
        C-contiguous uint8, 1 inside and 0 outside (a view of a boolean
        mask that is so already).

    Raises
    ------
    ValueError
        For a mask of another shape than the grid's.
    TypeError
        For a mask neither boolean nor of integers.
    """
    array = np.asarray(mask)
    if array.shape != tuple(grid):
        raise ValueError(f"{name} must have the grid's shape {tuple(grid)}, got {array.shape}")
    if mask_type(array.dtype) != np.bool_:
        array = array != 0
    return np.ascontiguousarray(array).view(np.uint8)


def mask_type(dtype: Any) -> np.dtype[Any]:
    """Refuse a mask that is neither boolean nor integers (nonzero inside).

    It looks at the type alone, so that a lazy mask is checked without
    reading it.

    Parameters
    ----------
    dtype : dtype-like
        The mask's type.

    Returns
    -------
    numpy.dtype
        The type, as a dtype.

    Raises
    ------
    TypeError
        For any other type.
    """
    dtype = np.dtype(dtype)
    if dtype != np.bool_ and dtype.kind not in "ui":
        raise TypeError(f"mask must be boolean (or integers, nonzero inside), got {dtype}")
    return dtype


def stack_channel_axis(channel_axis: Any, shape: tuple[int, ...], ndim: int, caller: str) -> int | None:
    """The channel axis of a stack of images, as an axis number of the stack from 0.

    The last `ndim` axes of a stack are one image; with channels its last
    ndim + 1 axes are one image and its channels, and the channel axis is
    one of them, so that what precedes them only indexes the images.

    Parameters
    ----------
    channel_axis : int or None
        The axis of the stack, from 0 or from the end when negative; None
        for no channels.
    shape : tuple of int
        The stack's shape.
    ndim : int
        The rank of one image, 2 or 3, checked (`ndim_value`).
    caller : str
        How refusals name the call.

    Returns
    -------
    int or None
        The axis from 0, or None.

    Raises
    ------
    TypeError
        When `channel_axis` is not a whole number.
    ValueError
        For a stack of too low a rank, an axis that is not one of it or is
        not among its last ndim + 1 axes, and an axis of length 0.
    """
    what = "image" if ndim == 2 else "volume"
    rank = len(shape)
    if channel_axis is None:
        if rank < ndim:
            raise ValueError(
                f"{caller}: the last {ndim} axes of the stack are one {what}, "
                f"but it has rank {rank} (shape {tuple(shape)})"
            )
        return None
    axis = _whole(channel_axis, "channel_axis")
    width = ndim + 1
    if rank < width:
        raise ValueError(
            f"{caller}: with channel_axis, the last {width} axes of the stack are one {what} and its "
            f"channels, but it has rank {rank} (shape {tuple(shape)})"
        )
    if not -rank <= axis < rank:
        raise ValueError(
            f"channel_axis must be an axis of the stack, {-rank}..{rank - 1} for its rank {rank}, got {axis}"
        )
    axis %= rank
    lead = rank - width
    if axis < lead:
        raise ValueError(
            f"channel_axis must be one of the last {width} axes of the stack (one {what} and its channels), "
            f"got axis {axis} of shape {tuple(shape)}; move the channels there first (moveaxis)"
        )
    channel_axis_value(axis - lead, tuple(shape[lead:]), caller)  # an axis of no channel
    return axis


def stack_mask(shape: tuple[int, ...], dtype: Any, grid: tuple[int, ...], leading: tuple[int, ...],
               caller: str) -> bool:
    """Check the mask of a stack from its shape and type alone: a lazy mask is not read.

    Parameters
    ----------
    shape : tuple of int
        The mask's shape.
    dtype : dtype-like
        The mask's type.
    grid : tuple of int
        The shape of one image's grid.
    leading : tuple of int
        The shape of the stack's leading axes.
    caller : str
        How the refusal names the call.

    Returns
    -------
    bool
        True for one mask per image (the stack's shape without its channel
        axis), False for one mask of the grid's shape for every image.

    Raises
    ------
    ValueError
        For a mask of any other shape.
    TypeError
        For a mask neither boolean nor of integers.
    """
    shape, every = tuple(shape), (*leading, *grid)
    if shape not in (tuple(grid), every):
        raise ValueError(
            f"{caller}: mask must have the grid's shape {tuple(grid)} (one mask for every image) or the "
            f"stack's shape without its channel axis {every} (one mask per image), got {shape}"
        )
    mask_type(dtype)
    return shape != tuple(grid)


# ---- integers of either sign, as the segmenters take them ----------------------

#: What `regions()` and `segment()` take: the segmenters' types, and signed
#: integers of the same widths, which `levels_for` shifts onto them.
INTEGER_TYPES: tuple[np.dtype[Any], ...] = (*PIXEL_TYPES, np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.int32))


def auto_setting(name: str = "bits") -> str:
    """bits="auto" as the caller writes it.

    Parameters
    ----------
    name : str
        How the caller spells `bits`; a name that starts with "-" is an
        option.

    Returns
    -------
    str
        ``bits="auto"`` for an argument, ``--bits auto`` for an option.
    """
    return f"{name} auto" if name.startswith("-") else f'{name}="{AUTO}"'


def unsigned_type(dtype: Any) -> np.dtype[Any]:
    """The segmenters' type of the width of a pixel type.

    Parameters
    ----------
    dtype : dtype-like
        A pixel type of 1, 2 or 4 bytes.

    Returns
    -------
    numpy.dtype
        uint8, uint16 or uint32.
    """
    return np.dtype(f"u{np.dtype(dtype).itemsize}")


def convert_hint(dtype: Any, caller: str) -> str:
    """What to do with pixels of a type that the caller does not take.

    Parameters
    ----------
    dtype : dtype-like
        The pixels' type.
    caller : str
        The call ("regions()") or the command that refuses them.

    Returns
    -------
    str
        A clause for the refusal; for a function, the line of code that
        converts the pixels.
    """
    dtype = np.dtype(dtype)
    if not caller.endswith("()"):
        return "map the values onto integer levels first with velk_srm_tools.to_levels(image, bits=b), and pass bits=b"
    call = caller[:-2]
    levels = f"{call}(velk_srm_tools.to_levels(image, bits=12), bits=12)"
    if dtype.kind == "b":
        return f"a mask has two levels: {call}(image.astype(np.uint8), bits=1)"
    if dtype.kind in "ui":
        return (f"{call}(image.astype(np.int32)) keeps the values if they fit in 32 bits; "
                f"otherwise map them onto levels: {levels}")
    if dtype.kind == "f":
        return f"map the values onto integer levels first (nothing is cast here): {levels}"
    return CAST_HINT


def integer_dtype(dtype: Any, caller: str, hint: str | None = None) -> np.dtype[Any]:
    """The native-order type of `INTEGER_TYPES` for a pixel type.

    Parameters
    ----------
    dtype : dtype-like
        The pixels' type; a byte-swapped type holds the same values.
    caller : str
        How the refusal names the call.
    hint : str or None
        What the refusal says to do; None: `convert_hint`'s advice.

    Returns
    -------
    numpy.dtype
        One of `INTEGER_TYPES`.

    Raises
    ------
    TypeError
        For any other type, saying what to do.
    """
    dtype = np.dtype(dtype)
    if dtype.kind in "ui" and not dtype.isnative:
        dtype = dtype.newbyteorder("=")
    if dtype not in INTEGER_TYPES:
        raise TypeError(
            f"{caller} takes uint8, uint16 or uint32 pixels, or int8, int16 or int32, got {dtype}; "
            f"{convert_hint(dtype, caller) if hint is None else hint}"
        )
    return dtype


def bits_span(dtype: Any, bits: int) -> tuple[int, int]:
    """The values ``bits=b`` admits.

    Parameters
    ----------
    dtype : dtype-like
        The pixel type.
    bits : int
        The data's significant bits.

    Returns
    -------
    tuple of int
        (lowest, highest): ``0..2**b - 1`` for unsigned pixels;
        ``-2**(b-1)..2**(b-1) - 1`` for signed ones (b-bit data in a wider
        type).
    """
    if np.dtype(dtype).kind == "i":
        return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    return 0, 2**bits - 1


def signed_bits(low: int, high: int) -> int:
    """The fewest bits of two's complement that hold low..high.

    Parameters
    ----------
    low, high : int
        The smallest and largest value.

    Returns
    -------
    int
        The number of bits, sign included.
    """
    return 1 + max(high.bit_length() if high > 0 else 0, (-low - 1).bit_length() if low < 0 else 0)


@dataclass(frozen=True)
class Levels:
    """How an integer image reaches the segmenters, and its results come back.

    A value of the image minus `offset` (wrapping as two's complement does)
    is a value of the run, unsigned and of the image's width, below
    `levels`. `bits` None stands for the type's full width. The run's
    results go back to the image's type and values through `back`,
    `back_image` and `back_means`.

    Attributes
    ----------
    bits : int or None
        The bits the merge test measures against; None: the type's width.
    offset : int
        What was subtracted from every value.
    dtype : numpy.dtype
        The image's pixel type, native byte order.
    inside : numpy.ndarray or None
        The mask (one byte per pixel), if one was given.
    channel_axis : int or None
        The image's channel axis, from 0.
    """

    bits: int | None
    offset: int
    dtype: np.dtype[Any]
    inside: np.ndarray | None = None
    channel_axis: int | None = None

    @property
    def levels(self) -> int:
        """The number of levels the merge test measures differences against."""
        return 2 ** (self.dtype.itemsize * 8 if self.bits is None else self.bits)

    def back(self, values: np.ndarray) -> np.ndarray:
        """Values of the run in the image's type and values.

        Parameters
        ----------
        values : numpy.ndarray
            Values of the run, of the unsigned type, such as the table's
            intensities; written into.

        Returns
        -------
        numpy.ndarray
            A view of `values` as the image's type.
        """
        if self.offset:
            values += values.dtype.type(self.offset % 2 ** (8 * values.dtype.itemsize))  # wraps, as two's complement
        return values.view(self.dtype)

    def back_image(self, means: np.ndarray) -> np.ndarray:
        """The run's mean image in the image's type and values.

        Parameters
        ----------
        means : numpy.ndarray
            The run's mean image, of the unsigned type, its channels where
            the image has them; written into.

        Returns
        -------
        numpy.ndarray
            A view of `means` as the image's type, still 0 outside the mask.
        """
        shifted = self.back(means)
        if self.offset and self.inside is not None:
            inside = self.inside.view(np.bool_)
            if self.channel_axis is not None:
                inside = np.expand_dims(inside, self.channel_axis)
            np.copyto(shifted, 0, where=~inside)
        return shifted

    def back_means(self, means: np.ndarray) -> np.ndarray:
        """The run's float means in the image's values.

        Parameters
        ----------
        means : numpy.ndarray
            The run's float64 means; written into.

        Returns
        -------
        numpy.ndarray
            `means`: the run's mean plus the offset, in float64.
        """
        if self.offset:
            means += float(self.offset)
        return means


def levels_for(dtype: Any, bits: Any, span: tuple[int, int] | None, name: str = "bits",
               inside: np.ndarray | None = None, channel_axis: int | None = None) -> Levels:
    """The levels and the offset the segmenters take, from a `bits` setting and an image's values.

    This is the one way: every front end comes here, so that a setting
    means the same everywhere. Since the partition and the means
    depend only on the differences between pixels and on the number of
    levels, a shift changes nothing but the values, which go back through
    the result's methods.

    - `bits` None: unsigned pixels as they are, with the levels of their
      width; signed pixels plus 2**(width - 1) (int16's -32768..32767 as
      0..65535), offset -2**(width - 1).
    - `bits=b`: unsigned values must be below 2**b; signed values must lie in
      -2**(b - 1)..2**(b - 1) - 1 (b-bit data in a wider type), offset
      -2**(b - 1). With b the type's width, the same as None.
    - `bits="auto"`: offset the smallest value, and b the fewest bits that
      hold the largest minus the smallest (at least 1). With a mask, over
      the pixels inside (the run takes those outside as 0). With channels,
      one offset over all of them, so that differences keep their meaning
      across channels, as the one number of levels that measures them all
      assumes.

    Parameters
    ----------
    dtype : dtype-like
        The image's pixel type (one of `INTEGER_TYPES`).
    bits : int or "auto" or None
        The setting, as `bits_setting` checked it.
    span : tuple of int or None
        The smallest and largest value: over the pixels inside the mask for
        "auto", over every pixel for a number of bits, None for no pixel;
        not read for None.
    name : str
        How refusals spell `bits`.
    inside, channel_axis
        The mask and the channel axis, for `Levels.back_image`.

    Returns
    -------
    Levels
        The image's offset and levels.

    Raises
    ------
    ValueError
        For values beyond `bits=b`.
    """
    dtype = np.dtype(dtype)
    width = dtype.itemsize * 8
    signed = dtype.kind == "i"
    low, high = span if span is not None else (0, 0)
    run_bits: int | None
    if bits == AUTO:
        offset, run_bits = low, max(1, (high - low).bit_length())
    elif bits is None:
        offset, run_bits = (-(2 ** (width - 1)) if signed else 0), None
    elif signed:
        offset, top = bits_span(dtype, bits)
        if low < offset or high > top:
            raise ValueError(
                f"{setting(name, bits)} takes {dtype} values {offset}..{top}, but the pixel values span {low}..{high}; "
                f"{auto_setting(name)} measures them against their own span "
                f"({setting(name, signed_bits(low, high))} would hold them)"
            )
        run_bits = bits
    else:
        bits_fit(bits, high, name)
        offset, run_bits = 0, bits
    return Levels(run_bits, offset, dtype, inside, channel_axis)


# ---- colour read as a volume --------------------------------------------------


class NotGiven(Enum):
    """The default of an argument for which None means something.

    Attributes
    ----------
    NOT_GIVEN
        The one member.
    """

    NOT_GIVEN = "not given"

    def __repr__(self) -> str:
        return "<not given>"


NOT_GIVEN = NotGiven.NOT_GIVEN


class ChannelAxisWarning(UserWarning):
    """An array shaped like colour was read as a volume because no `channel_axis` was given.

    The array has the shape (H, W, 3) or (H, W, 4). If its last axis holds
    colour, pass ``channel_axis=-1``; ``channel_axis=None`` reads it as a
    volume without warning. A UserWarning.
    """


def channel_axis_default(channel_axis: Any, shape: tuple[int, ...], caller: str
                         ) -> tuple[Any, ChannelAxisWarning | None]:
    """`channel_axis` as given, and the warning due for colour read as a volume.

    The warning is due when an array shaped like colour, (H, W, 3) or
    (H, W, 4), is read as a volume only because no channel_axis was given.
    The caller warns with it, or reports it; a volume of 3 or 4 planes,
    (3, H, W), is none of this.

    Parameters
    ----------
    channel_axis : int or None or NotGiven
        The argument as the caller received it.
    shape : tuple of int
        The image's shape.
    caller : str
        How the warning names the call.

    Returns
    -------
    channel_axis : int or None
        `channel_axis`, None when it was NOT_GIVEN.
    warning : ChannelAxisWarning or None
        The warning due, or None.
    """
    if channel_axis is not NOT_GIVEN:
        return channel_axis, None
    shape = tuple(shape)
    if len(shape) != 3 or shape[-1] not in (3, 4):
        return None, None
    colour = "RGB" if shape[-1] == 3 else "RGBA"
    return None, ChannelAxisWarning(
        f"{caller} reads an array of shape {shape} as a volume of {shape[0]} planes of {shape[1]}x{shape[2]} "
        f"pixels; if its last axis holds colour ({colour}) or other channels, pass channel_axis=-1; "
        f"channel_axis=None reads it as a volume without this warning"
    )


# ---- refusals of arguments and pixel values, for the front ends ------------------
#
# What a refusal says lives here, so that the command line, the functions and
# the napari widget refuse alike; the callers raise or show it.

__all__ += ["type_names", "untaken_pixels", "level_bits", "size_fits", "named_channel_axis", "uncastable_pixels"]


def type_names(types: Iterable[Any]) -> str:
    """Pixel types as a message lists them.

    Parameters
    ----------
    types : iterable of numpy dtype-likes
        The types, in the order to name them (at least one).

    Returns
    -------
    str
        Their names, the last after "or": ``"uint8, uint16 or uint32"``.
    """
    names = [np.dtype(t).name for t in types]
    return names[-1] if len(names) == 1 else f"{', '.join(names[:-1])} or {names[-1]}"


def untaken_pixels(dtype: Any, caller: str, remedy: str) -> str:
    """The refusal of pixels of a type no segmenter takes, after the
    input's name: what the pixels are, what is taken instead
    (`INTEGER_TYPES`), and what to do.

    Parameters
    ----------
    dtype : numpy dtype-like
        The pixels' type, one that `integer_dtype` refuses.
    caller : str
        Who takes the other types: ``"velk-srm"``.
    remedy : str
        What to do, as a clause: ``"add --cast uint8|uint16|uint32 ..."``.

    Returns
    -------
    str
        One line: ``"has floating-point pixels (float32); velk-srm takes
        uint8, uint16 or uint32, int8, int16 or int32: <remedy>"``.
    """
    unsigned = type_names(t for t in INTEGER_TYPES if t.kind == "u")
    signed = type_names(t for t in INTEGER_TYPES if t.kind == "i")
    return f"has {describe_dtype(dtype)}; {caller} takes {unsigned}, {signed}: {remedy}"


def uncastable_pixels(dtype: Any, name: str = "--cast") -> str:
    """The refusal of pixels that cannot be rescaled onto levels (complex,
    strings, objects), after the input's name.

    Parameters
    ----------
    dtype : numpy dtype-like
        The pixels' type.
    name : str
        How the caller spells the conversion.

    Returns
    -------
    str
        One line: ``"has complex pixels (complex64); --cast rescales real
        numbers only"``.
    """
    return f"has {describe_dtype(dtype)}; {name} rescales real numbers only"


def level_bits(bits: Any, name: str = "bits") -> int:
    """The number of bits of the levels that values are mapped onto
    (`to_levels`): the levels ``0..2**bits - 1`` of an unsigned type of up
    to 32 bits.

    Parameters
    ----------
    bits : int
        A whole number from 1 to 32.
    name : str
        How the caller spells the argument in the refusal.

    Returns
    -------
    int
        `bits` as an int.

    Raises
    ------
    TypeError
        When `bits` is not a whole number (a bool or a float is not).
    ValueError
        When it is outside 1..32.
    """
    b = _whole(bits, name)
    if not 1 <= b <= 32:
        raise ValueError(f"{name} must be 1..32, got {bits}")
    return b


def size_fits(shape: tuple[int, ...], max_pixels: int, per_pixel: int = 1, name: str = "--max-pixels") -> None:
    """Refuse an image of more than `max_pixels` values, from its shape
    alone (before it is decoded): each value takes memory, whatever its
    axis.

    Parameters
    ----------
    shape : tuple of int
        The grid's shape.
    max_pixels : int
        The most values taken.
    per_pixel : int
        The channels (or samples) of each pixel.
    name : str
        How the caller spells the limit: ``"--max-pixels"``.

    Raises
    ------
    ValueError
        When the grid's pixels times `per_pixel` exceed `max_pixels`; the
        message starts "has ..." to follow the input's name.
    """
    count = math.prod(int(n) for n in shape) * int(per_pixel)
    if count > max_pixels:
        size = " x ".join(map(str, shape))
        what = f"{count} pixels ({size})" if per_pixel == 1 else f"{count} values ({size} pixels x {per_pixel})"
        raise ValueError(f"has {what}, more than the limit of {max_pixels}; {setting(name, 'N')} raises it")


def named_channel_axis(channel_axis: Any, axes: str, spatial: int, name: str = "channel_axis") -> int:
    """The channel axis of an image whose axes are named (OME-Zarr's
    ``"tczyx"``), as an axis number from 0: one of the axes before the
    spatial ones.

    Parameters
    ----------
    channel_axis : int
        The axis, from 0, or from the end when negative.
    axes : str
        The image's axes, one letter each; the last `spatial` are its grid.
    spatial : int
        How many of the axes are spatial (2 or 3).
    name : str
        How the caller spells the argument: ``"--channel-axis"``.

    Returns
    -------
    int
        The axis, from 0.

    Raises
    ------
    TypeError
        When `channel_axis` is not a whole number.
    ValueError
        When it is no axis of the image, or a spatial one.
    """
    axis = _whole(channel_axis, name)
    rank = len(axes)
    if not -rank <= axis < rank:
        raise ValueError(f"{name} must be an axis of the image, {-rank}..{rank - 1} for its axes {axes}, got {axis}")
    axis %= rank
    if axis >= rank - spatial:
        raise ValueError(
            f"{setting(name, channel_axis)} names the spatial axis {axes[axis]} (axes {axes}); "
            "channels are an axis before the spatial ones"
        )
    return axis


# ---- refusals of arguments met while reading or converting -------------------------

__all__ += ["value_range_pair", "real_numbers", "no_level", "no_such_axis", "channels_kept", "channels_elsewhere",
            "grey_needs_rgb", "mask_not_binary"]


def value_range_pair(value_range: Any) -> tuple[float, float]:
    """`value_range` of `to_levels` as (low, high).

    Parameters
    ----------
    value_range : pair of numbers
        The values that map onto the lowest and the highest level.

    Returns
    -------
    tuple of float

    Raises
    ------
    TypeError
        When it is not two numbers.
    ValueError
        When they are not finite, or low is not below high.
    """
    try:
        low, high = (float(v) for v in value_range)
    except (TypeError, ValueError):
        raise TypeError(f"value_range must be two numbers (low, high), got {value_range!r}") from None
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(f"value_range must be two finite numbers, low below high, got {value_range!r}")
    return low, high


def real_numbers(dtype: Any, caller: str) -> None:
    """Refuse values that have no order on a line of levels.

    Parameters
    ----------
    dtype : numpy dtype-like
        The values' type.
    caller : str
        The function that takes them ("to_levels()").

    Raises
    ------
    TypeError
        For complex and non-numeric values.
    """
    dtype = np.dtype(dtype)
    if dtype.kind not in "biuf":
        what = "complex values have no order" if dtype.kind == "c" else "it is not numeric"
        raise TypeError(f"{caller} takes real numbers, got {dtype}: {what}")


def no_level(count: int, nan: bool, bits: int) -> str:
    """The refusal of values that have no level (NaN, infinities), and how
    to mask them out.

    Parameters
    ----------
    count : int
        How many there are.
    nan : bool
        Whether NaN is among them.
    bits : int
        The `bits` of the call, for the line of code it suggests.

    Returns
    -------
    str
    """
    kind = "NaN" if nan else "infinite values"
    return (
        f"to_levels(): x holds {count} NaN or infinite values ({kind} have no level); "
        f"pass mask=np.isfinite(x) to map the others (the pixels outside become 0) and the same "
        f"mask to regions(): inside = np.isfinite(x); "
        f"regions(to_levels(x, bits={bits}, mask=inside), bits={bits}, mask=inside)"
    )


def no_such_axis(channel_axis: Any, shape: tuple[int, ...], name: str = "--channel-axis") -> str:
    """The refusal of a channel axis the array does not have, after the input's name.

    Parameters
    ----------
    channel_axis : int
        The axis asked for.
    shape : tuple of int
        The array's shape.
    name : str
        How the caller spells the setting.

    Returns
    -------
    str
    """
    return f"has no axis {channel_axis} for {name}: its shape is {tuple(shape)}"


def channels_kept(colour: str, name: str = "--channel-axis") -> str:
    """The refusal of `--channel-axis none` for a file whose format fixes its channels.

    Parameters
    ----------
    colour : str
        What the file holds ("RGB", "3 channels along axis 0").
    name : str
        How the caller spells the setting.

    Returns
    -------
    str
    """
    return f"has {colour}; {name} none reads the channels of .npy arrays only as an axis"


def channels_elsewhere(colour: str, file_axis: int, given: Any, axis: int, name: str = "--channel-axis") -> str:
    """The refusal of a channel axis other than the one the file declares.

    Parameters
    ----------
    colour : str
        What the file holds.
    file_axis : int
        The axis its format names as channels.
    given : int or str
        The setting as given.
    axis : int
        The axis it names, from 0.
    name : str
        How the caller spells the setting.

    Returns
    -------
    str
    """
    return f"has {colour} along axis {file_axis}; {name} {given} names axis {axis}"


def grey_needs_rgb(colour: str) -> str:
    """The refusal of --grey for channels that are not red, green and blue.

    Parameters
    ----------
    colour : str
        What the input holds.

    Returns
    -------
    str
    """
    return f"has {colour}; --grey converts RGB images only"


def mask_not_binary(path: Any, what: str) -> str:
    """The refusal of a mask file that is not a 0/1 image.

    Parameters
    ----------
    path : path-like
        The mask file.
    what : str
        What it is instead ("is a colour image (RGB)", "has float32 values").

    Returns
    -------
    str
    """
    return f"--mask {path} {what}; a mask is a 0/1 image"


# ---- what is measured beside the segmentation ---------------------------------------

__all__ += ["spacing_value", "RESERVED_NAMES", "measure_name", "measure_arrays", "measured_values"]


def spacing_value(spacing: Any, ndim: int, name: str = "spacing") -> tuple[float, ...] | None:
    """The size of a pixel along each grid axis, checked.

    Parameters
    ----------
    spacing : sequence of float or None
        One positive finite number per grid axis, in the array's axis
        order; None for pixels.
    ndim : int
        The grid's rank.
    name : str
        How the caller spells the argument: ``"spacing"``, ``"--spacing"``.

    Returns
    -------
    tuple of float or None
        The spacing; None when not given.

    Raises
    ------
    ValueError
        For anything but `ndim` positive finite numbers.
    """
    if spacing is None:
        return None
    if isinstance(spacing, (str, bytes)) or not isinstance(spacing, Iterable):
        raise ValueError(f"{name} must be {ndim} positive finite numbers, one per grid axis, got {spacing!r}")
    values = list(spacing)
    if len(values) != ndim:
        raise ValueError(f"{name} must be {ndim} positive finite numbers, one per grid axis, got {len(values)}: "
                         f"{tuple(values)}")
    checked = []
    for value in values:
        if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (
                math.isfinite(float(value)) and float(value) > 0):
            raise ValueError(f"{name} must be positive finite numbers, one per grid axis, got {value!r} in "
                             f"{tuple(values)}")
        checked.append(float(value))
    return tuple(checked)


#: Names another measured image may not take: its columns would be taken
#: for (or clash with) the table's own.
RESERVED_NAMES = frozenset({"label", "area", "num_pixels", "num", "bbox", "centroid", "intensity", "image"})


def measure_name(key: Any, name: str = "measure") -> str:
    """A name of an image measured per region: the stem of its columns.

    Parameters
    ----------
    key : str
        The name given.
    name : str
        How the caller names the argument: ``"measure"``, ``"--measure"``.

    Returns
    -------
    str
        `key`.

    Raises
    ------
    ValueError
        For a name that is no identifier, or is reserved for the table's
        own columns.
    """
    if not isinstance(key, str) or not key.isidentifier():
        raise ValueError(f"{name}: {key!r} is not a name a column can take (letters, digits and _, not "
                         "starting with a digit)")
    if key in RESERVED_NAMES or key.split("_")[0] in RESERVED_NAMES:
        raise ValueError(f"{name}: {key!r} would clash with the table's own columns; choose another name")
    return key


def measure_arrays(measure: Any, shape: tuple[int, ...], name: str = "measure") -> dict[str, np.ndarray]:
    """Other images to measure per region, checked against the grid.

    Nothing is read or copied here: a lazy array is checked by its shape
    and type.

    Parameters
    ----------
    measure : mapping of str to array_like, or None
        Each image by the stem of its columns' names (NAME_mean, ...).
    shape : tuple of int
        The shape every image must have (the grid's, a stack's leading
        axes and grid), optionally followed by one channel axis.
    name : str
        How the caller names the argument: ``"measure"``, ``"--measure"``.

    Returns
    -------
    dict of str to array
        The images, in the order given; nothing when `measure` is None.

    Raises
    ------
    ValueError
        For a name that is no identifier or is reserved for the table's
        own columns, an image of another shape, or values that are not
        numbers.
    """
    if measure is None:
        return {}
    if not hasattr(measure, "items"):
        raise ValueError(f"{name} must map names to images, got {type(measure).__name__}")
    found: dict[str, np.ndarray] = {}
    for key, values in measure.items():
        measure_name(key, name)
        array = values if hasattr(values, "shape") and hasattr(values, "dtype") else np.asarray(values)
        dims = tuple(array.shape)
        if dims != tuple(shape) and not (len(dims) == len(shape) + 1 and dims[:-1] == tuple(shape) and dims[-1] > 0):
            raise ValueError(f"{name} {key!r} must have the grid's shape {tuple(shape)} (or it and a channel axis "
                             f"last), got {dims}")
        if np.dtype(array.dtype).kind not in "biuf":
            raise ValueError(f"{name} {key!r} must hold numbers (integers, floats or booleans), got "
                             f"{describe_dtype(array.dtype)}")
        found[key] = array
    return found


def measured_values(values: Any) -> np.ndarray:
    """A snapshot of a measured image, in a type the native pass reads.

    Parameters
    ----------
    values : array_like
        Numbers of one image (channels last).

    Returns
    -------
    numpy.ndarray
        A C-contiguous copy in native byte order that nothing else holds:
        booleans as uint8, float16 as float32, other types as they are.
    """
    array = np.asarray(values)
    dtype = array.dtype.newbyteorder("=")
    if dtype.kind == "b":
        dtype = np.dtype(np.uint8)
    elif dtype == np.float16:
        dtype = np.dtype(np.float32)
    return np.array(array, dtype=dtype, order="C", copy=True)
