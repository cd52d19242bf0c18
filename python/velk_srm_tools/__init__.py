"""Tools around the velk_srm extension: `segment()` for the mean image,
`regions()` for labels, means and a region table from one run, the `velk-srm`
command line for image files, and the demo.

Both functions pick the segmenter from the array's rank and pixel type.
Unlike the classes, which cast any input to their pixel type, they refuse
what they cannot take as it is.
"""

from __future__ import annotations

import importlib.metadata
import math
import numbers
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Generic, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velk_srm

from . import _regions

if TYPE_CHECKING:
    import dask.array

    from .stack import StackRegions

__all__ = [
    "segment", "regions", "Regions", "CollapseWarning", "PIXEL_TYPES", "DEFAULT_Q",
    "label_stack", "regions_stack",
]

__version__ = importlib.metadata.version("velk-srm")

DEFAULT_Q = 32.0

#: The pixel types the segmenters take, in order of width.
PIXEL_TYPES: tuple[np.dtype[Any], ...] = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))

# The result has the pixel type of the image; type checkers flag other types.
_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.uint32)

_CLASSES: dict[tuple[int, np.dtype[Any]], Any] = {
    (2, np.dtype(np.uint8)): velk_srm.SRM2D_u8,
    (2, np.dtype(np.uint16)): velk_srm.SRM2D_u16,
    (2, np.dtype(np.uint32)): velk_srm.SRM2D_u32,
    (3, np.dtype(np.uint8)): velk_srm.SRM3D_u8,
    (3, np.dtype(np.uint16)): velk_srm.SRM3D_u16,
    (3, np.dtype(np.uint32)): velk_srm.SRM3D_u32,
}


def _segmenter(ndim: int, dtype: Any) -> Any:
    """The velk_srm class for a rank and a pixel type (KeyError for others).

    The one table of classes: tests and benchmarks look them up here too."""
    return _CLASSES[(ndim, np.dtype(dtype))]


def _valid_q(Q: Any) -> float:
    """Q as a float; the one place that says which values Q may take."""
    if isinstance(Q, bool) or not isinstance(Q, numbers.Real):
        raise TypeError(f"Q must be a number, got {type(Q).__name__}")
    q = float(Q)
    if not (math.isfinite(q) and q > 0):
        raise ValueError(f"Q must be a positive finite number, got {Q!r}")
    return q


def _checked(image: Any, Q: Any, caller: str, channel_axis: Any = None) -> tuple[np.ndarray, float]:
    """The image as an array of a pixel type the segmenters take, and Q as a
    float. With `channel_axis`, that axis is moved last (a view)."""
    q = _valid_q(Q)
    array = np.asarray(image)
    if channel_axis is not None:
        if isinstance(channel_axis, bool) or not isinstance(channel_axis, numbers.Integral):
            raise TypeError(f"channel_axis must be a whole number or None, got {type(channel_axis).__name__}")
        if array.ndim not in (3, 4):
            raise ValueError(
                f"{caller}() with channel_axis takes a 2-D image or a 3-D volume with a channel axis, "
                f"rank 3 or 4, got an array of rank {array.ndim} (shape {array.shape})"
            )
        channel_axis = int(channel_axis)
        if not -array.ndim <= channel_axis < array.ndim:
            raise ValueError(
                f"channel_axis must be an axis of the image, {-array.ndim}..{array.ndim - 1} for its "
                f"rank {array.ndim}, got {channel_axis}"
            )
        if array.shape[channel_axis] < 1:
            raise ValueError(f"the channel axis holds no channel (shape {array.shape})")
        array = np.moveaxis(array, channel_axis, -1)
    elif array.ndim not in (2, 3):
        hint = "; for colour or several channels: regions(..., channel_axis=...)" if array.ndim == 4 else ""
        raise ValueError(
            f"{caller}() takes a 2-D image or a 3-D volume, got an array of rank {array.ndim} "
            f"(shape {array.shape}){hint}"
        )
    dtype = array.dtype
    if dtype.kind == "u" and not dtype.isnative:
        # A byte-swapped array (from a big-endian file) holds the same values.
        dtype = dtype.newbyteorder("=")
        array = array.astype(dtype)
    if (array.ndim - (channel_axis is not None), dtype) not in _CLASSES:
        raise TypeError(
            f"{caller}() takes uint8, uint16 or uint32 pixels, got {array.dtype}; "
            "convert explicitly first (nothing is cast here)"
        )
    return array, q


def segment(image: NDArray[_Pixel], Q: float = DEFAULT_Q) -> NDArray[_Pixel]:
    """Segment a 2-D image or a 3-D volume of uint8, uint16 or uint32 pixels.

    Returns a new array of the same shape and pixel type in which every pixel
    holds the mean of its region, truncated. The larger `Q`, the more (and
    smaller) regions remain.

    Raises ValueError for a rank other than 2 or 3 and for a `Q` that is not a
    positive finite number, and TypeError for any other pixel type: convert
    explicitly first (for example rescale floats), nothing is cast here.
    """
    array, q = _checked(image, Q, "segment")
    segmenter = _segmenter(array.ndim, array.dtype)(array, q)
    segmenter.segment()
    result: NDArray[_Pixel] = segmenter.get_result()
    return result


