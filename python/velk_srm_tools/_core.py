"""`segment()` and `regions()`: the segmenter picked from the array's rank
and pixel type. Unlike the classes, which cast any input to their pixel
type, they refuse what they cannot take as it is.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Generic, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velk_srm

from . import _regions
from . import _table
from ._memory import admit
from ._checks import (
    DEFAULT_Q, bits_fit, bits_value, channel_axis_value, grid_of, grid_rank, mask_array, min_size_value,
    pixel_dtype, q_value,
)

__all__ = ["segment", "regions", "regions_quietly", "Regions", "CollapseWarning", "CLASSES", "segmenter_class"]

# The result has the pixel type of the image; type checkers flag other types.
_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.uint32)

#: The velk_srm class of each rank and pixel type: the one table of classes;
#: tests and benchmarks look them up here too.
CLASSES: dict[tuple[int, np.dtype[Any]], Any] = {
    (2, np.dtype(np.uint8)): velk_srm.SRM2D_u8,
    (2, np.dtype(np.uint16)): velk_srm.SRM2D_u16,
    (2, np.dtype(np.uint32)): velk_srm.SRM2D_u32,
    (3, np.dtype(np.uint8)): velk_srm.SRM3D_u8,
    (3, np.dtype(np.uint16)): velk_srm.SRM3D_u16,
    (3, np.dtype(np.uint32)): velk_srm.SRM3D_u32,
}

RUNS: dict[tuple[int, np.dtype[Any]], Any] = {
    (ndim, dtype): getattr(_regions, f"regions{ndim}d_{dtype.name}") for ndim, dtype in CLASSES
}


def segmenter_class(ndim: int, dtype: Any) -> Any:
    """The velk_srm class for a rank and a pixel type (KeyError for others)."""
    return CLASSES[(ndim, np.dtype(dtype))]


def _checked(image: Any, caller: str, channel_axis: Any = None) -> tuple[np.ndarray, int | None]:
    """The image as an array of a pixel type the segmenters take, in native
    byte order, and its channel axis (from 0) or None."""
    array = np.asarray(image)
    axis = channel_axis_value(channel_axis, array.shape, caller)
    if axis is None:
        grid_rank(array.shape, caller)
    dtype = pixel_dtype(array.dtype, caller)
    if array.dtype != dtype:
        array = array.astype(dtype)
    return array, axis


def segment(image: NDArray[_Pixel], Q: float = DEFAULT_Q) -> NDArray[_Pixel]:
    """Segment a 2-D image or a 3-D volume of uint8, uint16 or uint32 pixels.

    Returns a new array of the same shape and pixel type in which every pixel
    holds the mean of its region, truncated. The larger `Q`, the more (and
    smaller) regions remain.

    Raises ValueError for a rank other than 2 or 3 and for a `Q` that is not a
    positive finite number, and TypeError for any other pixel type: convert
    explicitly first (for example rescale floats), nothing is cast here.
    """
    q = q_value(Q)
    array, _ = _checked(image, "segment()")
    segmenter = segmenter_class(array.ndim, array.dtype)(array, q)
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
    (a viewer, other calls of `regions()`) go on meanwhile. The run works on
    its own copy of the image and the mask, taken when it begins: what other
    threads (or `progress`) write to them meanwhile does not change the result.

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
    found, collapse = regions_quietly(image, Q, bits=bits, min_size=min_size, progress=progress,
                                      channel_axis=channel_axis, mask=mask)
    if collapse is not None:
        warnings.warn(collapse, stacklevel=2)
    return found


def regions_quietly(
    image: NDArray[_Pixel],
    Q: float = DEFAULT_Q,
    *,
    bits: int | None = None,
    min_size: int = 1,
    progress: Callable[[float], object] | None = None,
    channel_axis: int | None = None,
    mask: ArrayLike | None = None,
    caller: str = "regions()",
) -> tuple[Regions[_Pixel], CollapseWarning | None]:
    """regions() without warning: the result, and the CollapseWarning it
    would raise. For callers in threads, where catching warnings is not
    safe (the filters are global to the process)."""
    q = q_value(Q)
    array, axis = _checked(image, caller, channel_axis)
    channels = 0 if axis is None else array.shape[axis]
    grid = grid_of(array.shape, axis)
    inside = None if mask is None else mask_array(mask, grid)
    b = bits_value(bits, array.dtype)
    if b is not None:
        bits_fit(b, int(array.max()) if array.size else 0)
    minimum = min_size_value(min_size)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, got {type(progress).__name__}")
    type_bits = array.dtype.itemsize * 8
    levels = 2 ** (type_bits if b is None else b)
    # Beyond the pixel count, a larger minimum size changes nothing.
    minimum = min(minimum, math.prod(grid) + 1)
    admit(array, axis, inside, min_size=minimum, caller=caller)  # MemoryError before the run allocates
    run = array
    if axis is not None:
        run = np.ascontiguousarray(np.moveaxis(array, axis, -1))  # channel last, as the run reads them
    labels, means, area, low, high, centroid, mean, lowest, highest = RUNS[(len(grid), array.dtype)](
        run, q, levels, minimum, progress, channels, inside
    )
    lows: list[NDArray[np.int64]] = low
    highs: list[NDArray[np.int64]] = high
    values = {"area": area, "bbox": [*lows, *highs], "centroid": centroid, "intensity_mean": mean,
              "intensity_min": lowest, "intensity_max": highest}
    table = _table.from_run(values, len(grid), channels)
    if axis is not None:
        means = np.moveaxis(means, -1, axis)  # back where the caller had the channels
    collapse = None
    if b is None and len(area) == 1 and math.prod(grid) > 1 and mask is None:
        collapse = _collapse(array, type_bits)
    return Regions(labels, means, table), collapse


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
