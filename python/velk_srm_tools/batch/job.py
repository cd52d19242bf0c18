"""One job, whatever its source: read, convert as asked, check, segment
every image, write.

The steps between reading and writing are the same for every source, so an
option means the same for a PNG as for an OME-Zarr image. Runs in threads,
worker processes and on cluster workers alike: it keeps no state, takes
the run's stop check as an argument, and raises nothing but `Cancelled`
(and what stops the process): every failure becomes the outcome's one line.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np

from .. import io
from .._checks import (
    grid_of, grey_needs_rgb, integer_dtype, mask_array, mask_not_binary, measure_arrays, native, uncastable_pixels,
    untaken_pixels,
)
from .._engine import Bits, Images, Settings, collapse_message, segment_images, settings
from ..arguments import NO_SPACING, TYPE_BITS
from ..convert import luminance, to_levels
from ..io import FileError
from .plan import Job
from .sources import CALLER, Pixels, Segmented, checked

CAST_TYPES = {"uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32}


@dataclass
class Outcome:
    """What became of one job: what it wrote, what it warns of, its failure, and what the log records.

    Attributes
    ----------
    written : list of Path
        The outputs written, the result first.
    warnings : list of str
        One line each.
    error : str or None
        Why the job failed, one line; None when it did not.
    shape : tuple of int or None
        The input's shape as read (or as its header declared).
    dtype : str or None
        The input's pixel type, in native byte order.
    regions : int or None
        The number of regions found.
    bits : tuple of (int, int) or None
        The fewest and the most bits measured against.
    spacing : str or None
        The spacing of the table, and where it came from: "spacing 2 x 0.5
        x 0.5 µm (the file's)".
    seconds : float or None
        How long the job took.
    """
    written: list[Path] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    error: str | None = None
    # What the log records: known once the input was read and segmented.
    shape: tuple[int, ...] | None = None
    dtype: str | None = None
    regions: int | None = None
    # The bits the merge test measured against: the fewest and the most over
    # the images of a stack, as `bits` was resolved for each.
    bits: tuple[int, int] | None = None
    # The spacing the table was measured with, as the input's line says it.
    spacing: str | None = None
    seconds: float | None = None


class Cancelled(BaseException):
    """The run is stopping: raised in the segmentation that a worker thread
    (or a cluster's worker) is in the middle of."""


def process(job: Job, should_stop: Callable[[], bool] | None = None) -> Outcome:
    """Segment one input and write what the job asks for.

    Every failure of the input becomes the outcome's error, one line. The
    job's listener, if any, is told the fraction done.

    Parameters
    ----------
    job : Job
        The job.
    should_stop : callable or None
        Asked while segmenting; when it says yes, the job is cancelled.

    Returns
    -------
    Outcome
        What became of the job.

    Raises
    ------
    Cancelled
        When `should_stop` said yes.
    """
    outcome = Outcome()
    started = time.monotonic()

    def progress(fraction: float) -> None:
        # Also lets the main thread's signal handlers run during a long serial run.
        if should_stop is not None and should_stop():
            raise Cancelled
        if job.listener is not None:
            job.listener(job, fraction)

    try:
        _run(job, outcome, progress)
    except FileError as error:
        outcome.error = str(error)
        if outcome.shape is None and error.shape is not None:
            outcome.shape, outcome.dtype = error.shape, error.dtype  # what its header declared
    except MemoryError as error:
        # The admission's message says how much is needed and how much is free.
        outcome.error = f"not enough memory to segment it: {io.one_line(error)}" if str(error) \
            else "not enough memory to segment it"
    except Exception as error:  # a fault of ours, still told in one line
        outcome.error = f"failed: {type(error).__name__}: {io.one_line(error)}"
    outcome.seconds = time.monotonic() - started
    return outcome


def _run(job: Job, outcome: Outcome, progress: Callable[[float], None]) -> None:
    options = job.options
    source = job.source
    pixels = source.read(options.max_pixels, options.series, options.channel_axis)
    # The log describes the input as read, also when a later step fails.
    outcome.shape, outcome.dtype = pixels.array.shape, _type_name(pixels.array.dtype)
    # From every channel, before --grey mixes them.
    unmeasured = _unmeasured(pixels, options.cast is not None)
    if options.grey:
        pixels = _grey(pixels, job)
    elif pixels.notice:
        outcome.warnings.append(pixels.notice)
    cast = _cast_to(pixels.array.dtype, options.cast, pixels.derived)
    image_shape = tuple(n for k, n in enumerate(pixels.array.shape) if k not in pixels.stack)
    dtype = pixels.array.dtype if cast is None else cast
    axis = _image_axis(pixels)
    spacing, outcome.spacing = _spacing(options.spacing, pixels, len(image_shape) - (axis is not None))
    # Every rule of the run checked once, here, for the type it will run on.
    run: Settings = checked(settings, image_shape, dtype, options.q, bits=_bits(options.bits, dtype),
                            min_size=options.min_size, channel_axis=axis, caller=CALLER,
                            bits_name="--bits", axis_name="--channel-axis", spacing=spacing,
                            spacing_name="--spacing")
    grid = grid_of(image_shape, run.channel_axis)
    if job.polygons is not None:
        io.require_gis()
        if pixels.stack or len(grid) != 2:
            what = f"a stack of {math.prod(pixels.array.shape[k] for k in pixels.stack)} images" if pixels.stack \
                else f"a {len(grid)}-D volume"
            raise FileError(f"--polygons makes polygons of one 2-D image; this input is {what}")
    mask = None if options.mask is None else _mask(options.mask, grid, options.max_pixels)
    stack_shape = tuple(pixels.array.shape[k] for k in pixels.stack)
    measure = _measured_files(options.measure, stack_shape + grid, options.max_pixels)
    inside = _inside(mask, unmeasured)
    if cast is not None:
        pixels = _cast(pixels, cast, inside)
    else:
        pixels = replace(pixels, array=native(pixels.array))
    source.prepare(pixels.array.dtype, len(grid), job.labels, job.preview is not None)
    found, collapsed, bits = _segment(pixels, run, inside, progress,
                                      means=source.WRITES_MEANS or job.preview is not None, measure=measure,
                                      adjacency=job.adjacency is not None)
    frame = None
    if job.polygons is not None:
        from .._polygons import polygons

        frame = polygons(found.labels, found.table, pixels.transform, pixels.crs)
    if collapsed:
        images = math.prod(pixels.array.shape[k] for k in pixels.stack) if pixels.stack else None
        outcome.warnings.append(collapse_message(collapsed, pixels.array.dtype, CALLER, "--bits", images))
    found.outside = inside is not None or pixels.nodata is not None
    if pixels.nodata is not None:
        pixels = _nodata_in_result(pixels, found, unmeasured, cast is not None, job, outcome)
    outcome.regions = found.count
    outcome.bits = (min(bits), max(bits)) if bits else None
    preview = job.preview
    if preview is not None and pixels.array.size == 0:
        # Nothing to draw; the result and the rest are written all the same.
        outcome.warnings.append("has no pixels: no preview written")
        preview = None
    # A stop between two writes leaves all of the job's outputs or none. The
    # result is written last: an OME-Zarr labels group puts itself in place,
    # and the others go in place just before it.
    with io.recording(job.record(preview is not None)), io.together():
        if job.labels is not None:
            source.write_labels(job.labels, found, pixels, options.q, options.compression)
        if job.table is not None:
            source.write_table(job.table, found)
        if job.adjacency is not None and found.adjacency is not None:
            io.write_table(job.adjacency, found.adjacency)
        if job.polygons is not None:
            io.write_polygons(job.polygons, frame)
        if preview is not None:
            source.write_preview(preview, found, pixels, options.q)
        source.write_result(job.result, found, pixels, options.q, options.compression)
    outcome.written += [path for path in (job.result, job.labels, job.table, preview, job.adjacency, job.polygons)
                        if path is not None]


def _spacing(given: tuple[float, ...] | str | None, pixels: Pixels,
             ndim: int) -> tuple[tuple[float, ...] | None, str | None]:
    """The spacing of the table, and how the input's line says it: --spacing
    as given, none for --spacing none, else what the file states with a
    physical unit."""
    if given == NO_SPACING:
        return None, None
    if given is not None:
        values = tuple(float(value) for value in given)
        return values, f"spacing {' x '.join(map(io.describe_q, values))} (--spacing)"
    stated = pixels.spacing
    if stated is None or len(stated) != ndim:
        return None, None
    unit = pixels.unit
    text = " x ".join(map(io.describe_q, stated)) + (f" {unit}" if unit else "")
    return tuple(stated), f"spacing {text} (the file's)"


def _measured_files(measure: tuple[tuple[str, Path], ...], shape: tuple[int, ...],
                    max_pixels: int) -> dict[str, np.ndarray]:
    """The images of --measure, read and checked against the input's grid
    (and stack); channels last."""
    found: dict[str, np.ndarray] = {}
    for name, path in measure:
        try:
            image = io.read(path, max_pixels)
        except FileError as error:
            raise FileError(f"--measure {name}={path}: {error}") from None
        values = image.pixels
        if image.channel_axis is not None:
            values = np.moveaxis(values, image.channel_axis, -1)
        found.update(checked(measure_arrays, {name: values}, shape, "--measure"))
    return found


def _type_name(dtype: np.dtype[Any]) -> str:
    return str(dtype.newbyteorder("=")) if dtype.byteorder in "<>" else str(dtype)


def _image_axis(pixels: Pixels) -> int | None:
    """The channel axis among the axes of one image of the stack."""
    if pixels.channel_axis is None:
        return None
    return pixels.channel_axis - sum(1 for k in pixels.stack if k < pixels.channel_axis)


# ---- conversions ------------------------------------------------------------------


def _grey(pixels: Pixels, job: Job) -> Pixels:
    """The luminance of RGB channels, in the pixels' own type; greyscale
    pixels stay as they are."""
    axis = pixels.channel_axis
    if axis is None:
        return pixels
    array = pixels.array
    if array.shape[axis] != 3:
        raise FileError(grey_needs_rgb(str(pixels.colour)))
    grey = luminance(array, axis)
    stack = tuple(k if k < axis else k - 1 for k in pixels.stack)
    done = replace(pixels, array=grey, channel_axis=None, colour=None, stack=stack)
    return job.source.without_channels(done, axis)


def _cast_to(dtype: np.dtype[Any], cast: str | None, derived: str | None = None) -> np.dtype[Any] | None:
    """The type --cast maps the pixels onto, or None when they are taken as
    they are: 8-, 16- and 32-bit integers of either sign, as regions()
    takes them. Any other type without --cast is refused, saying how the
    values were `derived` when that explains their type."""
    try:
        integer_dtype(dtype, CALLER)
    except TypeError:
        if cast is None:
            why = "" if derived is None else f" ({derived})"
            raise FileError(untaken_pixels(dtype, CALLER, "add --cast uint8|uint16|uint32 to rescale its values "
                                                           f"onto one of them{why}")) from None
        if dtype.kind not in "biuf":
            raise FileError(uncastable_pixels(dtype, "--cast")) from None
        return np.dtype(CAST_TYPES[cast])
    return None


def _cast(pixels: Pixels, target: np.dtype[Any], inside: np.ndarray | None) -> Pixels:
    """The pixels mapped linearly onto the levels of `target`, their range
    taken over the pixels inside (the mask's, not no-data, not NaN)."""
    array = pixels.array
    where = None
    if inside is not None:
        axis = pixels.channel_axis
        where = np.broadcast_to(inside, tuple(n for k, n in enumerate(array.shape) if k != axis))
        if axis is not None:
            where = np.expand_dims(where, axis)
    levels = to_levels(array, bits=target.itemsize * 8, mask=where)
    return replace(pixels, array=levels)


def _unmeasured(pixels: Pixels, cast: bool) -> np.ndarray | None:
    """The pixels that hold no measurement, of the array's shape without its
    channel axis: those with the no-data value in any channel (NaN for a
    NaN no-data value) and, for --cast, those with NaN or an infinity,
    which have no level. None when there are none."""
    array, nodata = pixels.array, pixels.nodata
    hit = None
    if nodata is not None and (not math.isnan(nodata) or array.dtype.kind == "f"):
        hit = np.isnan(array) if math.isnan(nodata) else array == nodata
    if cast and array.dtype.kind == "f":
        infinite = ~np.isfinite(array)
        hit = infinite if hit is None else hit | infinite
    if hit is None:
        return None
    if pixels.channel_axis is not None:
        hit = hit.any(axis=pixels.channel_axis)
    return hit if hit.any() else None


def _inside(mask: np.ndarray | None, unmeasured: np.ndarray | None) -> np.ndarray | None:
    """What is segmented: inside the mask (of the grid) and measured (of the
    stack and the grid); None for every pixel."""
    if unmeasured is None:
        return mask
    inside = ~unmeasured
    return inside if mask is None else inside & (mask != 0)


def _bits(bits: int | str | None, dtype: np.dtype[Any]) -> Any:
    """--bits for pixels of `dtype`. --bits B names the significant bits of
    the wider types of a batch: a type of B bits or fewer is taken with the
    levels of its own width, so that a folder of 8- and 16-bit files runs
    with --bits 12. --bits type is the type's own width."""
    if bits == TYPE_BITS or (isinstance(bits, int) and bits >= dtype.itemsize * 8):
        return None
    return bits


def _nodata_in_result(pixels: Pixels, found: Segmented, unmeasured: np.ndarray | None, cast: bool, job: Job,
                      outcome: Outcome) -> Pixels:
    """The no-data value in the result: its pixels hold it (they are 0, as
    outside a mask, until then) where the result's type holds it and the
    values are the input's; else the value is dropped, with a warning."""
    nodata = pixels.nodata
    assert nodata is not None
    dtype = pixels.array.dtype
    if cast:
        why = f"--cast maps the values onto levels of {dtype}"
    elif not _holds(dtype, nodata):
        why = f"{dtype} cannot hold it"
    else:
        if unmeasured is not None and found.means is not None and nodata != 0:
            where = unmeasured if pixels.channel_axis is None else np.expand_dims(unmeasured, pixels.channel_axis)
            np.copyto(found.means, dtype.type(nodata), where=where)
        return pixels
    if job.source.WRITES_MEANS:
        pixels_there = "no pixel holds it" if unmeasured is None else "the no-data pixels are 0 there, as outside a mask"
        outcome.warnings.append(
            f"its no-data value {io.describe_q(nodata)} is not kept in the result ({why}): {pixels_there}, "
            "and the GDAL_NODATA tag is left out"
        )
    return job.source.without_nodata(pixels)


def _holds(dtype: np.dtype[Any], value: float) -> bool:
    """Whether pixels of `dtype` can hold `value` exactly."""
    if dtype.kind == "f":
        return True
    if not math.isfinite(value) or value != int(value):
        return False
    info = np.iinfo(dtype)
    return info.min <= int(value) <= info.max


def _mask(path: Path, grid: tuple[int, ...], max_pixels: int) -> np.ndarray:
    """The mask file, one byte per pixel of the grid (of each image of a stack)."""
    try:
        image = io.read(path, max_pixels, channel_axis="none")
    except FileError as error:
        raise FileError(f"--mask {path}: {error}") from None
    if image.channel_axis is not None:
        raise FileError(mask_not_binary(path, f"is a colour image ({image.colour})"))
    if image.pixels.dtype.kind not in "uib":
        raise FileError(mask_not_binary(path, f"has {image.pixels.dtype} values"))
    mask: np.ndarray = checked(mask_array, image.pixels, grid, f"--mask {path}")
    return mask


# ---- segmentation -------------------------------------------------------------------


def _segment(pixels: Pixels, run: Settings, mask: np.ndarray | None, progress: Callable[[float], None],
             means: bool, measure: dict[str, np.ndarray] | None = None,
             adjacency: bool = False) -> tuple[Segmented, list[Any], list[int]]:
    """Every image of the stack on its own, numbered 1..R; one table with
    the image's index when there is a stack. `mask` is of the grid (for
    every image) or of the stack and the grid (one per image). Also the
    collapse warnings due and the bits each image was measured against."""
    array, stack = pixels.array, pixels.stack
    if stack and pixels.channel_axis is not None:
        # The channels right after the stack's axes: each index is an image with channels first.
        array = np.moveaxis(array, pixels.channel_axis, len(stack))
        run = replace(run, channel_axis=0)
    try:
        # With -j, a file that fits alone waits for the others in flight.
        found: Images = segment_images(run, array, mask, progress, means=means, wait_for_memory=True,
                                       measure=measure, adjacency=adjacency)
    except ValueError as error:  # values beyond --bits
        raise FileError(io.one_line(error)) from None
    assert found.labels is not None
    channels = 0 if run.channel_axis is None else array.shape[len(stack) + run.channel_axis]
    touching = None
    if not stack:
        (_, table), = found.tables
        if adjacency:
            (_, touching), = found.adjacency
    else:
        table = found.table(run.ndim, channels, run.dtype)
        touching = found.adjacency_table() if adjacency else None
    result_means = found.means
    if result_means is not None and stack and pixels.channel_axis is not None:
        result_means = np.moveaxis(result_means, len(stack), pixels.channel_axis)
    return (Segmented(found.labels, result_means, table, found.count, adjacency=touching), found.collapses,
            found.bits)
