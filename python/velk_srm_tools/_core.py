"""`segment()` and `regions()`: the segmenter picked from the array's rank
and pixel type. Unlike the classes, which cast any input to their pixel
type, they refuse what they cannot take as it is; signed integers they
shift exactly onto the unsigned type of their width, and back.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Generic, Literal, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velk_srm

from . import _regions
from . import _table
from ._memory import admitted
from ._checks import (
    DEFAULT_Q, NOT_GIVEN, ChannelAxisWarning, NotGiven, as_levels, auto_setting, channel_axis_default,
    channel_axis_value, grid_of, grid_rank, integer_dtype, mask_array, min_size_value, native, q_value, signed_bits,
)

__all__ = ["segment", "regions", "regions_quietly", "Regions", "CollapseWarning", "ChannelAxisWarning", "CLASSES",
           "segmenter_class"]

# The result has the pixel type of the image; type checkers flag other types.
_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32)

# bits: the data's significant bits, "auto" for the values' own span, or None.
Bits = int | Literal["auto"] | None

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
    """The image as an array of a type `regions()` takes, in native byte
    order, and its channel axis (from 0) or None."""
    array = np.asarray(image)
    axis = channel_axis_value(channel_axis, array.shape, caller)
    if axis is None:
        grid_rank(array.shape, caller)
    integer_dtype(array.dtype, caller)
    return native(array), axis


def segment(
    image: NDArray[_Pixel],
    Q: float = DEFAULT_Q,
    *,
    bits: Bits = None,
    channel_axis: int | None | NotGiven = NOT_GIVEN,
) -> NDArray[_Pixel]:
    """Segment a 2-D image or a 3-D volume of 8-, 16- or 32-bit integers
    (uint8, uint16, uint32, int8, int16, int32).

    Returns a new array of the same shape and pixel type in which every pixel
    holds the mean of its region, rounded down (truncated, for unsigned
    pixels). The larger `Q`, the more (and smaller) regions remain.
    `bits` and `channel_axis` as for `regions()`, whose `means` this is; an
    array shaped like colour, (H, W, 3) or (H, W, 4), read as a volume
    because no channel_axis was given warns with a `ChannelAxisWarning`.

    Raises ValueError for a rank other than 2 or 3 and for a `Q` that is not a
    positive finite number, and TypeError for any other pixel type: nothing
    is cast here; `velk_srm_tools.to_levels` maps floats onto integer levels.
    """
    array = np.asarray(image)
    axis, colour = channel_axis_default(channel_axis, array.shape, "segment()")
    if bits is None and axis is None:
        q = q_value(Q)
        array, _ = _checked(array, "segment()")
        levels = as_levels(array, None, "segment()")
        segmenter = segmenter_class(array.ndim, levels.pixels.dtype)(levels.pixels, q)
        segmenter.segment()
        result: NDArray[_Pixel] = levels.back(segmenter.get_result())
    else:
        result = regions_quietly(array, Q, bits=bits, channel_axis=axis, caller="segment()")[0].means
    if colour is not None:
        warnings.warn(colour, stacklevel=2)
    return result


@dataclass(frozen=True, repr=False)
class Regions(Generic[_Pixel]):
    """The outcome of `regions()`.

    - `labels`: uint32, the grid's shape (the image's without its channel
      axis); regions are numbered 1..count in the raster order of their first
      pixel; 0 marks the pixels outside the mask, if one was given.
    - `means`: the image's shape and pixel type; every pixel holds the mean of
      its region, rounded down (what `segment()` returns), in every channel;
      0 outside the mask.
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
    bits: Bits = None,
    min_size: int = 1,
    progress: Callable[[float], object] | None = None,
    channel_axis: int | None | NotGiven = NOT_GIVEN,
    mask: ArrayLike | None = None,
) -> Regions[_Pixel]:
    """Segment a 2-D image or a 3-D volume of 8-, 16- or 32-bit integers
    (uint8, uint16, uint32, int8, int16, int32) into numbered regions, with
    their means and a table of measurements.

    `Q` as for `segment()`. `bits=b` says that the data uses only b
    significant bits (a 12-bit camera stored as uint16: bits=12): the merge
    test then measures differences against `2**b` levels instead of the
    type's full range.

    Since the partition depends only on the differences between pixels and
    on the number of levels, an offset is removed exactly:

    - `bits="auto"`: `regions(x, bits="auto")` is `regions(u, bits=b)` with
      `u = x - x.min()` as the unsigned type of x's width and b the fewest
      bits that hold `x.max() - x.min()` (at least 1), its means and the
      table's intensities shifted back into x's type and values. With a
      mask, the smallest and largest values inside it; with channels, over
      all of them: one offset keeps the differences between channels
      comparable, as the one number of levels measuring them all assumes.
    - Signed pixels without `bits` are taken with the levels of their width,
      as the unsigned type of that width after adding `2**(width - 1)`, and
      shifted back. Signed pixels with `bits=b` are b-bit data in a wider
      type: their values must lie in `-2**(b-1)..2**(b-1) - 1`, shifted by
      `2**(b-1)` onto `0..2**b - 1` (so `bits=16` on int16 is the default).

    Shifted back, the means are the regions' means rounded down (as the
    unsigned run truncates them) and `intensity_mean` is the run's mean plus
    the offset, in float64; labels, areas, boxes and centroids are those of
    the run.

    `min_size=m` merges every region of fewer than m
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
    Without channel_axis, an array of shape (H, W, 3) or (H, W, 4) is read as
    a volume and warns with a `ChannelAxisWarning` (a UserWarning), since it
    is more likely colour: pass channel_axis=-1 for colour, or
    channel_axis=None for a volume, which does not warn.

    `mask`: a boolean array of the grid's shape. Pixels where it is False
    belong to no region (label 0, mean 0); regions never reach across them,
    and the merge test counts only the pixels inside.

    Raises what `segment()` raises, ValueError for `bits` outside 1..the
    type's bits or below the data (values at or above `2**bits`; for signed
    pixels outside `-2**(bits-1)..2**(bits-1) - 1`), for a `min_size` below 1,
    a `channel_axis` that is not an axis of the image, and a mask of another
    shape than the grid's.
    Raises MemoryError, before anything is allocated, when the run would need
    more memory at its peak than this process may use (its memory cgroup's
    limit or the machine's available memory, whichever leaves less); the
    message gives both figures. The environment variable
    `VELK_SRM_MEMORY_CHECK=0` turns that check off.
    When `bits` is not given and the whole image became one region although
    its values span under a sixteenth of the type's range, warns with a
    `CollapseWarning` (a UserWarning): such data needs `bits="auto"` (or
    `bits=` its significant bits) or a larger `Q`.
    """
    array = np.asarray(image)
    axis, colour = channel_axis_default(channel_axis, array.shape, "regions()")
    found, collapse = regions_quietly(array, Q, bits=bits, min_size=min_size, progress=progress,
                                      channel_axis=axis, mask=mask)
    for warning in (colour, collapse):
        if warning is not None:
            warnings.warn(warning, stacklevel=2)
    return found


