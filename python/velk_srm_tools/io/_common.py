"""What the formats share: the error a file raises, the image read from it,
the size limit, the optional packages a format needs, and the names and
descriptions that the results carry."""

from __future__ import annotations

import contextlib
import importlib
import importlib.metadata
import itertools
import math
import re
from collections.abc import Iterator
from contextvars import ContextVar
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .. import __version__
from .._checks import size_fits

# The formats the command line reads, by extension, in the order that
# messages list them.
SUFFIXES = {
    ".png": "png", ".tif": "tiff", ".tiff": "tiff", ".npy": "npy", ".jpg": "jpeg", ".jpeg": "jpeg", ".bmp": "bmp",
    ".webp": "webp", ".dcm": "dicom", ".dicom": "dicom",
}

# The format of a result where it is not the input's: lossy or read-only
# formats are written as PNG, and DICOM as TIFF, which keeps its pixel
# type and spacing.
WRITTEN_AS = {"jpeg": "png", "bmp": "png", "webp": "png", "dicom": "tiff"}
SOFTWARE = f"velk-srm {__version__}"

# The largest image read unless --max-pixels raises it: 2**28 pixels, a
# 16384 x 16384 image or a 256 x 1024 x 1024 volume, which already needs about
# 13 GB to segment. Checked from the header, before any pixel is decoded.
MAX_PIXELS = 2**28


class FileError(Exception):
    """A problem with one file; ``str()`` is the one-line message for the user.

    The message leaves out the file's name, which the caller puts in front.

    Attributes
    ----------
    shape : tuple of int or None
        The shape the file's header declared, when it was read before the
        problem was found.
    dtype : str or None
        The pixel type the header declared, likewise.
    """

    shape: tuple[int, ...] | None = None
    dtype: str | None = None

    def declared(self, header: dict[str, Any]) -> FileError:
        """Record what the header declared, unless the error says already.

        Parameters
        ----------
        header : dict
            What a reader learnt before it decoded: ``shape`` and ``dtype``
            once known, nothing before.

        Returns
        -------
        FileError
            This error, so that it can be raised at once.
        """
        if self.shape is None and "shape" in header:
            self.shape, self.dtype = tuple(header["shape"]), str(header["dtype"])
        return self


def format_of(path: Path) -> str | None:
    """The format a file's extension names.

    Parameters
    ----------
    path : Path
        The file, which need not exist.

    Returns
    -------
    str or None
        ``"png"``, ``"tiff"``, ``"npy"``, ``"jpeg"``, ``"bmp"``, ``"webp"``
        or ``"dicom"`` (the case of the extension does not matter); None
        for any other extension.
    """
    return SUFFIXES.get(path.suffix.lower())


def written_as(fmt: str) -> str:
    """The format a result of an input of format `fmt` is written in.

    Parameters
    ----------
    fmt : str
        The input's format, as `format_of` names it.

    Returns
    -------
    str
        PNG for JPEG, BMP and WebP (never a lossy result), TIFF for DICOM;
        the input's own format for the others.
    """
    return WRITTEN_AS.get(fmt, fmt)


def suffixes_taken() -> str:
    """The extensions of the files read, as a message lists them.

    Returns
    -------
    str
        ``".png, .tif, ... or .dicom"``, from `SUFFIXES`.
    """
    names = list(SUFFIXES)
    return f"{', '.join(names[:-1])} or {names[-1]}"


def split_name(path: Path) -> tuple[str, str]:
    """A file's name cut before its suffix.

    An OME-TIFF's suffix is ``.ome.tif(f)``, so that names derived from the
    stem stay OME-TIFF names.

    Parameters
    ----------
    path : Path
        The file, which need not exist.

    Returns
    -------
    tuple of (str, str)
        The name without its suffix, and the suffix.
    """
    name = path.name
    if format_of(path) == "tiff" and name.lower().removesuffix(path.suffix.lower()).endswith(".ome"):
        cut = len(name) - len(path.suffix) - len(".ome")
        if cut > 0:
            return name[:cut], name[cut:]
    return path.stem, path.suffix


# The packages a kind of file needs, and the extra of velk-srm that holds
# them: a missing one is named with all its missing partners at once.
EXTRAS = {
    "cli": (("tifffile", "tifffile"), ("PIL", "Pillow"), ("imagecodecs", "imagecodecs")),
    "dask": (("zarr", "zarr"), ("ome_zarr.writer", "ome-zarr")),
    "dicom": (("pydicom", "pydicom"),),
}


# The oldest release of a package that does what the code and its tests
# expect; older ones differ (ome-zarr before 0.21: other pyramids and
# layouts). ome-zarr 0.21 needs Python 3.12 or newer.
MINIMUM = {"ome-zarr": ((0, 21), "Python 3.12 or newer")}


def _release(version: str) -> tuple[int, ...]:
    parts = []
    for part in version.split(".")[:2]:
        digits = "".join(itertools.takewhile(str.isdigit, part))
        parts.append(int(digits or 0))
    return tuple(parts)


