"""Reading and writing the image files of the command line: PNG, TIFF, .npy.

Every problem with a file surfaces as `FileError` with a one-line message
meant for the user. Pillow and tifffile are imported only when a file needs
them, so .npy files and `segment()` work without them.
"""

from __future__ import annotations

import csv
import contextlib
import hashlib
import importlib
import importlib.metadata
import itertools
import logging
import math
import os
import stat
import tempfile
import threading
from collections.abc import Callable, Iterator
from contextvars import ContextVar
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from . import __version__
from ._checks import size_fits

SUFFIXES = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".npy": "npy"}
SOFTWARE = f"velk-srm {__version__}"

# The largest image read unless --max-pixels raises it: 2**28 pixels, a
# 16384 x 16384 image or a 256 x 1024 x 1024 volume, which already needs about
# 13 GB to segment. Checked from the header, before any pixel is decoded.
MAX_PIXELS = 2**28

# Leading bytes of the formats, each read only by its extension's reader.
TIFF_MAGIC = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")  # classic and BigTIFF

# The georeference of a GeoTIFF: pixel scale, tie points, transformation and
# the three GeoKey tags, plus GDAL's no-data value. Carried over unchanged,
# since the result has the input's grid. GDAL's own metadata tag (42112) is
# not: its band statistics would describe the input, not the result.
GEOTIFF_TAGS = (33550, 33922, 34264, 34735, 34736, 34737)
GDAL_NODATA = 42113

# OME's physical pixel sizes and their units, carried over to OME-TIFF output.
OME_SIZES = tuple(
    f"PhysicalSize{axis}{unit}" for axis in "XYZ" for unit in ("", "Unit")
)

# ITU-R BT.601 luma weights, as Pillow's own "L" conversion uses.
LUMA = np.array([0.299, 0.587, 0.114])


class FileError(Exception):
    """A problem with one file; str() is the one-line message for the user.
    `shape` and `dtype` say what its header declared, when it was read."""

    shape: tuple[int, ...] | None = None
    dtype: str | None = None

    def declared(self, header: dict[str, Any]) -> FileError:
        """The error with what the header declared, unless it says already."""
        if self.shape is None and "shape" in header:
            self.shape, self.dtype = tuple(header["shape"]), str(header["dtype"])
        return self


def format_of(path: Path) -> str | None:
    return SUFFIXES.get(path.suffix.lower())


def split_name(path: Path) -> tuple[str, str]:
    """The name without and with its suffix; an OME-TIFF's suffix is
    .ome.tif(f), so that derived names stay OME-TIFF names."""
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
    text = repr(float(q))
    return text[:-2] if text.endswith(".0") else text


def description(q: float, what: str = "") -> str:
    text = f"Statistical Region Merging, Q={describe_q(q)}"
    return f"{text}, {what}" if what else text


@dataclass
class Image:
    """Pixels read from a file, with what is needed to write a result alike."""

    pixels: np.ndarray
    format: str
    # Set when the pixels carry channels (colour, bands): what they are, and
    # the axis of `pixels` that holds them. Alpha is already dropped.
    colour: str | None = None
    channel_axis: int | None = None
    # TIFF only: what is worth carrying over to the result; "axes" names the
    # axes of `pixels`.
    tiff: dict[str, Any] = field(default_factory=dict)
    # Said to the user when the file's layout was guessed.
    notice: str | None = None
    # GDAL's no-data value of a GeoTIFF: pixels that hold it were never
    # measured, and belong to no region.
    nodata: float | None = None


# ---- reading ----------------------------------------------------------------


