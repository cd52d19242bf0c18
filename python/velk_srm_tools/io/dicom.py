"""DICOM files and series, through pydicom (imported only when one is read).

A file is one image, or one volume when it holds several frames. The files
of a folder are grouped into series by their SeriesInstanceUID, a series
being one volume of its slices ordered along the normal of their planes.
The stored values are rescaled to what they measure (RescaleSlope and
RescaleIntercept: Hounsfield units of CT), never narrowed: integers into
the smallest signed type that holds them all, anything else as floats,
which only ``--cast`` takes. The spacing comes from PixelSpacing and the
step between slices, in millimetres; results are written as TIFF with it.
"""

from __future__ import annotations

import math
import re
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ._common import FileError, Image, check_size, describe_q, one_line, require

# The bytes after a DICOM file's 128-byte preamble.
MAGIC = b"DICM"

# The SOP class of a DICOMDIR, which indexes files and holds no image.
DICOMDIR = "1.2.840.10008.1.3.10"

# What planning reads of each file: enough to group and order slices.
HEADER_TAGS = ("SOPClassUID", "SeriesInstanceUID", "SeriesDescription", "SeriesNumber", "InstanceNumber",
               "ImagePositionPatient", "ImageOrientationPatient", "Rows", "Columns")

# The longest name a series gives its outputs.
NAME_LENGTH = 64

# How far slice steps may differ from their median, relative to it, before
# a series is said to be unevenly spaced (a slice missing, or several
# stacks in one series).
STEP_TOLERANCE = 0.01

# The types rescaled integers go into: the smallest of them that holds all.
SIGNED: tuple[np.dtype[Any], ...] = tuple(np.dtype(name) for name in ("int8", "int16", "int32", "int64"))


def is_dicom(path: Path) -> bool:
    """Whether a file starts as a DICOM file does: "DICM" after 128 bytes.

    Parameters
    ----------
    path : Path
        A regular file; only its first 132 bytes are read.

    Returns
    -------
    bool
        True for a DICOM file with its preamble; False for anything else,
        also a file that cannot be read.
    """
    try:
        with open(path, "rb") as stream:
            return stream.read(132)[128:] == MAGIC
    except OSError:
        return False


@dataclass(frozen=True)
class Series:
    """The files of one DICOM series in one folder, in the order of their slices.

    Attributes
    ----------
    uid : str
        Its SeriesInstanceUID.
    name : str
        What its outputs are named after: its SeriesDescription, else its
        SeriesNumber, made safe for file names and unique in its folder.
    files : tuple of Path
        Its files, ordered along the normal of their planes (else by
        InstanceNumber, else by name).
    """

    uid: str
    name: str
    files: tuple[Path, ...]


def _header(path: Path) -> Any:
    """A file's header, without its pixels; None for a DICOM object that
    holds no image (a DICOMDIR, a report); FileError for what is no DICOM
    file at all."""
    pydicom = require("pydicom", "pydicom")
    try:
        # Files of a .dcm name may lack the preamble (older ones do): read them all the same.
        ds = pydicom.dcmread(path, stop_before_pixels=True, force=True, specific_tags=list(HEADER_TAGS))
    except Exception as error:
        raise FileError(f"cannot read it as DICOM: {one_line(error)}") from None
    meta = getattr(ds, "file_meta", None)
    kind = ds.get("SOPClassUID") or (meta.get("MediaStorageSOPClassUID") if meta is not None else None)
    if kind == DICOMDIR or (kind and ("Rows" not in ds or "Columns" not in ds)):
        return None
    if "Rows" not in ds or "Columns" not in ds:
        # Read without its preamble, anything parses as some elements.
        raise FileError("is not a DICOM file")
    return ds


def _floats(value: Any, count: int) -> tuple[float, ...] | None:
    """`count` finite numbers of a multi-valued element; None when absent or malformed."""
    try:
        numbers = tuple(float(v) for v in value)
    except (TypeError, ValueError):
        return None
    return numbers if len(numbers) == count and all(map(math.isfinite, numbers)) else None