def _importable(module: str) -> bool:
    try:
        importlib.import_module(module)
    except ImportError:
        return False
    return True


def require(module: str, package: str) -> Any:
    """Import an optional package that a kind of file needs.

    Parameters
    ----------
    module : str
        The module to import, e.g. ``"PIL"``.
    package : str
        The distribution that provides it, as pip names it, e.g. ``"Pillow"``.

    Returns
    -------
    module
        The imported module.

    Raises
    ------
    FileError
        When it is missing (the message names every missing package of its
        extra, and how to install them), or older than `MINIMUM` allows.
    """
    try:
        found = importlib.import_module(module)
    except ImportError:
        pass
    else:
        if package in MINIMUM:
            (oldest, needs), version = MINIMUM[package], importlib.metadata.version(package)
            if _release(version) < oldest:
                wanted = ".".join(map(str, oldest))
                raise FileError(f"{package} {wanted} or newer is needed for this file type, and this environment "
                                f"has {version}: pip install '{package}>={wanted}' (it needs {needs})")
        return found
    extra = next((name for name, needs in EXTRAS.items() if (module, package) in needs), "cli")
    missing = [name for mod, name in EXTRAS[extra] if name == package or not _importable(mod)]
    if package not in missing:
        missing.insert(0, package)
    raise FileError(
        f"{' and '.join(missing)} {'is' if len(missing) == 1 else 'are'} needed for this file type and "
        f"not installed: pip install {' '.join(missing)} (or, in a clone of velk-srm: pip install '.[{extra}]')"
    )


def describe_q(q: float) -> str:
    """A number as the user would write it: ``32`` rather than ``32.0``.

    Parameters
    ----------
    q : float
        The number (Q, or any value shown in a name or a message).

    Returns
    -------
    str
        Its shortest exact form, without a trailing ``.0``.
    """
    text = repr(float(q))
    return text[:-2] if text.endswith(".0") else text


# The settings a batch job's outputs record (see `recording`), in this thread
# and context.
_SETTINGS: ContextVar[str | None] = ContextVar("settings", default=None)

# How the settings are introduced on the description's second line.
SETTINGS_LINE = "velk-srm settings: "


@contextlib.contextmanager
def recording(settings: str) -> Iterator[None]:
    """Let every description written within the block record `settings`.

    The outputs of a batch job then say what made them, so that
    ``--skip-existing`` can tell whether they were made with the same
    settings (`recorded_in`).

    Parameters
    ----------
    settings : str
        One line: what the job's outputs depend on.

    Yields
    ------
    None
    """
    token = _SETTINGS.set(settings)
    try:
        yield
    finally:
        _SETTINGS.reset(token)


def recorded_in(text: str | None) -> str | None:
    """The settings a description records.

    Parameters
    ----------
    text : str or None
        A description as a result carries it (or any text that holds one,
        such as OME-XML).

    Returns
    -------
    str or None
        The settings line `recording()` put there; None when it has none.
    """
    found = re.search(re.escape(SETTINGS_LINE) + r"([^\n<]*)", text or "")
    return None if found is None else found.group(1).rstrip("\x00")


def description(q: float, what: str = "") -> str:
    """The description that a result file carries.

    Parameters
    ----------
    q : float
        The Q it was segmented with.
    what : str, optional
        What the file holds, when it is not the mean image (e.g.
        ``"labels of 12 regions"``).

    Returns
    -------
    str
        ``"Statistical Region Merging, Q=<q>"``, followed by `what` if given;
        within `recording()`, a second line records the settings.
    """
    text = f"Statistical Region Merging, Q={describe_q(q)}"
    text = f"{text}, {what}" if what else text
    settings = _SETTINGS.get()
    return text if settings is None else f"{text}\n{SETTINGS_LINE}{settings}"


@dataclass
class Image:
    """Pixels read from a file, with what is needed to write a result alike.

    Parameters
    ----------
    pixels : numpy.ndarray
        The pixels, in this machine's byte order.
    format : str
        The format they were read from: ``"png"``, ``"tiff"`` or ``"npy"``.
    colour : str or None
        Set when the pixels carry channels (colour, bands): what they are.
        Alpha is already dropped.
    channel_axis : int or None
        The axis of `pixels` that holds the channels, when `colour` is set.
    tiff : dict
        TIFF only: what is worth carrying over to the result (calibration,
        georeference, OME or ImageJ metadata); ``"axes"`` names the axes of
        `pixels`.
    notice : str or None
        Said to the user when the file's layout was guessed, or when the
        reader library noted something about it.
    nodata : float or None
        GDAL's no-data value of a GeoTIFF: pixels that hold it were never
        measured, and belong to no region.
    spacing : tuple of float or None
        The distance between pixel centres along each axis of the grid (the
        axes of `pixels` but the channel axis), in `unit`, where the file
        states it in a unit of length; None otherwise.
    unit : str or None
        The unit of `spacing`: ``"µm"``, ``"mm"``, ``"m"``...
    transform : tuple of 6 float or None
        The affine (a, b, c, d, e, f) that takes a pixel's corner (col, row)
        to x = a*col + b*row + c, y = d*col + e*row + f in the image's
        coordinate system (a GeoTIFF's), pixel (0, 0) covering
        [0, 1] x [0, 1]; None when the file states none.
    crs : str or None
        The coordinate system of `transform`: ``"EPSG:32633"``, or WKT.
    derived : str or None
        How the values were computed from those the file stores, when that
        explains their type (DICOM's rescale to non-integers), for the
        refusal of that type.
    """

    pixels: np.ndarray
    format: str
    colour: str | None = None
    channel_axis: int | None = None
    tiff: dict[str, Any] = field(default_factory=dict)
    notice: str | None = None
    nodata: float | None = None
    spacing: tuple[float, ...] | None = None
    unit: str | None = None
    transform: tuple[float, float, float, float, float, float] | None = None
    crs: str | None = None
    derived: str | None = None