def read(
    path: Path, max_pixels: int = MAX_PIXELS, series: int | None = None, channel_axis: int | str | None = None
) -> Image:
    """The pixels of one file, read by the reader of its extension's format only.

    `series` picks one series of a TIFF that holds several. `channel_axis`
    says which axis of a .npy array holds channels ("none": none); by
    default a rank-3 array of 3 or 4 values along its last axis is a colour
    picture.
    """
    fmt = format_of(path)
    if fmt is None:
        raise FileError(f"unsupported file type {path.suffix or '(none)'!r}; takes .png, .tif, .tiff or .npy")
    try:
        mode = path.stat().st_mode
    except OSError:
        raise FileError("no such file") from None
    if stat.S_ISDIR(mode):
        raise FileError("is a folder, not a file")
    if not stat.S_ISREG(mode):
        # A FIFO or a device: opening one to read could wait forever.
        raise FileError("is not a regular file (a FIFO or a device)")
    header: dict[str, Any] = {}  # what the reader learns before it decodes
    try:
        if fmt == "npy":
            return _read_npy(path, max_pixels, channel_axis, header)
        if fmt == "png":
            return _read_png(path, max_pixels, header)
        return _read_tiff(path, max_pixels, series, header)
    except FileError as error:
        raise error.declared(header) from None
    except MemoryError:
        raise FileError("not enough memory to read it").declared(header) from None
    except Exception as error:  # whatever the reader libraries raise on a bad file
        raise FileError(f"cannot read it as {fmt.upper()}: {one_line(error)}").declared(header) from None


def written_by_velk_srm(path: Path) -> bool:
    """True for a PNG or TIFF whose Software tag names this program; reads
    the header only, and says False for anything it cannot read."""
    fmt = format_of(path)
    try:
        if fmt == "png":
            from PIL import Image as PILImage

            with PILImage.open(path, formats=["PNG"]) as im:
                software = str(im.info.get("Software", ""))
        elif fmt == "tiff":
            import tifffile

            # Its notices are told when the file is read, not while planning.
            with _tiff_messages(), tifffile.TiffFile(path) as tif:
                software = str(tif.pages.first.software or "")
        else:
            return False
    except Exception:
        return False  # reading it properly reports the problem
    return software.startswith("velk-srm ")


def one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def check_size(shape: tuple[int, ...], max_pixels: int, per_pixel: int = 1) -> None:
    """Refuse, before decoding, an image of more than `max_pixels` values
    (the rule and its words: `_checks.size_fits`).

    Parameters
    ----------
    shape : tuple of int
        The grid's shape.
    max_pixels : int
        The most values taken (--max-pixels).
    per_pixel : int
        The channels or samples of each pixel: each value takes memory,
        whatever its axis.

    Raises
    ------
    FileError
        When the image holds more values than `max_pixels`.
    """
    try:
        size_fits(shape, max_pixels, per_pixel)
    except ValueError as error:
        raise FileError(str(error)) from None


def _read_npy(path: Path, max_pixels: int, channel_axis: int | str | None, header: dict[str, Any]) -> Image:
    with open(path, "rb") as stream:
        if stream.read(6) != b"\x93NUMPY":
            raise FileError("is not a .npy file")
        stream.seek(0)
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(stream)
        else:
            shape, _, dtype = np.lib.format.read_array_header_2_0(stream)
    header.update(shape=shape, dtype=dtype.newbyteorder("=") if dtype.byteorder in "<>" else dtype)
    notice = None
    if channel_axis is None:
        # A 3-D array of 3 or 4 values along its last axis is an RGB picture
        # or a few bands far more often than a volume that thin.
        if len(shape) == 3 and shape[-1] in (3, 4) and dtype.fields is None:
            channel_axis = -1
            notice = (f"read as an image of {shape[-1]} channels (rows, columns, channels); "
                      "--channel-axis none reads it as a volume")
    elif channel_axis == "none":
        channel_axis = None
    elif not -len(shape) <= int(channel_axis) < len(shape):
        raise FileError(f"has no axis {channel_axis} for --channel-axis: its shape is {shape}")
    if channel_axis is None:
        check_size(shape, max_pixels)
    else:
        axis = int(channel_axis) % len(shape)
        check_size(tuple(n for k, n in enumerate(shape) if k != axis), max_pixels, shape[axis])
    try:
        pixels = np.load(path, allow_pickle=False)
    except ValueError as error:
        if "allow_pickle" in str(error):
            raise FileError("holds Python objects, not pixels") from None
        raise
    if not isinstance(pixels, np.ndarray):
        raise FileError("is not a single array")
    if pixels.dtype.fields is not None:
        raise FileError(f"holds records ({pixels.dtype}), not pixels")
    if not pixels.dtype.isnative:
        # Written on a big-endian machine: the same values, in this machine's order.
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    if channel_axis is not None:
        axis = int(channel_axis) % pixels.ndim
        count = pixels.shape[axis]
        return Image(pixels, "npy", colour=f"{count} channels along axis {axis}", channel_axis=axis, notice=notice)
    return Image(pixels, "npy")