def _normal(orientation: tuple[float, ...]) -> np.ndarray:
    """The normal of a plane: the cross product of its row and column directions."""
    return np.cross(np.array(orientation[:3]), np.array(orientation[3:]))


def _number(ds: Any, keyword: str) -> int | None:
    try:
        return int(ds.get(keyword))
    except (TypeError, ValueError):
        return None


def series_in(files: Sequence[Path]) -> tuple[list[Series], list[tuple[Path, str]]]:
    """The DICOM series of files found in folders, from their headers alone.

    Files are grouped by folder and SeriesInstanceUID; a file without one
    is a series of its own. Files that are not images (a DICOMDIR, a
    structured report) are left out.

    Parameters
    ----------
    files : sequence of Path
        DICOM files, by their extension or their preamble.

    Returns
    -------
    series : list of Series
        In the order of their first files in `files`.
    failures : list of (Path, str)
        The files whose header cannot be read, with why.

    Raises
    ------
    FileError
        When pydicom is missing.
    """
    require("pydicom", "pydicom")
    groups: dict[tuple[Path, str], list[tuple[Path, Any]]] = {}
    failures: list[tuple[Path, str]] = []
    for path in files:
        try:
            ds = _header(path)
        except FileError as error:
            failures.append((path, str(error)))
            continue
        if ds is None:
            continue  # an index or a report beside the images: not an input
        uid = str(ds.get("SeriesInstanceUID") or f"file:{path.name}")
        groups.setdefault((path.parent, uid), []).append((path, ds))
    found: list[Series] = []
    taken: dict[Path, set[str]] = {}
    for (folder, uid), members in groups.items():
        first = members[0][1]
        name = _safe(str(first.get("SeriesDescription") or ""))
        number = _number(first, "SeriesNumber")
        if not name:
            name = f"series{number}" if number is not None else "series"
        used = taken.setdefault(folder, set())
        unique, k = name, 1
        while unique.lower() in used:
            k += 1
            unique = f"{name}_{k}"
        used.add(unique.lower())
        found.append(Series(uid, unique, tuple(path for path, _ in _ordered(members))))
    return found, failures


def _safe(text: str) -> str:
    """A name of letters, digits, dots, dashes and underscores, not hidden."""
    return re.sub(r"[^\w.-]+", "_", text).strip("._")[:NAME_LENGTH].rstrip("._")


def _ordered(members: list[tuple[Path, Any]]) -> list[tuple[Path, Any]]:
    """Slices along the normal of their planes when every one states its
    position and orientation, else by InstanceNumber, else by name."""
    positions = [_floats(ds.get("ImagePositionPatient"), 3) for _, ds in members]
    orientation = _floats(members[0][1].get("ImageOrientationPatient"), 6)
    numbers = [_number(ds, "InstanceNumber") for _, ds in members]
    if orientation is not None and all(position is not None for position in positions):
        normal = _normal(orientation)
        keys = [float(np.dot(position, normal)) if position is not None else 0.0 for position in positions]
        order = sorted(range(len(members)), key=lambda k: (keys[k], numbers[k] or 0, members[k][0].name))
    elif all(number is not None for number in numbers):
        order = sorted(range(len(members)), key=lambda k: (numbers[k] or 0, members[k][0].name))
    else:
        order = sorted(range(len(members)), key=lambda k: members[k][0].name)
    return [members[k] for k in order]


# ---- pixels -------------------------------------------------------------------


def read(path: Path, max_pixels: int, header: dict[str, Any]) -> Image:
    """The image of one DICOM file: a volume when it holds several frames.

    Parameters
    ----------
    path : Path
        A regular file.
    max_pixels : int
        The most values read, checked from the header first.
    header : dict
        Filled with the ``shape`` and stored ``dtype`` once known.

    Returns
    -------
    Image
        The rescaled values (see `read_series`), format ``"dicom"``.

    Raises
    ------
    FileError
        When pydicom is missing, the file is no DICOM image, is larger than
        `max_pixels`, or cannot be decoded.
    """
    return read_series([path], max_pixels, header)