# Units of length by the names OME, ImageJ, OME-Zarr and the rest give
# them, each with the name a result states and its size in metres.
_LENGTHS = {"pm": 1e-12, "\u00c5": 1e-10, "nm": 1e-9, "\u00b5m": 1e-6, "mm": 1e-3, "cm": 1e-2, "m": 1.0,
            "km": 1e3, "in": 0.0254, "ft": 0.3048}
_LENGTH_NAMES = {
    **{name: name for name in _LENGTHS},
    "picometer": "pm", "angstrom": "\u00c5", "\u212b": "\u00c5",  # the Angstrom sign
    "nanometer": "nm", "nanometre": "nm",
    "micrometer": "\u00b5m", "micrometre": "\u00b5m", "micron": "\u00b5m", "microns": "\u00b5m",
    "um": "\u00b5m", "\u03bcm": "\u00b5m",  # Greek mu beside the micro sign
    "\\u00b5m": "\u00b5m", "\\u00B5m": "\u00b5m",  # as ImageJ escapes it
    "millimeter": "mm", "millimetre": "mm", "centimeter": "cm", "centimetre": "cm", "meter": "m", "metre": "m",
    "kilometer": "km", "kilometre": "km", "inch": "in", "foot": "ft",
}


def length_unit(name: object) -> str | None:
    """The name a result gives a unit of length.

    Parameters
    ----------
    name : object
        A unit as a file names it: ``"micron"``, ``"micrometer"``,
        ``"\\u00B5m"`` (ImageJ's escape), ``"mm"``...

    Returns
    -------
    str or None
        ``"µm"``, ``"mm"``...; None for anything that is not a length
        (``"pixel"``, an empty name, a unit of time).
    """
    return _LENGTH_NAMES.get(name.strip()) if isinstance(name, str) else None


def physical(sizes: list[tuple[object, object]]) -> tuple[tuple[float, ...], str] | None:
    """The spacing of a grid from the size of a pixel along each axis, in one unit.

    Parameters
    ----------
    sizes : list of (size, unit)
        Along each axis of the grid, in array order: the size as the file
        states it and the name of its unit.

    Returns
    -------
    tuple of (tuple of float, str) or None
        The sizes in the unit of the last axis (the columns'), converted
        where the file gives axes in other units; None unless every size is
        a positive finite number in a unit of length.
    """
    if not sizes:
        return None
    units = [length_unit(unit) for _, unit in sizes]
    if any(unit is None for unit in units):
        return None
    spacing = []
    for (size, _), unit in zip(sizes, units):
        try:
            value = float(size)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            return None
        if not math.isfinite(value) or value <= 0:
            return None
        if unit != units[-1]:
            # Rounded so that 2 µm is 2000 nm, not 1999.9999999999998.
            value = float(f"{value * _LENGTHS[unit] / _LENGTHS[units[-1]]:.12g}")  # type: ignore[index]
        spacing.append(value)
    return tuple(spacing), str(units[-1])


def one_line(error: BaseException) -> str:
    """An exception's message on one line, for a message of ours.

    Parameters
    ----------
    error : BaseException
        Whatever a library raised.

    Returns
    -------
    str
        Its text with every run of white space made one space; the name of
        its type when the text is empty.
    """
    text = " ".join(str(error).split())
    return text or type(error).__name__


def check_size(shape: tuple[int, ...], max_pixels: int, per_pixel: int = 1) -> None:
    """Refuse, before decoding, an image of more than `max_pixels` values.

    Each value takes memory whatever its axis, so channels and samples
    count too.

    Parameters
    ----------
    shape : tuple of int
        The shape of the grid, without its channel or sample axis.
    max_pixels : int
        The most values allowed (``--max-pixels``).
    per_pixel : int, optional
        The channels or samples of each pixel.

    Raises
    ------
    FileError
        When the image holds more values than `max_pixels`.
    """
    try:
        size_fits(shape, max_pixels, per_pixel)  # the rule and its words
    except ValueError as error:
        raise FileError(str(error)) from None