@dataclass(frozen=True, repr=False)
class Regions(Generic[_Pixel]):
    """The outcome of `regions()`.

    - `labels`: uint32, the grid's shape (the image's without its channel
      axis); regions are numbered 1..count in the raster order of their first
      pixel; 0 marks the pixels outside the mask, if one was given.
    - `means`: the image's shape and pixel type; every pixel holds the mean of
      its region, truncated (what `segment()` returns), in every channel; 0
      outside the mask.
    - `table`: one row per region, as a dict of 1-D arrays named like the
      columns of `skimage.measure.regionprops_table`: label, area, bbox-0..,
      centroid-0.., intensity_mean, intensity_min, intensity_max (with a
      channel axis, one column per channel: intensity_mean-0, ...). Row i is
      label i + 1. `pandas.DataFrame(table)` makes a data frame of it.
    """

    labels: NDArray[np.uint32]
    means: NDArray[_Pixel]
    table: dict[str, NDArray[Any]]

    @property
    def count(self) -> int:
        """The number of regions."""
        return len(self.table["label"])

    def __repr__(self) -> str:
        return f"Regions(count={self.count}, shape={self.labels.shape}, dtype={self.means.dtype})"


_RUNS: dict[tuple[int, np.dtype[Any]], Any] = {
    (ndim, dtype): getattr(_regions, f"regions{ndim}d_{dtype.name}") for ndim, dtype in _CLASSES
}


def regions(
    image: NDArray[_Pixel],
    Q: float = DEFAULT_Q,
    *,
    bits: int | None = None,
    min_size: int = 1,
    progress: Callable[[float], object] | None = None,
    channel_axis: int | None = None,
    mask: ArrayLike | None = None,
) -> Regions[_Pixel]:
    """Segment a 2-D image or a 3-D volume of uint8, uint16 or uint32 pixels
    into numbered regions, with their means and a table of measurements.

    `Q` as for `segment()`. `bits=b` says that the data uses only b
    significant bits (a 12-bit camera stored as uint16: bits=12): the merge
    test then measures differences against 2**b levels instead of the
    type's full range. `min_size=m` merges every region of fewer than m
    pixels into a neighbour, visiting the pairs of neighbours again in the
    order of the merge pass. `progress`, if given, is called with the
    fraction done, from 0 to 1.0, about 100 times; an exception raised in it
    stops the run and propagates.

    The interpreter lock is released while the work runs, so other threads
    (a viewer, other calls of `regions()`) go on meanwhile.

    `channel_axis=k`: axis k holds C channels (RGB, stains, bands) of the
    same pixel type; the other axes are the image or volume. Pairs of
    neighbours are visited in ascending order of their largest channel
    difference, and two regions merge when the test accepts the difference of
    their means in every channel. One channel gives the greyscale result.

    `mask`: a boolean array of the grid's shape. Pixels where it is False
    belong to no region (label 0, mean 0); regions never reach across them,
    and the merge test counts only the pixels inside.

    Raises what `segment()` raises, ValueError for `bits` outside 1..the
    type's bits or below the largest pixel value, for a `min_size` below 1,
    a `channel_axis` that is not an axis of the image, and a mask of another
    shape than the grid's.
    When `bits` is not given and the whole image became one region although
    its values span under a sixteenth of the type's range, warns with a
    `CollapseWarning` (a UserWarning): such data needs `bits=` or a larger `Q`.
    """
    found, collapse = _run(image, Q, bits, min_size, progress, channel_axis, mask)
    if collapse is not None:
        warnings.warn(collapse, stacklevel=2)
    return found