# The pixel type of each Pillow mode velk-srm reads, as the array holds it.
PNG_TYPES = {"1": "bool", "L": "uint8", "LA": "uint8", "La": "uint8", "P": "uint8", "PA": "uint8", "RGB": "uint8",
             "RGBA": "uint8", "RGBX": "uint8", "RGBa": "uint8", "I": "uint16", "I;16": "uint16", "I;16B": "uint16",
             "I;16L": "uint16", "F": "float32"}


def _read_png(path: Path, max_pixels: int, header: dict[str, Any]) -> Image:
    require("PIL", "Pillow")
    from PIL import Image as PILImage
    from PIL import UnidentifiedImageError

    # Pillow's own limit is replaced by ours, checked below from the header,
    # so a large image is one message whichever limit it passes.
    saved = PILImage.MAX_IMAGE_PIXELS
    PILImage.MAX_IMAGE_PIXELS = None
    try:
        # Only the PNG reader: content of another format (JPEG, PostScript...)
        # in a file named .png is refused, never decoded by its own reader.
        im = PILImage.open(path, formats=["PNG"])
    except UnidentifiedImageError:
        raise FileError("is not a PNG file") from None
    finally:
        PILImage.MAX_IMAGE_PIXELS = saved
    with im:
        colour = im.mode in ("P", "PA", "RGB", "RGBA", "RGBX", "RGBa")
        header.update(shape=(im.height, im.width, 3) if colour else (im.height, im.width),
                      dtype=PNG_TYPES.get(im.mode, im.mode))
        check_size((im.height, im.width), max_pixels, len(im.getbands()))
        im.load()
        mode = im.mode
        # Alpha is dropped: transparency is not part of what is segmented.
        if mode in ("P", "PA"):
            return Image(np.asarray(im.convert("RGB")), "png", colour="palette (indexed colour)", channel_axis=2)
        if mode in ("LA", "La"):
            return Image(np.ascontiguousarray(np.asarray(im.convert("LA"))[..., 0]), "png")
        if mode in ("RGB", "RGBA", "RGBX", "RGBa"):
            return Image(np.asarray(im.convert("RGB")), "png", colour=mode.upper(), channel_axis=2)
        if mode not in ("L", "1", "I", "I;16", "I;16B", "I;16L", "F"):
            raise FileError(f"has Pillow mode {mode}, which velk-srm does not read")
        pixels = np.asarray(im)
    if mode == "I":
        # Older Pillow opens 16-bit PNGs as 32-bit signed: a PNG holds at most 16 bits.
        pixels = pixels.astype(np.uint16)
    elif pixels.dtype.kind == "u" and not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    return Image(np.ascontiguousarray(pixels), "png")


class _TiffLog(logging.Handler):
    """What tifffile logs while a file is read: kept, not printed, so that a
    damaged file becomes one line of ours instead of many of its."""

    # Messages that mean pixels were lost or made up (a truncated strip or
    # tile is padded with zeros; pages that cannot be reached). Others, such
    # as a metadata tag it cannot parse, leave the pixels whole.
    DAMAGE = ("truncated", "padded", "corrupted tag list", "invalid offset", "invalid page offset",
              "circular reference", "failed to read")

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.damage: list[str] = []
        self.notices: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.levelno < logging.WARNING:
            return
        text = one_line(Exception(record.getMessage()))
        # tifffile names the page first: "<tifffile.TiffPage 0 @8> ..."
        if text.startswith("<") and "> " in text:
            text = text.split("> ", 1)[1]
        if any(word in text.lower() for word in self.DAMAGE):
            self.damage.append(text)
        elif "GDAL_NODATA" not in text:  # read from its text by _nodata() instead
            self.notices.append(text)


