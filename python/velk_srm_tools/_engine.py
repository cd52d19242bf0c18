"""The engine under every front end.

A run's arguments are checked once, at the entry, into `Settings`; each image
then costs one native pass for its value range (when `bits` asks for one),
the memory admission, and one native run, which applies the offset while it
takes its snapshot of the pixels. `segment_images` is the one loop over the
images of a stack (the batch job, the Dask stacks and napari's planes call
it). The engine never warns: warnings come back as values, so that a front
end in a worker thread hands them to its caller instead of touching the
process's warning filters.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Generic, Literal, TypeVar

import numpy as np
from numpy.typing import NDArray

from . import _regions
from . import _table
from ._checks import (
    AUTO, INTEGER_TYPES, Levels, auto_setting, bits_setting, channel_axis_value, grid_of, grid_rank, integer_dtype,
    levels_for, measured_values, min_size_value, native, q_value, setting, signed_bits, spacing_value, unsigned_type,
)
from ._memory import admitted, table_bytes

__all__ = ["Bits", "RUNS", "RANGES", "MEASURES", "measured", "adjacency_of", "Settings", "settings", "prepared", "image_levels", "Regions", "CollapseWarning",
           "run_image",
           "segment_image", "Images", "segment_images", "collapse_message", "value_range"]

# The result has the pixel type of the image; type checkers flag other types.
_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32)

#: bits: the data's significant bits, "auto" for the values' own span, or None.
Bits = int | Literal["auto"] | None

#: The native run of each rank and (unsigned) pixel type.
RUNS: dict[tuple[int, np.dtype[Any]], Any] = {
    (ndim, np.dtype(name)): getattr(_regions, f"regions{ndim}d_{name}")
    for ndim in (2, 3) for name in ("uint8", "uint16", "uint32")
}

#: The native one-pass value range of each pixel type, signed ones included.
RANGES: dict[np.dtype[Any], Any] = {dtype: getattr(_regions, f"value_range_{dtype.name}") for dtype in INTEGER_TYPES}

#: The native measurement of another image per region, by its values' type.
MEASURES: dict[np.dtype[Any], Any] = {
    np.dtype(name): getattr(_regions, f"measure_{name}")
    for name in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64")
}


@dataclass(frozen=True)
class Settings:
    """A run's arguments, checked: what every image of the call is segmented
    with.

    Attributes
    ----------
    q : float
        The merge test's Q.
    bits : int or "auto" or None
        As the caller gave it, checked against the pixel type.
    min_size : int
        Regions smaller than this are merged into a neighbour.
    dtype : numpy.dtype
        The pixel type, in native byte order (signed types included).
    ndim : int
        The rank of the grid, 2 or 3.
    channel_axis : int or None
        The channel axis of one image, from 0; None for greyscale.
    caller : str
        How refusals name the call ("regions()", "velk-srm").
    bits_name : str
        How refusals spell `bits` ("bits", "--bits").
    spacing : tuple of float or None
        The size of a pixel along each grid axis, for the table's physical
        units; None: pixels. It never changes the segmentation.
    """

    q: float
    bits: Bits
    min_size: int
    dtype: np.dtype[Any]
    ndim: int
    channel_axis: int | None
    caller: str = "regions()"
    bits_name: str = "bits"
    spacing: tuple[float, ...] | None = None


def settings(shape: tuple[int, ...], dtype: Any, Q: Any, *, bits: Any = None, min_size: Any = 1,
             channel_axis: Any = None, caller: str = "regions()", bits_name: str = "bits",
             axis_name: str = "channel_axis", spacing: Any = None, spacing_name: str = "spacing") -> Settings:
    """Check the arguments of a run on images of one shape and pixel type.

    Parameters
    ----------
    shape : tuple of int
        The shape of one image, its channels included.
    dtype : dtype-like
        Its pixel type.
    Q, bits, min_size, channel_axis, spacing
        As `regions()` takes them.
    caller, bits_name, axis_name, spacing_name : str
        How refusals name the call, the `bits` setting, the channel axis
        and the spacing.

    Returns
    -------
    Settings
        The checked arguments, `dtype` in native byte order.

    Raises
    ------
    TypeError
        For a pixel type or an argument of a type that is not taken.
    ValueError
        For a value out of range, or an image that is neither 2-D nor 3-D.
    """
    q = q_value(Q)
    axis = channel_axis_value(channel_axis, tuple(shape), caller, axis_name)
    if axis is None:
        grid_rank(tuple(shape), caller)
    pixel = integer_dtype(dtype, caller)
    b = bits_setting(bits, pixel, bits_name)
    size = min_size_value(min_size)
    ndim = len(shape) - (axis is not None)
    return Settings(q, b, size, pixel, ndim, axis, caller, bits_name, spacing_value(spacing, ndim, spacing_name))


def value_range(array: np.ndarray, channels: int = 0, mask: np.ndarray | None = None) -> tuple[int, int] | None:
    """The smallest and largest value of a C-contiguous image, in one native pass.

    The pass releases the interpreter lock.

    Parameters
    ----------
    array : numpy.ndarray
        C-contiguous pixels of a type of `RANGES`, channels last.
    channels : int
        The number of channels along the last axis; 0 for greyscale.
    mask : numpy.ndarray or None
        One byte per pixel of the grid, nonzero inside; None for every
        pixel.

    Returns
    -------
    tuple of int or None
        (smallest, largest) over the pixels inside `mask`; None when there
        is no pixel.
    """
    found: tuple[int, int] | None = RANGES[array.dtype](array, channels, mask)
    return found


@dataclass(frozen=True, repr=False)
class Regions(Generic[_Pixel]):
    """The outcome of `regions()`: labels, means and region table of one run.

    Attributes
    ----------
    labels : numpy.ndarray of uint32
        The grid's shape (the image's without its channel axis). Regions are
        numbered 1..count in the raster order of their first pixel; 0 marks
        the pixels outside the mask, if one was given.
    means : numpy.ndarray
        The image's shape and pixel type; every pixel holds the mean of its
        region, rounded down (what `segment()` returns), in every channel; 0
        outside the mask.
    table : dict of str to numpy.ndarray
        One row per region, as a dict of 1-D arrays named like the columns of
        `skimage.measure.regionprops_table`: label, area, num_pixels,
        bbox-0.., centroid-0.., intensity_mean, intensity_min,
        intensity_max, intensity_std (with a channel axis, one column per
        channel: intensity_mean-0, ...), then NAME_mean, NAME_min, NAME_max
        and NAME_std for each other image measured. With a spacing, area is
        the physical area (or volume, float64) and the centroids are in
        physical units. Row i is label i + 1. ``pandas.DataFrame(table)``
        makes a data frame of it.
    """

    labels: NDArray[np.uint32]
    means: NDArray[_Pixel]
    table: dict[str, NDArray[Any]]

    @property
    def count(self) -> int:
        """The number of regions."""
        return len(self.table["label"])

    def adjacency(self) -> dict[str, NDArray[np.int64]]:
        """Which regions touch, and along how many pixel faces.

        Two regions touch where a pixel of one and a pixel of the other are
        neighbours across a face: 4-connected in 2-D, 6-connected in 3-D.
        Pixels outside the mask belong to no region and touch nothing.

        Returns
        -------
        dict of str to numpy.ndarray of int64
            ``label_a`` and ``label_b`` (``label_a < label_b``, sorted by
            label_a, then label_b) and ``pairs``, the number of neighbour
            pixel pairs with one pixel in each.
            ``pandas.DataFrame(found.adjacency())`` makes a data frame of
            it; ``networkx.Graph(zip(a, b))`` a graph.

        Examples
        --------
        >>> import numpy as np
        >>> from velk_srm_tools import regions
        >>> image = np.zeros((4, 6), np.uint8)
        >>> image[:, 3:] = 200
        >>> regions(image).adjacency()
        {'label_a': array([1]), 'label_b': array([2]), 'pairs': array([4])}
        """
        return adjacency_of(self.labels)

    def polygons(self, transform: Any = None, crs: Any = None) -> Any:
        """The regions of a 2-D image as polygons with their table, for GIS.

        Each polygon covers exactly its region's pixels, holes included,
        along the pixels' edges.

        Parameters
        ----------
        transform : affine.Affine or sequence of 6 floats or None, optional
            From pixel corners (x = column, y = row; pixel (0, 0) covers
            [0, 1] x [0, 1]) to the image's coordinates, as rasterio gives
            it: ``(a, b, c, d, e, f)`` with x' = a x + b y + c and
            y' = d x + e y + f. None: the pixel corners themselves.
        crs : object or None, optional
            The coordinate reference system of the coordinates, as
            `geopandas.GeoDataFrame` takes it ("EPSG:32633", a WKT string,
            a `pyproj.CRS`).

        Returns
        -------
        geopandas.GeoDataFrame
            One row per region, in label order: the table's columns and a
            geometry (a Polygon; a MultiPolygon only for a region of parts
            that meet at corners alone, which a run does not make).

        Raises
        ------
        ValueError
            For a 3-D grid, or a transform that is not 6 finite numbers
            of an invertible map.
        ImportError
            When geopandas is missing (``pip install "velk-srm[gis]"``).

        Examples
        --------
        >>> import numpy as np
        >>> from velk_srm_tools import regions
        >>> image = np.zeros((4, 6), np.uint8)
        >>> image[1:3, 1:3] = 200
        >>> frame = regions(image).polygons()
        >>> frame.geometry.area.tolist(), frame["num_pixels"].tolist()
        ([20.0, 4.0], [20, 4])
        """
        from ._polygons import polygons

        return polygons(self.labels, self.table, transform, crs)

    def __repr__(self) -> str:
        return f"Regions(count={self.count}, shape={self.labels.shape}, dtype={self.means.dtype})"


def adjacency_of(labels: np.ndarray) -> dict[str, NDArray[np.int64]]:
    """Which regions of a label image touch, as `Regions.adjacency` gives it.

    Parameters
    ----------
    labels : numpy.ndarray
        uint32 labels of any rank; 0 is no region.

    Returns
    -------
    dict of str to numpy.ndarray of int64
        ``label_a``, ``label_b`` and ``pairs``.
    """
    a, b, pairs = _regions.adjacency(np.ascontiguousarray(labels, dtype=np.uint32))
    return {"label_a": a, "label_b": b, "pairs": pairs}


class CollapseWarning(UserWarning):
    """The whole image became one region although the pixels it measured differ.

    A UserWarning: the pixels it measured (inside the mask) are not all
    equal, so one region is not the answer the data asks for. Such data
    needs ``bits="auto"`` (when the run measured against more levels than
    the data's own span) or a larger Q.

    Parameters
    ----------
    message : str
        What the warning says.
    low, high : int
        The smallest and largest value of the pixels measured.
    signed : bool, optional
        Whether the pixels are of a signed type.
    run_bits : int or None, optional
        The bits of the levels the run measured against; None: those of
        the span.

    Attributes
    ----------
    low : int
        The smallest value of the pixels measured.
    high : int
        The largest value of the pixels measured.
    bits : int
        The `bits=` that holds them (the bits of `high`; for signed pixels,
        of two's complement).
    auto_bits : int
        The number of bits ``bits="auto"`` would use, those of high - low.
    run_bits : int
        The bits of the levels the run measured differences against.
    """

    def __init__(self, message: str, low: int, high: int, signed: bool = False, run_bits: int | None = None) -> None:
        super().__init__(message)
        self.low = low
        self.high = high
        self.bits = signed_bits(low, high) if signed else self.bits_for(high)
        self.auto_bits = self.bits_for(high - low)
        self.run_bits = self.auto_bits if run_bits is None else run_bits

    @staticmethod
    def bits_for(value: int) -> int:
        """The number of bits that holds a value.

        Parameters
        ----------
        value : int
            A value of 0 or more.

        Returns
        -------
        int
            Its bit length, at least 1.
        """
        return max(1, value.bit_length())


def collapse_message(collapses: list[CollapseWarning], dtype: Any, caller: str = "regions()",
                     name: str = "bits", images: int | None = None) -> str:
    """The one line that says one or more images became a single region, and what to try.

    Parameters
    ----------
    collapses : list of CollapseWarning
        One for each image that became a single region (at least one).
    dtype : dtype-like
        The images' pixel type.
    caller : str
        How the line names the call, for a function ("regions()").
    name : str
        How the caller spells `bits`: "bits" for an argument, "--bits" for
        an option, which also words the line for the command line.
    images : int or None
        The stack's number of images; None for one image.

    Returns
    -------
    str
        One line, without a trailing newline.
    """
    low = min(c.low for c in collapses)
    high = max(c.high for c in collapses)
    bits = max(c.bits for c in collapses)
    auto = max(c.auto_bits for c in collapses)
    run = max(c.run_bits for c in collapses)
    option = name.startswith("-")
    if images is None:
        which = "became a single region" if option else "the whole image became one region"
    else:
        which = f"{len(collapses)} of its {images} images became a single region each"
    start = f"{which}: " if option else f"{caller}: {which}; "
    raise_q = "raise -Q" if option else "raise Q"
    if auto >= run:  # its own span already: only a larger Q separates the values
        return (f"{start}its values ({low}..{high}) differ, but the merge test at this Q, measuring them against "
                f"{2 ** run} levels, merged them all; {raise_q}")
    # bits= that holds the values as they are measures against more levels
    # than their span needs whenever they start far from 0 (an offset).
    same = (f"as {setting(name, bits)} would" if bits == auto else
            f"{setting(name, bits)}, which holds the values as they are, measures against {2 ** (bits - auto)} "
            "times as many levels")
    return (
        f"{start}its values ({low}..{high}) differ, but the merge test measured their differences against "
        f"{2 ** run} levels; {'add' if option else 'pass'} {auto_setting(name)} to measure them against their own "
        f"span ({auto} bits, {low}..{high} taken as 0..{high - low}; {same}); otherwise {raise_q}"
    )


def _forced(settings: Settings, measured: int) -> bool:
    """Whether min_size alone leaves one region: no two regions of at least
    min_size pixels fit in the `measured` pixels."""
    return 2 * settings.min_size > measured


def _collapse(settings: Settings, array: np.ndarray, channels: int, mask: np.ndarray | None,
              levels: Levels) -> CollapseWarning | None:
    """The warning due for an image that became one region: None when the
    pixels it measured (inside the mask) are all equal, since one region is
    then the answer."""
    span = value_range(array, channels, mask)
    if span is None or span[0] == span[1]:
        return None
    low, high = span
    run_bits = levels.levels.bit_length() - 1
    signed = settings.dtype.kind == "i"
    found = CollapseWarning("", low, high, signed=signed, run_bits=run_bits)
    message = collapse_message([found], settings.dtype, settings.caller, settings.bits_name)
    return CollapseWarning(message, low, high, signed=signed, run_bits=run_bits)


def prepared(settings: Settings, image: np.ndarray) -> np.ndarray:
    """The image as the native run reads it.

    Parameters
    ----------
    settings : Settings
        The checked arguments; their channel axis is the image's.
    image : numpy.ndarray
        One image.

    Returns
    -------
    numpy.ndarray
        The image in native byte order, C-contiguous and aligned, its
        channels last: a copy only where it is not so.
    """
    array = native(image)
    if settings.channel_axis is not None and settings.channel_axis != array.ndim - 1:
        return np.ascontiguousarray(np.moveaxis(array, settings.channel_axis, -1))
    if not (array.flags.c_contiguous and array.flags.aligned):
        return np.ascontiguousarray(array)
    return array


def image_levels(settings: Settings, array: np.ndarray, channels: int, mask: np.ndarray | None) -> Levels:
    """The offset and levels of one image.

    Its value range, over the pixels inside the mask, is read in one native
    pass when `bits` needs it.

    Parameters
    ----------
    settings : Settings
        The checked arguments.
    array : numpy.ndarray
        The image as `prepared` made it, channels last.
    channels : int
        The number of channels; 0 for greyscale.
    mask : numpy.ndarray or None
        One byte per pixel of the grid, nonzero inside.

    Returns
    -------
    Levels
        As `levels_for` makes them.

    Raises
    ------
    ValueError
        For values beyond `bits`.
    """
    bits = settings.bits
    span: tuple[int, int] | None = None
    if bits == AUTO:
        span = value_range(array, channels, mask)
    elif bits is not None:
        span = value_range(array, channels, mask)  # outside the mask (no-data) takes no part
    return levels_for(settings.dtype, bits, span, settings.bits_name, mask, settings.channel_axis)


def _mean_image(settings: Settings, levels: Levels, means: np.ndarray) -> np.ndarray:
    """The run's mean image in the image's type, values and axis order."""
    if settings.channel_axis is not None:
        means = np.moveaxis(means, -1, settings.channel_axis)  # back where the caller had the channels
    return levels.back_image(means)


def run_image(settings: Settings, image: np.ndarray, mask: np.ndarray | None = None,
              progress: Callable[[float], object] | None = None, *,
              wait_for_memory: bool = False,
              used: list[Levels] | None = None,
              measure: dict[str, Any] | None = None) -> tuple[Regions[Any], CollapseWarning | None]:
    """Labels, means and table of one image, and the collapse warning due.

    Parameters
    ----------
    settings : Settings
        The checked arguments; `image` has their pixel type and rank.
    image : numpy.ndarray
        One image, its channels on `settings.channel_axis`.
    mask : numpy.ndarray or None
        One byte per pixel of the grid, nonzero inside (``_checks.mask_array``).
    progress : callable or None
        Called with the fraction done; what it raises stops the run.
    wait_for_memory : bool
        A run that would fit alone, but not beside the runs of this process
        in flight, waits for them to end instead of being refused.
    used : list of Levels or None
        When given, the levels the run measured against are appended to it
        (a caller that reports the bits a run used).
    measure : dict of str to array_like or None
        Other images measured per region, checked by
        ``_checks.measure_arrays`` against the grid.

    Returns
    -------
    regions : Regions
        Labels, means and table of the image.
    collapse : CollapseWarning or None
        The warning due when the image became one region, else None.

    Raises
    ------
    ValueError
        For values beyond `bits`.
    MemoryError
        When the run would not fit in the memory this process may use.
    """
    run = _native_run(settings, image, mask, progress, table=True, wait=wait_for_memory, used=used,
                      measure=measure or {})
    labels, means, area, low, high, centroid, mean, lowest, highest, std = run.result
    levels = run.levels
    values = {"area": area, "bbox": [*low, *high], "centroid": centroid,
              "intensity_mean": levels.back_means(mean), "intensity_min": levels.back(lowest),
              "intensity_max": levels.back(highest), "intensity_std": std}
    table = _table.from_run(values, len(run.grid), run.channels, spacing=settings.spacing, measured=run.measured)
    collapse = run.collapse(len(area), int(area[0]) if len(area) == 1 else 0)
    return Regions(labels, _mean_image(settings, levels, means), table), collapse


def segment_image(settings: Settings, image: np.ndarray, mask: np.ndarray | None = None,
                  progress: Callable[[float], object] | None = None) -> tuple[np.ndarray, CollapseWarning | None]:
    """The mean image of one image, without the labels and the table.

    Parameters
    ----------
    settings : Settings
        The checked arguments; `image` has their pixel type and rank.
    image : numpy.ndarray
        One image, its channels on `settings.channel_axis`.
    mask : numpy.ndarray or None
        One byte per pixel of the grid, nonzero inside.
    progress : callable or None
        Called with the fraction done; what it raises stops the run.

    Returns
    -------
    means : numpy.ndarray
        What ``run_image(...)[0].means`` holds.
    collapse : CollapseWarning or None
        The warning due when the image became one region, else None.

    Raises
    ------
    ValueError
        For values beyond `bits`.
    MemoryError
        When the run would not fit in the memory this process may use.
    """
    run = _native_run(settings, image, mask, progress, table=False)
    means, count = run.result
    measured = math.prod(run.grid) if mask is None else int(np.count_nonzero(mask))
    return _mean_image(settings, run.levels, means), run.collapse(count, measured)


@dataclass(frozen=True)
class _Run:
    """One native run: the image as it read it, its levels, and what it returned."""

    settings: Settings
    array: np.ndarray
    mask: np.ndarray | None
    channels: int
    grid: tuple[int, ...]
    levels: Levels
    result: tuple[Any, ...]
    measured: dict[_table.Measured, dict[str, Any]] = field(default_factory=dict)

    def collapse(self, count: int, measured: int) -> CollapseWarning | None:
        """The warning due for `count` regions over `measured` pixels: only
        one region, which min_size did not force."""
        if count != 1 or _forced(self.settings, measured):
            return None
        return _collapse(self.settings, self.array, self.channels, self.mask, self.levels)


def measured(measure: dict[str, Any], rank: int) -> list[_table.Measured]:
    """What the table's columns of other images need: name, channels, type.

    Parameters
    ----------
    measure : dict of str to array_like
        The images, checked by ``_checks.measure_arrays``.
    rank : int
        The number of their axes before a channel axis (the grid's, and a
        stack's leading axes).

    Returns
    -------
    list of _table.Measured
        One for each image, in order.
    """
    return [_table.Measured(name, int(array.shape[-1]) if array.ndim > rank else 0,
                            np.dtype(array.dtype).newbyteorder("="))
            for name, array in measure.items()]


def _measure(labels: np.ndarray, count: int, measure: dict[str, Any], grid: tuple[int, ...],
             admission: Any) -> dict[_table.Measured, dict[str, Any]]:
    """Mean, min, max and standard deviation of each image per region:
    one native pass each, on a copy of its own."""
    found: dict[_table.Measured, dict[str, Any]] = {}
    for other, array in zip(measured(measure, len(grid)), measure.values(), strict=True):
        width = max(other.channels, 1)
        # The snapshot, the native pass's sums and the columns.
        admission.grow(math.prod(grid) * width * np.dtype(array.dtype).itemsize + count * width * 80,
                       f"measuring {other.name!r}")
        values = measured_values(array)
        mean, low, high, std = MEASURES[values.dtype](labels, values, other.channels, count)
        found[other] = {"mean": mean, "min": low.astype(other.dtype, copy=False),
                        "max": high.astype(other.dtype, copy=False), "std": std}
    return found


def _native_run(settings: Settings, image: np.ndarray, mask: np.ndarray | None,
                progress: Callable[[float], object] | None, *, table: bool, wait: bool = False,
                used: list[Levels] | None = None, measure: dict[str, Any] | None = None) -> _Run:
    """Admission, the image as the run reads it, its levels, and the native
    run: with the table (labels, means and columns) or the means alone; then
    the other images measured over its labels."""
    image = native(image)  # once: a byte-swapped image is copied here only
    channels = 0 if settings.channel_axis is None else image.shape[settings.channel_axis]
    grid = grid_of(image.shape, settings.channel_axis)
    # Beyond the pixel count, a larger minimum size changes nothing.
    minimum = min(settings.min_size, math.prod(grid) + 1)
    # MemoryError before the run allocates; its peak is held against other
    # runs of this process until it ends, and its table is admitted once the
    # merge has said how many regions it has.
    with admitted(image, settings.channel_axis, mask, caller=settings.caller, wait=wait) as admission:
        array = prepared(settings, image)
        levels = image_levels(settings, array, channels, mask)
        if used is not None:
            used.append(levels)
        unsigned = unsigned_type(settings.dtype)
        offset = levels.offset % 2 ** (8 * unsigned.itemsize)
        run = RUNS[(len(grid), unsigned)]
        if table:
            def admit_table(count: int) -> None:
                admission.grow(table_bytes(count, len(grid), channels, unsigned.itemsize),
                               f"the table of the {count} regions it found")

            result = run(array.view(unsigned), settings.q, levels.levels, minimum, progress, channels, mask,
                         offset=offset, admit_table=admit_table)
            measured = _measure(result[0], len(result[2]), measure or {}, grid, admission)
            return _Run(settings, array, mask, channels, grid, levels, tuple(result), measured)
        else:
            result = run(array.view(unsigned), settings.q, levels.levels, minimum, progress, channels, mask,
                         offset=offset, table=False)
    return _Run(settings, array, mask, channels, grid, levels, tuple(result))


@dataclass
class Images:
    """What `segment_images` found in the images of a stack.

    Attributes
    ----------
    labels : numpy.ndarray of uint32 or None
        The leading axes and the grid; each image numbered 1..R on its own.
    means : numpy.ndarray or None
        The stack's shape and pixel type.
    tables : list of (tuple of int, dict)
        Each image's index over the leading axes and its region table.
    collapses : list of CollapseWarning
        One for each image that became a single region when it should not.
    bits : list of int
        The bits each image's merge test measured against, as `bits` was
        resolved for it (the pixel type's width when not given, the span's
        for "auto"), in the order of `tables`.
    adjacency : list of (tuple of int, dict)
        Each image's index and its regions' adjacency, when asked for.
    spacing : bool
        Whether the tables are in physical units.
    measured : list of _table.Measured
        The other images measured per region.
    leading : tuple of int
        The shape of the stack's leading axes.
    """

    labels: NDArray[np.uint32] | None
    means: np.ndarray | None
    tables: list[tuple[tuple[int, ...], dict[str, NDArray[Any]]]] = field(default_factory=list)
    collapses: list[CollapseWarning] = field(default_factory=list)
    bits: list[int] = field(default_factory=list)
    adjacency: list[tuple[tuple[int, ...], dict[str, NDArray[np.int64]]]] = field(default_factory=list)
    spacing: bool = False
    measured: list[_table.Measured] = field(default_factory=list)
    leading: tuple[int, ...] = ()

    @property
    def count(self) -> int:
        """The number of regions over all the images."""
        return sum(len(table["label"]) for _, table in self.tables)

    def table(self, ndim: int, channels: int, dtype: Any) -> dict[str, NDArray[Any]]:
        """One table of every image's regions, with the image's index columns first.

        Parameters
        ----------
        ndim : int
            The rank of one image's grid.
        channels : int
            The number of channels; 0 for greyscale.
        dtype : dtype-like
            The pixel type, of the intensity columns.

        Returns
        -------
        dict of str to numpy.ndarray
            The table, as `_table.join` makes it.
        """
        return _table.join(self.tables, self.leading, ndim, channels, dtype, spacing=self.spacing, measured=self.measured)

    def adjacency_table(self) -> dict[str, NDArray[Any]]:
        """One table of every image's adjacency, with the image's index columns first.

        Returns
        -------
        dict of str to numpy.ndarray
            ``label_a``, ``label_b`` and ``pairs`` of each image, after the
            image's index columns as the region table has them.
        """
        return _table.join_adjacency(self.adjacency, self.leading)


def segment_images(settings: Settings, stack: np.ndarray, mask: np.ndarray | None = None,
                   progress: Callable[[float], object] | None = None, *, labels: bool = True,
                   means: bool = True, wait_for_memory: bool = False, measure: dict[str, Any] | None = None,
                   adjacency: bool = False) -> Images:
    """Segment each image of a stack on its own, numbered 1..R.

    Parameters
    ----------
    settings : Settings
        The checked arguments of one image.
    stack : numpy.ndarray
        Leading axes, then one image (its channels on
        `settings.channel_axis`, counted within the image).
    mask : numpy.ndarray or None
        One byte per pixel, nonzero inside: of the grid (one mask for every
        image) or of the leading axes and the grid (one per image).
    progress : callable or None
        Called with the fraction of the whole stack done; what it raises
        stops the run (a cancel) and propagates.
    labels, means : bool
        Whether to keep each image's labels and mean image.
    wait_for_memory : bool
        As for `run_image`.
    measure : dict of str to array_like or None
        Other images measured per region, of the stack's shape (with or
        without a channel axis last), checked by ``_checks.measure_arrays``.
    adjacency : bool
        Whether to find each image's adjacency.

    Returns
    -------
    Images
        Labels, means, tables and collapse warnings of the images.

    Raises
    ------
    ValueError
        For values beyond `bits`.
    MemoryError
        When a run would not fit in the memory this process may use.
    """
    image_rank = settings.ndim + (settings.channel_axis is not None)
    leading = stack.shape[: stack.ndim - image_rank]
    grid = grid_of(stack.shape[len(leading):], settings.channel_axis)
    others = measure or {}
    found = Images(np.empty(leading + grid, dtype=np.uint32) if labels else None,
                   np.empty(stack.shape, dtype=settings.dtype) if means else None,
                   spacing=settings.spacing is not None, measured=measured(others, len(leading) + len(grid)),
                   leading=tuple(leading))
    count = max(1, math.prod(leading))
    per_image = mask is not None and mask.ndim > len(grid)
    for number, index in enumerate(np.ndindex(*leading)):
        report = progress
        if progress is not None and leading:
            def report(fraction: float, number: int = number) -> object:
                return progress((number + fraction) / count)  # of the whole stack

        image_mask = mask[index] if per_image and mask is not None else mask
        used: list[Levels] = []
        regions, collapse = run_image(settings, stack[index], image_mask, report, wait_for_memory=wait_for_memory,
                                      used=used, measure={name: array[index] for name, array in others.items()})
        if adjacency:
            found.adjacency.append((index, regions.adjacency()))
        found.bits.extend(levels.bits or 8 * levels.dtype.itemsize for levels in used)
        if found.labels is not None:
            found.labels[index] = regions.labels
        if found.means is not None:
            found.means[index] = regions.means
        found.tables.append((index, regions.table))
        if collapse is not None:
            found.collapses.append(collapse)
    return found