def _run(
    image: NDArray[_Pixel],
    Q: float,
    bits: int | None,
    min_size: int,
    progress: Callable[[float], object] | None,
    channel_axis: int | None,
    mask: ArrayLike | None,
) -> tuple[Regions[_Pixel], "CollapseWarning | None"]:
    """regions() without warning: the result, and the CollapseWarning it
    would raise. For callers in threads, where catching warnings is not
    safe (the filters are global to the process)."""
    array, q = _checked(image, Q, "regions", channel_axis)
    channels = 0 if channel_axis is None else array.shape[-1]
    grid = array.shape[:-1] if channels else array.shape
    inside = None if mask is None else _checked_mask(mask, grid)
    type_bits = array.dtype.itemsize * 8
    if bits is not None:
        if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
            raise TypeError(f"bits must be a whole number, got {type(bits).__name__}")
        if not 1 <= bits <= type_bits:
            raise ValueError(f"bits must be 1..{type_bits} for {array.dtype} pixels, got {bits}")
        top = int(array.max()) if array.size else 0
        if top >> bits:
            raise ValueError(
                f"bits={bits} takes values up to {2**bits - 1}, but the largest pixel value is {top} "
                f"(it needs bits={top.bit_length()})"
            )
    if isinstance(min_size, bool) or not isinstance(min_size, numbers.Integral):
        raise TypeError(f"min_size must be a whole number, got {type(min_size).__name__}")
    if min_size < 1:
        raise ValueError(f"min_size must be 1 or more, got {min_size}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, got {type(progress).__name__}")
    levels = 2 ** (type_bits if bits is None else int(bits))
    # Beyond the pixel count, a larger minimum size changes nothing.
    minimum = min(int(min_size), math.prod(grid) + 1)
    if channels:
        array = np.ascontiguousarray(array)  # channel last, as the run reads them
    labels, means, area, low, high, centroid, mean, lowest, highest = _RUNS[(len(grid), array.dtype)](
        array, q, levels, minimum, progress, channels, inside
    )
    table: dict[str, NDArray[Any]] = {"label": np.arange(1, len(area) + 1, dtype=np.int64), "area": area}
    table.update((f"bbox-{k}", column) for k, column in enumerate([*low, *high]))
    table.update((f"centroid-{k}", column) for k, column in enumerate(centroid))
    for name, column in (("intensity_mean", mean), ("intensity_min", lowest), ("intensity_max", highest)):
        if channels:
            # One column per channel; a column is a strided view of the run's rows.
            per_channel = column.reshape(len(area), channels)
            table.update((f"{name}-{c}", per_channel[:, c]) for c in range(channels))
        else:
            table[name] = column
    if channels:
        means = np.moveaxis(means, -1, channel_axis)  # back where the caller had the channels
    collapse = None
    if bits is None and len(area) == 1 and math.prod(grid) > 1 and mask is None:
        collapse = _collapse(array, type_bits)
    return Regions(labels, means, table), collapse


def _checked_mask(mask: Any, grid: tuple[int, ...]) -> np.ndarray:
    """The mask as one byte per pixel, nonzero inside."""
    array = np.asarray(mask)
    if array.shape != tuple(grid):
        raise ValueError(f"mask must have the grid's shape {tuple(grid)}, got {array.shape}")
    if array.dtype != np.bool_:
        if array.dtype.kind not in "ui":
            raise TypeError(f"mask must be boolean (or integers, nonzero inside), got {array.dtype}")
        array = array != 0
    return np.ascontiguousarray(array).view(np.uint8)


class CollapseWarning(UserWarning):
    """The whole image became one region although its values span under a
    sixteenth of its pixel type's range: such data needs `bits=` or a larger Q.

    `low` and `high` are the smallest and largest pixel values; `bits` is the
    number of bits that holds `high`."""

    def __init__(self, message: str, low: int, high: int) -> None:
        super().__init__(message)
        self.low = low
        self.high = high
        self.bits = self.bits_for(high)

    @staticmethod
    def bits_for(value: int) -> int:
        """The number of bits that holds `value`."""
        return max(1, value.bit_length())


def _collapse(array: np.ndarray, type_bits: int) -> CollapseWarning | None:
    low, high = int(array.min()), int(array.max())
    if low == high or (high - low + 1) * 16 > 2**type_bits:
        return None  # a flat image, or one that fills its type: one region is the answer
    bits = CollapseWarning.bits_for(high)
    message = (
        f"regions(): the whole image became one region; its values ({low}..{high}) span under a "
        f"sixteenth of the {array.dtype} range, which the merge test measures differences against. "
        f"If the data has fewer significant bits, pass bits= (bits={bits} for values up to "
        f"{2**bits - 1}); otherwise raise Q."
    )
    return CollapseWarning(message, low, high)


# Stacks need Dask, an optional dependency: imported on first use.


def label_stack(
    stack: Any, Q: float = DEFAULT_Q, *, ndim: int = 2, bits: int | None = None, min_size: int = 1
) -> dask.array.Array:
    """The labels of every image of a NumPy or Dask stack, as a lazy Dask
    array: each image (the last `ndim` axes) numbered 1..R on its own, as
    `regions()` numbers it. See `velk_srm_tools.stack.label_stack`."""
    from . import stack as stacks

    return stacks.label_stack(stack, Q, ndim=ndim, bits=bits, min_size=min_size)


def regions_stack(
    stack: Any, Q: float = DEFAULT_Q, *, ndim: int = 2, bits: int | None = None, min_size: int = 1
) -> StackRegions:
    """Lazy labels, means and one region table (a DataFrame with the image's
    index) of every image of a stack. See `velk_srm_tools.stack.regions_stack`."""
    from . import stack as stacks

    return stacks.regions_stack(stack, Q, ndim=ndim, bits=bits, min_size=min_size)