# tifffile logs through one logger of the process and decodes in threads of
# its own, so a message cannot be told apart by the thread it comes from:
# reads take turns, each with its own collector, and nothing of theirs
# reaches the process's log.
_TIFF_TURN = threading.Lock()


@contextlib.contextmanager
def _tiff_messages() -> Iterator[_TiffLog]:
    log = _TiffLog()
    logger = logging.getLogger("tifffile")
    with _TIFF_TURN:
        logger.addHandler(log)
        propagate, logger.propagate = logger.propagate, False
        try:
            yield log
        finally:
            logger.removeHandler(log)
            logger.propagate = propagate


def _read_tiff(path: Path, max_pixels: int, index: int | None, header: dict[str, Any]) -> Image:
    with _tiff_messages() as log:
        try:
            image = _read_tiff_pixels(path, max_pixels, index, header)
        except ValueError as error:
            # Older tifffile releases (the last for Python 3.11 among them)
            # raise on a short strip or tile, where newer ones pad and log it.
            if any(f"corrupted {part}" in str(error) for part in ("strip", "tile")):
                raise FileError(f"is damaged: {one_line(error)}") from None
            raise
    image.nodata = image.tiff.pop("nodata", None)
    if log.damage:
        more = f" (and {len(log.damage) - 1} more such problems)" if len(log.damage) > 1 else ""
        raise FileError(f"is damaged: {log.damage[0]}{more}")
    if log.notices:
        more = f" (and {len(log.notices) - 1} more)" if len(log.notices) > 1 else ""
        note = f"tifffile: {log.notices[0]}{more}"
        image.notice = note if image.notice is None else f"{image.notice}; {note}"
    return image


