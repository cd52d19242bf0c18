"""What a valid call is: Q, bits, min_size, the pixel type and byte order, a
mask against its image, channel_axis and the rank of the grid.

Every front end (the functions, the stacks, the command line on files and on
OME-Zarr, the napari widget) checks its arguments here, so that a value
means the same and is refused in the same words everywhere. Each check names
its caller: a function as "regions()", an option as "--bits".
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

__all__ = [
    "PIXEL_TYPES", "DEFAULT_Q", "CAST_HINT", "q_value", "setting", "bits_value", "bits_fit", "min_size_value",
    "pixel_dtype", "native", "channel_axis_value", "grid_of", "grid_rank", "mask_array", "mask_type", "ndim_value",
    "stack_channel_axis", "stack_mask",
]

DEFAULT_Q = 32.0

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
    """Q as a float; the one place that says which values Q may take."""
    if isinstance(Q, bool) or not isinstance(Q, numbers.Real):
        raise TypeError(f"Q must be a number, got {type(Q).__name__}")
    q = float(Q)
    if not (math.isfinite(q) and q > 0):
        raise ValueError(f"Q must be a positive finite number, got {Q!r}")
    return q


def min_size_value(min_size: Any) -> int:
    size = _whole(min_size, "min_size")
    if size < 1:
        raise ValueError(f"min_size must be 1 or more, got {min_size}")
    return size


def setting(name: str, value: Any) -> str:
    """A setting as the caller writes it: `bits=12` for an argument, `--bits 12`
    for a command-line option (a `name` that starts with "-")."""
    return f"{name} {value}" if name.startswith("-") else f"{name}={value}"


def bits_value(bits: Any, dtype: Any, name: str = "bits") -> int | None:
    """`bits` checked against the pixel type's width (None: the full width)."""
    if bits is None:
        return None
    b = _whole(bits, name)
    type_bits = np.dtype(dtype).itemsize * 8
    if not 1 <= b <= type_bits:
        raise ValueError(f"{name} must be 1..{type_bits} for {np.dtype(dtype)} pixels, got {bits}")
    return b


def bits_fit(bits: int | None, top: int, name: str = "bits") -> None:
    """Refuse data whose largest value `top` needs more than `bits` bits."""
    if bits is not None and top >> bits:
        raise ValueError(
            f"{setting(name, bits)} takes values up to {2**bits - 1}, but the largest pixel value is {top} "
            f"(it needs {setting(name, top.bit_length())})"
        )


def describe_dtype(dtype: Any) -> str:
    dtype = np.dtype(dtype)
    return f"{KIND_NAMES.get(dtype.kind, 'unsupported')} pixels ({dtype})"


def pixel_dtype(dtype: Any, caller: str, hint: str = CAST_HINT) -> np.dtype[Any]:
    """The native-order pixel type the segmenters take for `dtype`; TypeError
    for any other. A byte-swapped type (a big-endian file) holds the same
    values and is taken."""
    dtype = np.dtype(dtype)
    if dtype.kind == "u" and not dtype.isnative:
        dtype = dtype.newbyteorder("=")
    if dtype not in PIXEL_TYPES:
        raise TypeError(f"{caller} takes uint8, uint16 or uint32 pixels, got {dtype}; {hint}")
    return dtype


def native(array: np.ndarray) -> np.ndarray:
    """The array in native byte order (a copy only when it is not)."""
    if array.dtype.isnative:
        return array
    return array.astype(array.dtype.newbyteorder("="))


def ndim_value(ndim: Any) -> int:
    """The rank of one image of a stack: 2 (images) or 3 (volumes)."""
    if isinstance(ndim, bool) or ndim not in (2, 3):
        raise ValueError(f"ndim must be 2 (images) or 3 (volumes), got {ndim!r}")
    return int(ndim)


def channel_axis_value(
    channel_axis: Any, shape: tuple[int, ...], caller: str, name: str = "channel_axis"
) -> int | None:
    """`channel_axis` as an axis number from 0, for an array of `shape`
    whose grid is 2-D or 3-D; None stays None."""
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
    """The shape without its channel axis (an axis number from 0, or None)."""
    return tuple(n for k, n in enumerate(shape) if k != channel_axis)


def grid_rank(shape: tuple[int, ...], caller: str) -> None:
    """Refuse an array without a channel axis that is neither 2-D nor 3-D."""
    if len(shape) not in (2, 3):
        hint = "; for colour or several channels: regions(..., channel_axis=...)" if len(shape) == 4 else ""
        raise ValueError(
            f"{caller} takes a 2-D image or a 3-D volume, got an array of rank {len(shape)} "
            f"(shape {tuple(shape)}){hint}"
        )


def mask_array(mask: Any, grid: tuple[int, ...], name: str = "mask") -> np.ndarray:
    """The mask as one byte per pixel of the grid, nonzero inside."""
    array = np.asarray(mask)
    if array.shape != tuple(grid):
        raise ValueError(f"{name} must have the grid's shape {tuple(grid)}, got {array.shape}")
    if mask_type(array.dtype) != np.bool_:
        array = array != 0
    return np.ascontiguousarray(array).view(np.uint8)


def mask_type(dtype: Any) -> np.dtype[Any]:
    """Refuse a mask that is neither boolean nor integers (nonzero inside),
    from its type alone, so that a lazy mask is checked without reading it."""
    dtype = np.dtype(dtype)
    if dtype != np.bool_ and dtype.kind not in "ui":
        raise TypeError(f"mask must be boolean (or integers, nonzero inside), got {dtype}")
    return dtype


def stack_channel_axis(channel_axis: Any, shape: tuple[int, ...], ndim: int, caller: str) -> int | None:
    """The channel axis of a stack of `ndim`-D images (`ndim` checked), as
    an axis number of the stack from 0, or None; refuses a stack of too low
    a rank. The last `ndim` axes of a stack are one image; with channels its
    last ndim + 1 axes are one image and its channels, and the channel axis
    is one of them, so that what precedes them only indexes the images."""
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
    """Check the mask of a stack from its shape and type alone (a lazy mask
    is not read): True for one mask per image (the stack's shape without its
    channel axis), False for one mask of the grid's shape for every image."""
    shape, every = tuple(shape), (*leading, *grid)
    if shape not in (tuple(grid), every):
        raise ValueError(
            f"{caller}: mask must have the grid's shape {tuple(grid)} (one mask for every image) or the "
            f"stack's shape without its channel axis {every} (one mask per image), got {shape}"
        )
    mask_type(dtype)
    return shape != tuple(grid)