def read_series(files: Sequence[Path], max_pixels: int, header: dict[str, Any]) -> Image:
    """The volume of a DICOM series, its slices in the order given.

    Parameters
    ----------
    files : sequence of Path
        The slices, in order (`Series.files`); one file stands alone, its
        frames a volume.
    max_pixels : int
        The most values read, checked from the headers before any pixel is
        decoded.
    header : dict
        Filled with the ``shape`` and stored ``dtype`` once known.

    Returns
    -------
    Image
        Format ``"dicom"``. Values rescaled by RescaleSlope and
        RescaleIntercept: integers into the smallest signed type that holds
        them all, others as float64 (with `derived` saying why); the stored
        values as they are without a rescale. Colour (RGB, YBR as RGB) along
        the last axis. Its spacing is PixelSpacing, after the slice step for
        a volume, in mm; its ``tiff`` has the axes and OME physical sizes
        that a TIFF result carries.

    Raises
    ------
    FileError
        When pydicom is missing, a file is no DICOM image or cannot be
        decoded, the slices differ in size, type or plane or share a
        position, the volume is larger than `max_pixels`, or its values
        are of a kind not read (a palette, a modality LUT).
    """
    pydicom = require("pydicom", "pydicom")
    # A file of its own is named by the caller; the slices of a series by their names.
    names = [""] if len(files) == 1 else [f"{path.name}: " for path in files]
    heads = [_full_header(path, name, pydicom) for path, name in zip(files, names)]
    first = heads[0]
    rows, columns = int(first.Rows), int(first.Columns)
    samples = int(first.get("SamplesPerPixel") or 1)
    frames = [_frames(ds) for ds in heads]
    shape = (sum(frames), rows, columns) if len(files) > 1 or frames[0] > 1 else (rows, columns)
    bits = int(first.get("BitsAllocated") or 16)
    header.update(shape=shape + ((samples,) if samples > 1 else ()),
                  dtype=f"{'int' if first.get('PixelRepresentation') == 1 else 'uint'}{bits}")
    for path, ds in zip(files[1:], heads[1:]):
        if (int(ds.Rows), int(ds.Columns), int(ds.get("SamplesPerPixel") or 1)) != (rows, columns, samples):
            raise FileError(f"its slices differ in size: {files[0].name} is {rows} x {columns}, "
                            f"{path.name} {int(ds.Rows)} x {int(ds.Columns)}")
    photometric = str(first.get("PhotometricInterpretation") or "MONOCHROME2").upper()
    if photometric.startswith("PALETTE"):
        raise FileError("is a palette (indexed colour) DICOM; convert it to RGB or greyscale first")
    if any("ModalityLUTSequence" in ds for ds in heads):
        raise FileError("maps its values through a modality LUT, which velk-srm does not apply")
    check_size(shape, max_pixels, samples)
    stored = []
    for name, ds in zip(names, heads):
        try:
            array = ds.pixel_array
        except Exception as error:
            raise FileError(f"{name}cannot decode its pixels: {one_line(error)}") from None
        stored.append(array.reshape(-1, rows, columns, *((samples,) if samples > 1 else ())))
    rescales = [rescale for ds, count in zip(heads, frames) for rescale in _rescales(ds, count)]
    planes = [plane for array in stored for plane in array]
    pixels, derived = _rescaled(planes, rescales)
    if len(shape) == 2:
        pixels = pixels[0]
    spacing, notice = _spacing(files, heads, len(shape))
    axes = ("ZYX" if len(shape) == 3 else "YX") + ("S" if samples > 1 else "")
    extra: dict[str, Any] = {"axes": axes}
    if samples > 1:
        extra["photometric"] = "rgb"
    elif photometric == "MONOCHROME1":
        extra["photometric"] = "miniswhite"  # keep the look of the input: low values white
    if spacing is not None:
        extra["ome"] = {f"PhysicalSize{axis}": size for axis, size in zip(axes, spacing)}
        extra["ome"].update({f"PhysicalSize{axis}Unit": "mm" for axis in axes if axis != "S"})
        # Also as resolution tags, for readers of TIFF that know no OME: pixels per centimetre.
        extra["resolution"], extra["resolutionunit"] = (10 / spacing[-1], 10 / spacing[-2]), 3
    else:
        extra["ome"] = {}
    return Image(pixels, "dicom", colour="RGB" if samples > 1 else None,
                 channel_axis=pixels.ndim - 1 if samples > 1 else None, tiff=extra, notice=notice,
                 spacing=spacing, unit=None if spacing is None else "mm", derived=derived)


