"""`segment()` and `regions()`: the segmenter picked from the array's rank
and pixel type. Unlike the classes, which cast any input to their pixel
type, they refuse what they cannot take as it is; signed integers they
shift exactly onto the unsigned type of their width, and back.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velk_srm

from ._checks import (
    AUTO, DEFAULT_Q, NOT_GIVEN, ChannelAxisWarning, NotGiven, channel_axis_default, grid_of, mask_array,
    measure_arrays,
)
from ._engine import Bits, CollapseWarning, Regions, run_image, segment_image, settings

__all__ = ["segment", "regions", "Regions", "CollapseWarning", "ChannelAxisWarning", "CLASSES", "segmenter_class"]

# The result has the pixel type of the image; type checkers flag other types.
_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32)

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


def segmenter_class(ndim: int, dtype: Any) -> Any:
    """The velk_srm class for a rank and a pixel type.

    Parameters
    ----------
    ndim : int
        The rank of the grid, 2 or 3.
    dtype : dtype-like
        The pixel type: uint8, uint16 or uint32.

    Returns
    -------
    type
        One of the classes of `CLASSES`, such as ``velk_srm.SRM2D_u8``.

    Raises
    ------
    KeyError
        For any other rank or pixel type.
    """
    return CLASSES[(ndim, np.dtype(dtype))]


def segment(
    image: NDArray[_Pixel],
    Q: float = DEFAULT_Q,
    *,
    bits: Bits = AUTO,
    min_size: int = 1,
    progress: Callable[[float], object] | None = None,
    channel_axis: int | None | NotGiven = NOT_GIVEN,
    mask: ArrayLike | None = None,
) -> NDArray[_Pixel]:
    """Segment a 2-D image or a 3-D volume into the mean image of its regions.

    This is `regions()` without the labels and the table: the same run on
    8-, 16- or 32-bit integers, which releases the interpreter lock, reports
    progress, can be stopped from `progress`, and is refused before it
    allocates when it would not fit in memory; it returns what
    `regions(...).means` holds, and needs no memory for labels or a table.

    Parameters
    ----------
    image : numpy.ndarray
        uint8, uint16, uint32, int8, int16 or int32 pixels, 2-D or 3-D (plus
        a channel axis, if `channel_axis` names one).
    Q : float, optional
        The merge test's Q: the larger, the more (and smaller) regions.
    bits : int or "auto" or None, optional
        The levels the merge test measures against, as for `regions()`:
        "auto" (the default) for the values' own span, None for the type's
        full range, or the data's significant bits.
    min_size : int, optional
        Regions of fewer pixels are merged into a neighbour; as for
        `regions()`.
    progress : callable or None, optional
        Called with the fraction done, from 0 to 1.0; what it raises stops
        the run and propagates.
    channel_axis : int or None, optional
        The axis that holds channels; as for `regions()`.
    mask : array_like of bool or None, optional
        The pixels to segment, of the grid's shape; as for `regions()`.

    Returns
    -------
    numpy.ndarray
        The image's shape and pixel type; every pixel holds the mean of its
        region, rounded down (truncated, for unsigned pixels); 0 outside the
        mask.

    Raises
    ------
    TypeError
        For any other pixel type: nothing is cast here;
        `velk_srm_tools.to_levels` maps floats onto integer levels.
    ValueError
        For a rank other than 2 or 3, a `Q` that is not a positive finite
        number, and what else `regions()` refuses.
    MemoryError
        When the run would not fit in the memory this process may use.

    Warns
    -----
    ChannelAxisWarning
        For an array shaped like colour, (H, W, 3) or (H, W, 4), read as a
        volume because no `channel_axis` was given.
    CollapseWarning
        As `regions()` warns.

    Examples
    --------
    >>> import numpy as np
    >>> from velk_srm_tools import segment
    >>> image = np.zeros((64, 64), dtype=np.uint8)
    >>> image[:, 32:] = 200
    >>> means = segment(image, Q=32)
    >>> means.dtype, np.unique(means).tolist()
    (dtype('uint8'), [0, 200])
    """
    array = np.asarray(image)
    axis, colour = channel_axis_default(channel_axis, array.shape, "segment()")
    checked = settings(array.shape, array.dtype, Q, bits=bits, min_size=min_size, channel_axis=axis,
                       caller="segment()")
    inside = None if mask is None else mask_array(mask, grid_of(array.shape, checked.channel_axis))
    _check_progress(progress)
    means, collapse = segment_image(checked, array, inside, progress)
    for warning in (colour, collapse):
        if warning is not None:
            warnings.warn(warning, stacklevel=2)
    result: NDArray[_Pixel] = means
    return result


def _check_progress(progress: Any) -> None:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, got {type(progress).__name__}")


def regions(
    image: NDArray[_Pixel],
    Q: float = DEFAULT_Q,
    *,
    bits: Bits = AUTO,
    min_size: int = 1,
    progress: Callable[[float], object] | None = None,
    channel_axis: int | None | NotGiven = NOT_GIVEN,
    mask: ArrayLike | None = None,
    spacing: Sequence[float] | None = None,
    measure: Mapping[str, ArrayLike] | None = None,
) -> Regions[_Pixel]:
    """Segment a 2-D image or a 3-D volume into numbered regions, their means and a table.

    The pixels are 8-, 16- or 32-bit integers (uint8, uint16, uint32, int8,
    int16, int32), greyscale or with a channel axis. The run releases the
    interpreter lock, so other threads (a viewer, other calls of
    `regions()`) go on meanwhile. It works on its own copy of the image and
    the mask, taken when it begins: what other threads (or `progress`)
    write to them meanwhile does not change the result.

    Parameters
    ----------
    image : numpy.ndarray
        uint8, uint16, uint32, int8, int16 or int32 pixels, 2-D or 3-D (plus
        a channel axis, if `channel_axis` names one).
    Q : float, optional
        The merge test's Q, as for `segment()`: the larger, the more (and
        smaller) regions.
    bits : int or "auto" or None, optional
        The levels the merge test measures differences against.
        ``"auto"`` (the default): the values' own span, from their smallest
        to their largest value inside the mask (see Notes). None: the type's
        full range, the levels of the `velk_srm` classes. ``bits=b``: the
        data uses only b significant bits (a 12-bit camera stored as uint16:
        ``bits=12``), ``2**b`` levels, the same for every image of an
        instrument whatever its span; signed pixels with ``bits=b`` are
        b-bit data in a wider type.
    min_size : int, optional
        Every region of fewer than `min_size` pixels is merged into a
        neighbour, visiting the pairs of neighbours again in the order of
        the merge pass.
    progress : callable or None, optional
        If given, called with the fraction done, from 0 to 1.0, about 100
        times; an exception raised in it stops the run and propagates.
    channel_axis : int or None, optional
        Axis k holds C channels (RGB, stains, bands) of the same pixel type;
        the other axes are the image or volume. Pairs of neighbours are
        visited in ascending order of their largest channel difference, and
        two regions merge when the test accepts the difference of their
        means in every channel. One channel gives the greyscale result.
        Not given, an array of shape (H, W, 3) or (H, W, 4) is read as a
        volume and warns (see Warns), since it is more likely colour: pass
        ``channel_axis=-1`` for colour, or ``channel_axis=None`` for a
        volume, which does not warn.
    mask : array_like of bool or None, optional
        A boolean array of the grid's shape. Pixels where it is False belong
        to no region (label 0, mean 0); regions never reach across them, and
        the merge test counts only the pixels inside.
    spacing : sequence of float or None, optional
        The size of a pixel along each grid axis, in the array's axis order
        (a volume of 2 µm planes and 0.5 µm pixels: ``(2, 0.5, 0.5)``).
        With it, the table's ``area`` is the physical area or volume
        (float64) and its centroids are in physical units, as
        ``skimage.measure.regionprops_table(..., spacing=...)`` gives them;
        ``num_pixels`` and the boxes stay in pixels. It never changes the
        segmentation.
    measure : mapping of str to array_like, or None, optional
        Other images to measure per region, by name: each of the grid's
        shape, or the grid's shape and a channel axis last, of any numeric
        type. Each adds the columns NAME_mean, NAME_min, NAME_max and
        NAME_std (NAME_mean-0, ... per channel), as regionprops_table's
        intensity_* columns of that image (population standard deviation;
        a NaN makes the region's four values NaN); min and max in the
        image's type. Pixels outside the mask are not measured.

    Returns
    -------
    Regions
        ``labels`` (uint32, numbered 1..count), ``means`` (the image's shape
        and pixel type) and ``table`` (a dict of 1-D arrays, one row per
        region).

    Raises
    ------
    TypeError
        For any other pixel type (nothing is cast here; `to_levels` maps
        floats onto integer levels), and for arguments of a type not taken.
    ValueError
        For a rank other than 2 or 3, a `Q` that is not a positive finite
        number, `bits` outside 1..the type's bits or below the data (values
        at or above ``2**bits``; for signed pixels outside
        ``-2**(bits-1)..2**(bits-1) - 1``), a `min_size` below 1, a
        `channel_axis` that is not an axis of the image, a mask of another
        shape than the grid's, a `spacing` that is not one positive finite
        number per grid axis, and a `measure` of another shape, of values
        that are not numbers, or of a name that is no identifier or clashes
        with the table's own columns.
    MemoryError
        Before anything is allocated, when the run would need more memory at
        its peak than this process may use (its memory cgroup's limit or the
        machine's available memory, whichever leaves less); the message
        gives both figures. The environment variable
        ``VELK_SRM_MEMORY_CHECK=0`` turns that check off.

    Warns
    -----
    ChannelAxisWarning
        A UserWarning, for an array shaped like colour, (H, W, 3) or
        (H, W, 4), read as a volume because no `channel_axis` was given.
    CollapseWarning
        A UserWarning, when the whole image became one region although the
        pixels it measured (inside the mask) are not all equal (and
        `min_size` left room for two regions); it says what to try:
        ``bits="auto"`` when the run measured against more levels than the
        values' own span, or a larger `Q`.

    Notes
    -----
    Since the partition depends only on the differences between pixels and
    on the number of levels, an offset is removed exactly:

    - ``bits="auto"``: ``regions(x, bits="auto")`` is
      ``regions(u, bits=b)`` with ``u = x - x.min()`` as the unsigned type
      of x's width and b the fewest bits that hold ``x.max() - x.min()``
      (at least 1), its means and the table's intensities shifted back into
      x's type and values. With a mask, the smallest and largest values
      inside it; with channels, over all of them: one offset keeps the
      differences between channels comparable, as the one number of levels
      measuring them all assumes.
    - Signed pixels without `bits` are taken with the levels of their
      width, as the unsigned type of that width after adding
      ``2**(width - 1)``, and shifted back. Signed pixels with ``bits=b``
      are b-bit data in a wider type: their values must lie in
      ``-2**(b-1)..2**(b-1) - 1``, shifted by ``2**(b-1)`` onto
      ``0..2**b - 1`` (so ``bits=16`` on int16 is the default).

    Shifted back, the means are the regions' means rounded down (as the
    unsigned run truncates them) and ``intensity_mean`` is the run's mean
    plus the offset, in float64; labels, areas, boxes and centroids are
    those of the run.

    Examples
    --------
    >>> import numpy as np
    >>> from velk_srm_tools import regions
    >>> image = np.zeros((64, 64), dtype=np.uint16)
    >>> image[16:48, 16:48] = 3000
    >>> found = regions(image, bits=12)
    >>> found.count
    2
    >>> found.table["area"].tolist()
    [3072, 1024]
    """
    array = np.asarray(image)
    axis, colour = channel_axis_default(channel_axis, array.shape, "regions()")
    checked = settings(array.shape, array.dtype, Q, bits=bits, min_size=min_size, channel_axis=axis,
                       spacing=spacing)
    grid = grid_of(array.shape, checked.channel_axis)
    inside = None if mask is None else mask_array(mask, grid)
    others = measure_arrays(measure, grid)
    _check_progress(progress)
    found, collapse = run_image(checked, array, inside, progress, measure=others)
    for warning in (colour, collapse):
        if warning is not None:
            warnings.warn(warning, stacklevel=2)
    return found