def _read_tiff_pixels(path: Path, max_pixels: int, index: int | None, header: dict[str, Any]) -> Image:
    tifffile = require("tifffile", "tifffile")
    with open(path, "rb") as stream:
        if stream.read(4) not in TIFF_MAGIC:
            raise FileError("is not a TIFF file")
    with tifffile.TiffFile(path) as tif:
        if not tif.series:
            raise FileError("holds no image")
        count = len(tif.series)
        if index is None and count > 1:
            shapes = ", ".join(str(s.shape) for s in tif.series[:4]) + (", ..." if count > 4 else "")
            raise FileError(
                f"holds {count} series of images (shapes {shapes}); add --series N (0 to {count - 1}) "
                "to segment one of them"
            )
        if index is not None and index >= count:
            raise FileError(f"holds {count} series; --series {index} is beyond the last, {count - 1}")
        series = tif.series[index or 0]
        header.update(shape=series.shape, dtype=series.dtype.newbyteorder("="))
        page = series.keyframe
        axes = series.axes
        check_size(
            tuple(n for n, a in zip(series.shape, axes) if a not in "SC"), max_pixels,
            math.prod(n for n, a in zip(series.shape, axes) if a in "SC"),
        )
        extrasamples = tuple(int(e) for e in (page.extrasamples or ()))
        pixels = series.asarray()
        extra: dict[str, Any] = {}
        photometric = int(page.photometric)
        if photometric == 3:  # PALETTE
            raise FileError("is a palette (indexed colour) TIFF; convert it to greyscale first")
        if photometric == 0:  # MINISWHITE: keep the look of the input
            extra["photometric"] = "miniswhite"
        try:
            resolution = page.get_resolution()
            unit = int(page.resolutionunit)
        except Exception:
            resolution, unit = None, 1
        if resolution is not None and unit != 1:
            extra["resolution"] = resolution
            extra["resolutionunit"] = unit
        geo = [
            (tag.code, int(tag.dtype), tag.count, tag.value, True)
            for tag in page.tags
            if tag.code in GEOTIFF_TAGS or tag.code == GDAL_NODATA
        ]
        if geo:
            extra["geotiff"] = geo
        nodata = _nodata(page)
        if nodata is not None:
            extra["nodata"] = nodata
        if tif.is_ome and tif.ome_metadata:
            extra["ome"] = _ome_sizes(tif, index or 0)
        elif tif.is_imagej and tif.imagej_metadata:
            meta = tif.imagej_metadata
            extra["imagej"] = {k: meta[k] for k in ("spacing", "unit") if k in meta}
            if resolution is not None:
                # ImageJ keeps the unit in its own metadata; the tag says none.
                extra["resolution"] = resolution
                extra["resolutionunit"] = unit
    if pixels.dtype.kind in "ui" and not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    if "S" in axes and "C" in axes:
        raise FileError(f"has both samples and channels (axes {axes}); velk-srm reads one channel axis")
    if "C" in axes:  # ImageJ and OME channel stacks: the channels stay where they are
        axis = axes.index("C")
        extra["axes"] = axes
        return Image(pixels, "tiff", colour=f"{pixels.shape[axis]} channels (axes {axes})", channel_axis=axis, tiff=extra)
    if "S" not in axes:
        extra["axes"] = axes
        return Image(pixels, "tiff", tiff=extra)
    # Samples of a pixel (RGB, bands of a scene) go last; alpha samples are dropped.
    pixels = np.moveaxis(pixels, axes.index("S"), -1)
    axes = axes.replace("S", "") + "S"
    first_extra = 3 if photometric == 2 else 1
    alpha = {first_extra + k for k, kind in enumerate(extrasamples) if kind in (1, 2)}  # associated, unassociated
    keep = [k for k in range(pixels.shape[-1]) if k not in alpha]
    dropped = ", alpha dropped" if alpha else ""
    if len(keep) == 1:
        extra["axes"] = axes[:-1]
        return Image(np.ascontiguousarray(pixels[..., keep[0]]), "tiff", tiff=extra)
    if alpha:
        pixels = pixels[..., keep]
    extra["axes"] = axes
    if photometric == 2 and len(keep) == 3:
        extra["photometric"] = "rgb"
        return Image(pixels, "tiff", colour="RGB" + dropped, channel_axis=pixels.ndim - 1, tiff=extra)
    return Image(pixels, "tiff", colour=f"{len(keep)} samples per pixel{dropped}", channel_axis=pixels.ndim - 1,
                 tiff=extra)


def _nodata(page: Any) -> float | None:
    """GDAL's no-data value, read from its text ("0.0", "-9999", "nan")
    whatever the pixel type; None when absent or not a number."""
    tag = page.tags.get(GDAL_NODATA)
    if tag is None:
        return None
    text = tag.value.decode("latin-1") if isinstance(tag.value, bytes) else str(tag.value)
    try:
        return float(text.strip().rstrip("\x00"))
    except ValueError:
        return None


def _ome_sizes(tif: Any, index: int) -> dict[str, Any]:
    """The physical pixel sizes of one OME image; none when the XML is odd."""
    import tifffile

    try:
        images = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]
        image = images[index] if isinstance(images, list) else images
        pixels = image["Pixels"]
    except Exception:
        return {}
    return {key: pixels[key] for key in OME_SIZES if key in pixels}


# ---- conversions asked for on the command line and in napari ----------------


def luminance(pixels: np.ndarray, axis: int) -> np.ndarray:
    """The luminance (ITU-R 601) of the R, G, B along `axis`, in the pixels'
    own type: the one conversion of --grey and of the napari widget."""
    rgb = np.moveaxis(pixels, axis, -1)
    grey = np.empty(rgb.shape[:-1], dtype=pixels.dtype)
    limit = np.iinfo(pixels.dtype).max if pixels.dtype.kind in "ui" else None
    # Plane by plane, to keep the float temporary small.
    for index in range(rgb.shape[0]):
        value = rgb[index, ..., :3].astype(np.float64) @ LUMA
        if limit is not None:
            value = np.clip(np.rint(value), 0, limit)
        grey[index] = value
    return grey