def _full_header(path: Path, name: str, pydicom: Any) -> Any:
    """The whole header of a file, its pixels read when asked for; FileError
    for what is no DICOM image, after `name` ("" or "slice.dcm: ")."""
    try:
        ds = pydicom.dcmread(path, force=True, defer_size="1 KB")
    except Exception as error:
        raise FileError(f"{name}cannot read it as DICOM: {one_line(error)}") from None
    if "Rows" not in ds or "Columns" not in ds or not any(
            keyword in ds for keyword in ("PixelData", "FloatPixelData", "DoubleFloatPixelData")):
        raise FileError(f"{name}is not a DICOM image (no pixel data)")
    return ds


def _frames(ds: Any) -> int:
    try:
        return max(1, int(ds.get("NumberOfFrames") or 1))
    except (TypeError, ValueError):
        return 1


def _groups(ds: Any, frame: int) -> list[Any]:
    """The functional groups that apply to one frame of an enhanced
    multi-frame file: its own, then the shared ones."""
    found = []
    per_frame = ds.get("PerFrameFunctionalGroupsSequence")
    if per_frame is not None and frame < len(per_frame):
        found.append(per_frame[frame])
    shared = ds.get("SharedFunctionalGroupsSequence")
    if shared:
        found.append(shared[0])
    return found


def _in_groups(ds: Any, frame: int, sequence: str, keyword: str) -> Any:
    """A value of a frame's functional groups, else of the dataset itself."""
    for group in _groups(ds, frame):
        items = group.get(sequence)
        if items and keyword in items[0]:
            return items[0].get(keyword)
    return ds.get(keyword)


def _rescales(ds: Any, frames: int) -> list[tuple[float, float]]:
    """The RescaleSlope and RescaleIntercept of each frame: (1, 0) where
    the file states none."""
    found = []
    for frame in range(frames):
        slope = _in_groups(ds, frame, "PixelValueTransformationSequence", "RescaleSlope")
        intercept = _in_groups(ds, frame, "PixelValueTransformationSequence", "RescaleIntercept")
        try:
            pair = (1.0 if slope is None else float(slope), 0.0 if intercept is None else float(intercept))
        except (TypeError, ValueError):
            raise FileError(f"has a RescaleSlope or RescaleIntercept that is no number ({slope!r}, "
                            f"{intercept!r})") from None
        if not all(map(math.isfinite, pair)) or pair[0] == 0:
            raise FileError(f"has RescaleSlope {slope} and RescaleIntercept {intercept}, which map no values")
        found.append(pair)
    return found


def _rescaled(planes: list[np.ndarray], rescales: list[tuple[float, float]]) -> tuple[np.ndarray, str | None]:
    """The planes stacked, rescaled to the values they measure, and why
    the values are floats when the rescale made them so.

    Without a rescale the stored type is kept (the common type of all the
    planes). Integers rescaled by integer slopes and intercepts stay
    integers, in the smallest signed type that holds every value; anything
    else is float64, which holds every value a 32-bit integer times a slope
    gives apart."""
    if all(rescale == (1.0, 0.0) for rescale in rescales):
        return np.stack(planes).astype(np.result_type(*{plane.dtype for plane in planes}), copy=False), None
    dtype = None
    if all(plane.dtype.kind in "biu" for plane in planes):
        fractional = next((r for r in rescales if not all(float(v).is_integer() for v in r)), None)
        if fractional is None:
            dtype = _signed_for(planes, rescales)
            derived = None if dtype is not None else "its rescale makes values beyond 64-bit integers"
        else:
            derived = (f"its RescaleSlope {describe_q(fractional[0])} and RescaleIntercept "
                       f"{describe_q(fractional[1])} make the values fractional")
    else:
        derived = None  # stored as floats: their type says it
    out = np.empty((len(planes), *planes[0].shape), dtype or np.float64)
    for k, (plane, (slope, intercept)) in enumerate(zip(planes, rescales)):
        if dtype is not None:
            out[k] = plane.astype(np.int64) * int(slope) + int(intercept)
        else:
            out[k] = plane.astype(np.float64) * slope + intercept
    return out, derived


