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

from .. import _table, files
from .._checks import bits_fit, bits_value, channel_axis_value, describe_dtype, mask_array, native, pixel_dtype
from .._core import CollapseWarning, regions_quietly
from ..files import FileError
from .plan import Job
from .sources import CALLER, Pixels, Segmented, checked

CAST_TYPES = {"uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32}


@dataclass
class Outcome:
    written: list[Path] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    error: str | None = None
    # What the log records: known once the input was read and segmented.
    shape: tuple[int, ...] | None = None
    dtype: str | None = None
    regions: int | None = None
    seconds: float | None = None


class Cancelled(BaseException):
    """The run is stopping: raised in the segmentation that a worker thread
    (or a cluster's worker) is in the middle of."""


def process(job: Job, should_stop: Callable[[], bool] | None = None) -> Outcome:
    """Segment one input and write what the job asks for; `should_stop`,
    asked while segmenting, cancels the job (`Cancelled`) when it says yes."""
    outcome = Outcome()
    started = time.monotonic()

    def progress(fraction: float) -> None:
        # Also lets the main thread's signal handlers run during a long serial run.
        if should_stop is not None and should_stop():
            raise Cancelled

    try:
        _run(job, outcome, progress)
    except FileError as error:
        outcome.error = str(error)
    except MemoryError:
        outcome.error = "not enough memory to segment it"
    except Exception as error:  # a fault of ours, still told in one line
        outcome.error = f"failed: {type(error).__name__}: {files.one_line(error)}"
    outcome.seconds = time.monotonic() - started
    return outcome


def _run(job: Job, outcome: Outcome, progress: Callable[[float], None]) -> None:
    options = job.options
    source = job.source
    pixels = source.read(options.max_pixels, options.series, options.channel_axis)
    if options.grey:
        pixels = _grey(pixels, job)
    elif pixels.notice:
        outcome.warnings.append(pixels.notice)
    pixels = _pixel_type(pixels, options.cast)
    image_shape = tuple(n for k, n in enumerate(pixels.array.shape) if k not in pixels.stack)
    image_axis = _image_axis(pixels)
    axis = checked(channel_axis_value, image_axis, image_shape, CALLER, "--channel-axis")
    grid = tuple(n for k, n in enumerate(image_shape) if k != axis)
    if len(grid) not in (2, 3):
        channels = "" if axis is None else f" with {image_shape[axis]} channels along axis {pixels.channel_axis}"
        stack = "" if not pixels.stack else f" for each image of the stack, of shape {image_shape}"
        raise FileError(
            f"is {len(grid)}-D{stack} (shape {pixels.array.shape}{channels}); velk-srm takes a 2-D image or a 3-D volume"
        )
    source.prepare(pixels.array.dtype, len(grid), job.labels, job.preview is not None)
    mask = None if options.mask is None else _mask(options.mask, grid, options.max_pixels)
    bits = checked(bits_value, options.bits, pixels.array.dtype, "--bits")
    if bits is not None:
        checked(bits_fit, bits, int(pixels.array.max()) if pixels.array.size else 0, "--bits")
    found, collapsed = _segment(pixels, options.q, bits, options.min_size, mask, progress,
                                means=source.WRITES_MEANS or job.preview is not None)
    if collapsed:
        outcome.warnings.append(_collapse_warning(collapsed, pixels))
    outcome.shape, outcome.dtype, outcome.regions = pixels.array.shape, str(pixels.array.dtype), found.count
    source.write_result(job.result, found, pixels, options.q, options.compression)
    outcome.written.append(job.result)
    if job.labels is not None:
        source.write_labels(job.labels, found, pixels, options.q, options.compression)
        outcome.written.append(job.labels)
    if job.table is not None:
        source.write_table(job.table, found)
        outcome.written.append(job.table)
    if job.preview is not None and pixels.array.size == 0:
        # Nothing to draw; the result and the rest are written all the same.
        outcome.warnings.append("has no pixels: no preview written")
    elif job.preview is not None:
        source.write_preview(job.preview, found, pixels, options.q)
        outcome.written.append(job.preview)


def _image_axis(pixels: Pixels) -> int | None:
    """The channel axis among the axes of one image of the stack."""
    if pixels.channel_axis is None:
        return None
    return pixels.channel_axis - sum(1 for k in pixels.stack if k < pixels.channel_axis)


# ---- conversions ------------------------------------------------------------------


LUMA = np.array([0.299, 0.587, 0.114])  # ITU-R BT.601, as Pillow's own "L" conversion


def _grey(pixels: Pixels, job: Job) -> Pixels:
    """The luminance of RGB channels, in the pixels' own type; greyscale
    pixels stay as they are."""
    axis = pixels.channel_axis
    if axis is None:
        return pixels
    array = pixels.array
    if array.shape[axis] != 3:
        raise FileError(f"has {pixels.colour}; --grey converts RGB images only")
    rgb = np.moveaxis(array, axis, -1)
    grey = np.empty(rgb.shape[:-1], dtype=array.dtype)
    limit = np.iinfo(array.dtype).max if array.dtype.kind in "ui" else None
    # Plane by plane, to keep the float temporary small.
    for index in np.ndindex(*rgb.shape[:1]):
        value = rgb[index].astype(np.float64) @ LUMA
        if limit is not None:
            value = np.clip(np.rint(value), 0, limit)
        grey[index] = value
    stack = tuple(k if k < axis else k - 1 for k in pixels.stack)
    done = replace(pixels, array=grey, channel_axis=None, colour=None, stack=stack)
    return job.source.without_channels(done, axis)


def _pixel_type(pixels: Pixels, cast: str | None) -> Pixels:
    """Pixels of a type the segmenters take, in native byte order; other
    types are rescaled with --cast, or refused."""
    array = pixels.array
    try:
        pixel_dtype(array.dtype, CALLER)
    except TypeError:
        if cast is None:
            raise FileError(
                f"has {describe_dtype(array.dtype)}; velk-srm takes uint8, uint16 or uint32: "
                "add --cast uint8|uint16|uint32 to rescale its values onto one of them"
            ) from None
        return replace(pixels, array=files.rescale(array, np.dtype(CAST_TYPES[cast])))
    return replace(pixels, array=native(array))


def _mask(path: Path, grid: tuple[int, ...], max_pixels: int) -> np.ndarray:
    """The mask file, one byte per pixel of the grid (of each image of a stack)."""
    try:
        image = files.read(path, max_pixels, channel_axis="none")
    except FileError as error:
        raise FileError(f"--mask {path}: {error}") from None
    if image.channel_axis is not None:
        raise FileError(f"--mask {path} is a colour image ({image.colour}); a mask is a 0/1 image")
    if image.pixels.dtype.kind not in "uib":
        raise FileError(f"--mask {path} has {image.pixels.dtype} values; a mask is a 0/1 image")
    mask: np.ndarray = checked(mask_array, image.pixels, grid, f"--mask {path}")
    return mask


# ---- segmentation -------------------------------------------------------------------


def _segment(
    pixels: Pixels, q: float, bits: int | None, min_size: int, mask: np.ndarray | None,
    progress: Callable[[float], None], means: bool,
) -> tuple[Segmented, list[CollapseWarning]]:
    """Every image of the stack on its own, numbered 1..R; one table with
    the image's index when there is a stack."""
    array, axis, stack = pixels.array, pixels.channel_axis, pixels.stack
    if stack and axis is not None:
        # The channels right after the stack's axes: each index is an image with channels first.
        array = np.moveaxis(array, axis, len(stack))
        axis = 0
    elif stack:
        axis = None
    if not stack:
        found, collapse = regions_quietly(array, q, bits=bits, min_size=min_size, progress=progress,
                                          channel_axis=axis, mask=mask, caller=CALLER)
        result = Segmented(found.labels, found.means if means else None, found.table, found.count)
        return result, [collapse] if collapse is not None else []
    leading = array.shape[: len(stack)]
    image = array.shape[len(stack):]
    grid = image[1:] if axis is not None else image
    labels = np.empty(leading + grid, dtype=np.uint32)
    result_means = np.empty(array.shape, dtype=array.dtype) if means else None
    parts = []
    collapsed = []
    channels = 0 if axis is None else image[0]
    for index in np.ndindex(*leading):
        found, collapse = regions_quietly(array[index], q, bits=bits, min_size=min_size, progress=progress,
                                          channel_axis=axis, mask=mask, caller=CALLER)
        labels[index] = found.labels
        if result_means is not None:
            result_means[index] = found.means
        parts.append((index, found.table))
        if collapse is not None:
            collapsed.append(collapse)
    table = _table.join(parts, leading, len(grid), channels, array.dtype)
    if result_means is not None and pixels.channel_axis is not None:
        result_means = np.moveaxis(result_means, len(stack), pixels.channel_axis)
    count = sum(len(part["label"]) for _, part in parts)
    return Segmented(labels, result_means, table, count), collapsed


def _collapse_warning(collapsed: list[CollapseWarning], pixels: Pixels) -> str:
    low = min(c.low for c in collapsed)
    high = max(c.high for c in collapsed)
    bits = CollapseWarning.bits_for(high)
    which = "became a single region"
    if pixels.stack:
        images = math.prod(pixels.array.shape[k] for k in pixels.stack)
        which = f"{len(collapsed)} of its {images} images became a single region each"
    return (
        f"{which}: its values ({low}..{high}) span under a sixteenth of the {pixels.array.dtype} range; "
        f"if the data has {bits} significant bits, add --bits {bits}, otherwise raise -Q"
    )