# ---- writing --------------------------------------------------------------------


def _temporary_prefix(target: Path) -> str:
    """Short whatever the target's name (it may already be as long as a name
    can be), and the target's own, so that leftovers can be found."""
    digest = hashlib.sha1(os.fsencode(target.name)).hexdigest()[:12]
    return f".velk-srm-{digest}-"


# Asked just before an output is renamed into place, in the thread that
# writes it: a batch whose worker may outlive the run's interest in its job
# (a cluster's) refuses the rename by raising, and the temporary goes.
_COMMIT_CHECK: ContextVar[Callable[[], None] | None] = ContextVar("commit_check", default=None)


@contextlib.contextmanager
def commit_check(check: Callable[[], None]) -> Iterator[None]:
    """Within the block, in this thread, `check()` runs just before each
    output is put in place (write_atomically, OME-Zarr labels); it raises
    to abandon the write."""
    token = _COMMIT_CHECK.set(check)
    try:
        yield
    finally:
        _COMMIT_CHECK.reset(token)


def before_commit() -> None:
    """Run the check of `commit_check()`, if any: just before a rename into place."""
    check = _COMMIT_CHECK.get()
    if check is not None:
        check()


def write_atomically(target: Path, write: Callable[[Path], None]) -> None:
    """Write through a temporary file in the target's folder, then rename it
    into place, so the target is either the old file or the whole new one."""
    folder = target.parent
    if not folder.is_dir():
        raise FileError(f"cannot write {target}: folder {folder} does not exist")
    try:
        handle, name = tempfile.mkstemp(prefix=_temporary_prefix(target), suffix=".part", dir=folder)
    except OSError as error:
        raise FileError(f"cannot write in {folder}: {error.strerror or error}") from None
    os.close(handle)
    temporary = Path(name)
    try:
        write(temporary)
        # mkstemp makes the file private: a replaced file keeps its permissions,
        # a new one gets those of any new file.
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        before_commit()
        os.replace(temporary, target)
    except BaseException as error:
        temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise FileError(f"cannot write {target}: {error.strerror or error}") from None
        raise


def remove_leftovers(*targets: Path) -> None:
    """Remove the temporary files write_atomically left for the `targets` when
    their process was killed before it could clean up (SIGKILL, out of
    memory); each folder is listed once, however many targets it holds."""
    prefixes: dict[Path, set[str]] = {}
    for target in targets:
        prefixes.setdefault(target.parent, set()).add(_temporary_prefix(target))
    for folder, ours in prefixes.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        lengths = {len(prefix) for prefix in ours}  # one: the prefixes differ by their digest only
        for name in names:
            if name.endswith(".part") and any(name[:n] in ours for n in lengths):
                try:
                    (folder / name).unlink()
                except OSError:
                    pass  # already gone, or not ours to remove


def check_writable(result_dtype: np.dtype[Any], ndim: int, fmt: str) -> None:
    """Refuse before segmenting what the output format cannot hold (`ndim`:
    the rank of the grid, without a channel axis)."""
    if fmt == "png" and result_dtype not in (np.uint8, np.uint16):
        raise FileError(f"a PNG holds 8 or 16 bits per pixel, not {result_dtype}; use --cast uint8 or uint16")
    if fmt == "png" and ndim != 2:
        raise FileError("a PNG holds a 2-D image, not a volume")