def _signed_for(planes: list[np.ndarray], rescales: list[tuple[float, float]]) -> np.dtype[Any] | None:
    """The smallest signed integer type that holds every value of integer
    planes rescaled by integer slopes and intercepts (int16 for none);
    None when not even int64 does."""
    ends = [int(end) * int(slope) + int(intercept) for plane, (slope, intercept) in zip(planes, rescales)
            if plane.size for end in (plane.min(), plane.max())]
    if not ends:
        return SIGNED[1]
    low, high = min(ends), max(ends)
    return next((t for t in SIGNED if np.iinfo(t).min <= low and high <= np.iinfo(t).max), None)


def _spacing(files: Sequence[Path], heads: list[Any], rank: int) -> tuple[tuple[float, ...] | None, str | None]:
    """The spacing of the grid in mm, rows then columns after the slice
    step of a volume, and a notice for unevenly spaced slices; None when
    the files do not state it."""
    pixel = _floats(_in_groups(heads[0], 0, "PixelMeasuresSequence", "PixelSpacing"), 2)
    if pixel is None or min(pixel) <= 0:
        return None, None
    for path, ds in zip(files[1:], heads[1:]):
        other = _floats(_in_groups(ds, 0, "PixelMeasuresSequence", "PixelSpacing"), 2)
        if other is None or not np.allclose(other, pixel, rtol=1e-4):
            raise FileError(f"its slices differ in PixelSpacing: {files[0].name} has {pixel}, {path.name} {other}")
    if rank == 2:
        return pixel, None
    step, notice = _slice_step(files, heads)
    return (None, notice) if step is None else ((step, *pixel), notice)


def _slice_step(files: Sequence[Path], heads: list[Any]) -> tuple[float | None, str | None]:
    """The distance between slices along their normal, from the position
    of every slice (or frame); SpacingBetweenSlices where positions are
    not stated. Slices of one series at one position are refused; steps
    that differ give their median, with a notice."""
    positions, orientations = [], []
    for ds in heads:
        for frame in range(_frames(ds)):
            position = _floats(_in_groups(ds, frame, "PlanePositionSequence", "ImagePositionPatient"), 3)
            orientation = _floats(_in_groups(ds, frame, "PlaneOrientationSequence", "ImageOrientationPatient"), 6)
            if position is None or orientation is None:
                between = _floats([_in_groups(heads[0], 0, "PixelMeasuresSequence", "SpacingBetweenSlices")], 1)
                return (abs(between[0]) if between and between[0] != 0 else None), None
            positions.append(position)
            orientations.append(orientation)
    if not all(np.allclose(o, orientations[0], atol=1e-3) for o in orientations):
        raise FileError("its slices lie in different planes (their ImageOrientationPatient differ)")
    normal = _normal(orientations[0])
    along = np.array([float(np.dot(p, normal)) for p in positions])
    steps = np.abs(np.diff(along))
    if len(files) > 1:
        # The slices were ordered along the normal: a zero step is two slices in one place.
        same = int(np.argmin(steps))
        if steps[same] < 1e-3:
            raise FileError(f"has two slices at one position ({files[same].name} and {files[same + 1].name}); "
                            "velk-srm reads a series of distinct slices: name the files of one stack")
    median = float(np.median(steps))
    if median < 1e-3:
        return None, None  # the frames of one plane, in time: no step between them
    if np.any(np.abs(steps - median) > STEP_TOLERANCE * median):
        return median, (f"its slices are unevenly spaced (steps of {describe_q(round(float(steps.min()), 4))} "
                        f"to {describe_q(round(float(steps.max()), 4))} mm; a slice may be missing): the spacing "
                        f"records the median step, {describe_q(round(median, 4))} mm")
    return median, None