def regions_quietly(
    image: NDArray[_Pixel],
    Q: float = DEFAULT_Q,
    *,
    bits: Bits = None,
    min_size: int = 1,
    progress: Callable[[float], object] | None = None,
    channel_axis: int | None = None,
    mask: ArrayLike | None = None,
    caller: str = "regions()",
    bits_name: str = "bits",
    wait_for_memory: bool = False,
) -> tuple[Regions[_Pixel], CollapseWarning | None]:
    """regions() without warning: the result, and the CollapseWarning it
    would raise. For callers in threads, where catching warnings is not
    safe (the filters are global to the process). `channel_axis` None is
    taken as said: a front end that reads arrays shaped like colour as
    volumes asks `_checks.channel_axis_default` for the warning due.
    `bits_name` is how refusals of `bits` name it ("--bits" for an option).
    `wait_for_memory`: a run that would fit alone, but not beside the runs of
    this process in flight, waits for them to end instead of being refused."""
    q = q_value(Q)
    array, axis = _checked(image, caller, channel_axis)
    channels = 0 if axis is None else array.shape[axis]
    grid = grid_of(array.shape, axis)
    inside = None if mask is None else mask_array(mask, grid)
    levels = as_levels(array, bits, caller, mask=inside, channel_axis=axis, name=bits_name)
    minimum = min_size_value(min_size)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, got {type(progress).__name__}")
    type_bits = array.dtype.itemsize * 8
    # Beyond the pixel count, a larger minimum size changes nothing.
    minimum = min(minimum, math.prod(grid) + 1)
    # MemoryError before the run allocates; the run's peak is held against
    # other runs of this process until it ends.
    with admitted(array, axis, inside, min_size=minimum, caller=caller, wait=wait_for_memory):
        run = levels.pixels
        if axis is not None:
            run = np.ascontiguousarray(np.moveaxis(run, axis, -1))  # channel last, as the run reads them
        labels, means, area, low, high, centroid, mean, lowest, highest = RUNS[(len(grid), run.dtype)](
            run, q, levels.levels, minimum, progress, channels, inside
        )
    lows: list[NDArray[np.int64]] = low
    highs: list[NDArray[np.int64]] = high
    values = {"area": area, "bbox": [*lows, *highs], "centroid": centroid,
              "intensity_mean": levels.back_means(mean), "intensity_min": levels.back(lowest),
              "intensity_max": levels.back(highest)}
    table = _table.from_run(values, len(grid), channels)
    if axis is not None:
        means = np.moveaxis(means, -1, axis)  # back where the caller had the channels
    means = levels.back_image(means)
    collapse = None
    if bits is None and len(area) == 1 and math.prod(grid) > 1 and mask is None:
        collapse = _collapse(array, type_bits)
    return Regions(labels, means, table), collapse