def write(target: Path, pixels: np.ndarray, source: Image, q: float, compression: str | None = "zlib") -> None:
    """The result in the input's format. A TIFF carries the input's
    calibration and georeference and is compressed unless `compression` is
    None: results are piecewise flat, and deflate shrinks them many times."""
    fmt = source.format
    if fmt == "npy":
        # .npy has no place for metadata.
        def save(path: Path) -> None:
            with open(path, "wb") as stream:
                np.save(stream, pixels, allow_pickle=False)

    elif fmt == "png":
        require("PIL", "Pillow")
        from PIL import Image as PILImage
        from PIL import PngImagePlugin

        info = PngImagePlugin.PngInfo()
        info.add_text("Software", SOFTWARE)
        info.add_text("Description", description(q))

        def save(path: Path) -> None:
            PILImage.fromarray(pixels).save(path, format="PNG", pnginfo=info)

    else:
        tifffile = require("tifffile", "tifffile")
        options = _tiff_options(pixels, source.tiff, q, compression)

        def save(path: Path) -> None:
            tifffile.imwrite(path, pixels, **options)

    write_atomically(target, save)


def write_labels(
    target: Path, labels: np.ndarray, count: int, source: Image, q: float, compression: str | None = "zlib"
) -> None:
    """The label image: .npy as it is for .npy input, else a TIFF with the
    calibration and georeference of the input, in 16 bits when the labels fit."""
    if format_of(target) == "npy":

        def save(path: Path) -> None:
            with open(path, "wb") as stream:
                np.save(stream, labels, allow_pickle=False)

    else:
        tifffile = require("tifffile", "tifffile")
        pixels = labels.astype(np.uint16) if count < 2**16 else labels.astype(np.uint32, copy=False)
        extra = dict(source.tiff)
        extra.pop("photometric", None)  # labels are never inverted, nor in colour
        if "axes" in extra:
            extra["axes"] = "".join(a for a in extra["axes"] if a not in "SC")
        # The input's no-data value means nothing among labels.
        extra["geotiff"] = [tag for tag in extra.get("geotiff", ()) if tag[0] != GDAL_NODATA]
        options = _tiff_options(pixels, extra, q, compression, f"labels of {count} regions")

        def save(path: Path) -> None:
            tifffile.imwrite(path, pixels, **options)

    write_atomically(target, save)


def write_table(target: Path, table: dict[str, np.ndarray]) -> None:
    """The region table as CSV: the column names, then one row per region."""
    names = list(table)
    # Python numbers: floats are written in their shortest exact form.
    columns = [np.asarray(table[name]).tolist() for name in names]

    def save(path: Path) -> None:
        with open(path, "w", newline="", encoding="utf-8") as stream:
            writer = csv.writer(stream)
            writer.writerow(names)
            writer.writerows(zip(*columns))

    write_atomically(target, save)


def _tiff_options(
    pixels: np.ndarray, extra: dict[str, Any], q: float, compression: str | None, what: str = ""
) -> dict[str, Any]:
    options: dict[str, Any] = {"software": SOFTWARE, "compression": compression}
    if extra.get("geotiff"):
        options["extratags"] = extra["geotiff"]
    if "resolution" in extra:
        options["resolution"] = extra["resolution"]
        if "resolutionunit" in extra:
            options["resolutionunit"] = extra["resolutionunit"]
    axes = extra.get("axes", "")
    photometric = extra.get("photometric", "minisblack")
    if axes.endswith("S"):
        # Samples of a pixel stay together, as they were read.
        options["planarconfig"] = "contig"
    if "ome" in extra:
        # OME keeps Q in the image's description, beside the physical sizes.
        metadata = {"axes": axes, **extra["ome"], "Description": description(q, what)}
        options.update(ome=True, metadata=metadata, photometric=photometric)
        return options
    # ImageJ holds 8- and 16-bit pixels, and samples only as 8-bit RGB.
    fits_imagej = pixels.dtype in (np.uint8, np.uint16) and (
        "S" not in axes or (pixels.dtype == np.uint8 and photometric == "rgb"))
    if "imagej" in extra and fits_imagej:
        # ImageJ keeps its own description; Q goes to its Info property.
        metadata = dict(extra["imagej"])
        metadata["axes"] = axes
        metadata["Info"] = f"{SOFTWARE}: {description(q, what)}"
        options.update(imagej=True, metadata=metadata)
        return options
    options.update(
        description=description(q, what),
        metadata=None,
        photometric=photometric,
    )
    return options