class CollapseWarning(UserWarning):
    """The whole image became one region although its values span under a
    sixteenth of its pixel type's range: such data needs `bits="auto"`,
    `bits=` or a larger Q.

    `low` and `high` are the smallest and largest pixel values; `bits` is the
    `bits=` that holds them (the bits of `high`; for signed pixels, of
    two's complement); `auto_bits` is the number of bits `bits="auto"`
    would use, those of `high - low`."""

    def __init__(self, message: str, low: int, high: int, signed: bool = False) -> None:
        super().__init__(message)
        self.low = low
        self.high = high
        self.bits = signed_bits(low, high) if signed else self.bits_for(high)
        self.auto_bits = self.bits_for(high - low)

    @staticmethod
    def bits_for(value: int) -> int:
        """The number of bits that holds `value`."""
        return max(1, value.bit_length())


def _collapse(array: np.ndarray, type_bits: int) -> CollapseWarning | None:
    low, high = int(array.min()), int(array.max())
    if low == high or (high - low + 1) * 16 > 2**type_bits:
        return None  # a flat image, or one that fills its type: one region is the answer
    found = CollapseWarning("", low, high, signed=array.dtype.kind == "i")
    auto = found.auto_bits
    # bits= that holds the values as they are measures against more levels
    # than their span needs whenever they start far from 0 (an offset).
    same = (f"as bits={found.bits} would" if found.bits == auto else
            f"bits={found.bits}, which holds the values as they are, measures against {2 ** (found.bits - auto)} "
            f"times as many levels")
    message = (
        f"regions(): the whole image became one region; its values ({low}..{high}) span under a "
        f"sixteenth of the {array.dtype} range, which the merge test measures differences against. "
        f"Pass {auto_setting()} to measure them against their own span ({auto} bits, "
        f"{low}..{high} taken as 0..{high - low}; {same}); otherwise raise Q."
    )
    return CollapseWarning(message, low, high, signed=array.dtype.kind == "i")
