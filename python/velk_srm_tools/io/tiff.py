"""TIFF files, through tifffile (imported only when a TIFF is read or
written): plain, BigTIFF, OME-TIFF, ImageJ hyperstacks and GeoTIFF. A
result carries the input's calibration, its OME or ImageJ metadata and its
georeference, and is compressed."""

from __future__ import annotations

import contextlib
import importlib
import logging
import math
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

from ._atomic import write_atomically
from ._common import SOFTWARE, FileError, Image, check_size, description, one_line, physical, require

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

# The GeoKeys read: the model (projected, geographic), raster type (pixel is
# area or point), the EPSG codes of a projected and a geographic system,
# the citations that may hold a user-defined one, and the linear unit.
MODEL_TYPE, RASTER_TYPE, CITATION = 1024, 1025, 1026
GEOGRAPHIC_TYPE, GEOGRAPHIC_CITATION = 2048, 2049
PROJECTED_TYPE, PROJECTED_CITATION, LINEAR_UNITS = 3072, 3073, 3076
PROJECTED, GEOGRAPHIC = 1, 2
PIXEL_IS_POINT = 2
USER_DEFINED = 32767

# The GeoTIFF linear units in metres, by their EPSG codes: metre, foot, US
# survey foot, kilometre, British foot (1865), Clarke's foot, Indian foot.
LINEAR_METRES = {9001: 1.0, 9002: 0.3048, 9003: 1200 / 3937, 9036: 1000.0, 9070: 0.3048007491,
                 9005: 0.3047972654, 9080: 0.3047995102}

# Resolutions in inches that say nothing of what was imaged: the defaults
# of screens and of software that writes one whatever the picture.
SCREEN_DPI = (72.0, 96.0)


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


# ---- reading ----------------------------------------------------------------


def read(path: Path, max_pixels: int, index: int | None, header: dict[str, Any]) -> Image:
    """The pixels of one series of a TIFF file, its size checked from its header first.

    What tifffile logs meanwhile is kept from the process's log: a sign of
    lost pixels refuses the file, anything else becomes the image's notice.

    Parameters
    ----------
    path : Path
        A regular file.
    max_pixels : int
        The most values read (see `check_size`).
    index : int or None
        The series to read (``--series``); None for a file of one series.
    header : dict
        Filled with the ``shape`` and ``dtype`` of the series, as soon as
        they are known.

    Returns
    -------
    Image
        Format ``"tiff"``. Samples of a pixel (RGB, bands) go last, alpha
        samples dropped; ImageJ and OME channels stay where they are. Its
        ``tiff`` holds what a result carries over, and ``nodata`` GDAL's
        no-data value.

    Raises
    ------
    FileError
        When tifffile is missing, the file is not a TIFF, holds no image or
        several series and no `index` (or one beyond them), is larger than
        `max_pixels`, is a palette TIFF, has both samples and channels, or
        is damaged.
    Exception
        Whatever tifffile raises for a file it cannot read.
    """
    with _tiff_messages() as log:
        try:
            image = _read_pixels(path, max_pixels, index, header)
        except ValueError as error:
            # Older tifffile releases (the last for Python 3.11 among them)
            # raise on a short strip or tile, where newer ones pad and log it.
            if any(f"corrupted {part}" in str(error) for part in ("strip", "tile")):
                raise FileError(f"is damaged: {one_line(error)}") from None
            raise
    image.nodata = image.tiff.pop("nodata", None)
    image.spacing, image.unit, image.transform, image.crs = image.tiff.pop("place")
    if log.damage:
        more = f" (and {len(log.damage) - 1} more such problems)" if len(log.damage) > 1 else ""
        raise FileError(f"is damaged: {log.damage[0]}{more}")
    if log.notices:
        more = f" (and {len(log.notices) - 1} more)" if len(log.notices) > 1 else ""
        note = f"tifffile: {log.notices[0]}{more}"
        image.notice = note if image.notice is None else f"{image.notice}; {note}"
    return image


def _read_pixels(path: Path, max_pixels: int, index: int | None, header: dict[str, Any]) -> Image:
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
        grid = "".join(a for a in axes if a not in "SC")
        transform, crs, geo_spacing = _georeference(page, path)
        if transform is not None or crs is not None:
            # A GeoTIFF's pixels are measured by its georeference alone, not by a print resolution.
            spacing = geo_spacing if grid == "YX" else None
        else:
            spacing = _spacing(tif, grid, extra, resolution, unit)
        extra["place"] = (*(spacing or (None, None)), transform, crs)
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


def _spacing(tif: Any, grid: str, extra: dict[str, Any], resolution: tuple[float, float] | None,
             unit: int) -> tuple[tuple[float, ...], str] | None:
    """The spacing of the grid (the axes `grid` names) and its unit, where
    the file states a physical one: OME's physical sizes, ImageJ's
    resolution, unit and slice spacing, or the resolution tags in
    centimetres or inches. None for a grid of other axes than Z, Y and X
    (time, pages of unknown meaning)."""
    if not grid or any(axis not in "ZYX" for axis in grid):
        return None
    if "ome" in extra:
        ome = extra["ome"]
        # OME's default unit is the micrometre.
        return physical([(ome.get(f"PhysicalSize{axis}"), ome.get(f"PhysicalSize{axis}Unit", "\u00b5m"))
                         for axis in grid])
    if tif.is_imagej and tif.imagej_metadata:
        meta = tif.imagej_metadata
        if resolution is None or not all(resolution):
            return None
        unit_of = {"X": meta.get("unit"), "Y": meta.get("yunit", meta.get("unit")),
                   "Z": meta.get("zunit", meta.get("unit"))}
        # ImageJ leaves out a slice spacing of 1.
        size = {"X": 1 / resolution[0], "Y": 1 / resolution[1], "Z": meta.get("spacing", 1.0)}
        return physical([(size[axis], unit_of[axis]) for axis in grid])
    if grid != "YX" or resolution is None or not all(resolution) or unit not in (2, 3):
        return None
    if unit == 2 and (resolution[0] in SCREEN_DPI or resolution[1] in SCREEN_DPI):
        return None
    # Pixels per inch or centimetre: the spacing is its inverse, in millimetres.
    per = 25.4 if unit == 2 else 10.0
    return physical([(per / resolution[1], "mm"), (per / resolution[0], "mm")])


def _geokeys(page: Any) -> dict[int, Any]:
    """The GeoKeys of a page, by number: a number, a tuple of doubles, or
    text; empty without a GeoKey directory or when it is malformed."""
    directory = page.tags.get(34735)
    if directory is None:
        return {}
    doubles = page.tags.get(34736)
    texts = page.tags.get(34737)
    keys: dict[int, Any] = {}
    try:
        values = [int(v) for v in directory.value]
        for k in range(values[3]):
            key, location, count, offset = values[4 + 4 * k: 8 + 4 * k]
            if location == 0:
                keys[key] = offset
            elif location == 34736 and doubles is not None:
                found = tuple(float(v) for v in doubles.value[offset:offset + count])
                keys[key] = found[0] if count == 1 else found
            elif location == 34737 and texts is not None:
                keys[key] = str(texts.value)[offset:offset + count].rstrip("|\x00")
    except (ValueError, TypeError, IndexError):
        return {}
    return keys


def _georeference(page: Any, path: Path) -> tuple[Any, str | None, tuple[tuple[float, ...], str] | None]:
    """A GeoTIFF's affine transform (of pixel corners, as GDAL gives it),
    its coordinate system, and the spacing of its grid in metres when the
    system is projected; Nones for what the file does not state."""
    tags = page.tags
    transform = None
    if 34264 in tags:
        m = [float(v) for v in tags[34264].value]
        if len(m) == 16:
            transform = (m[0], m[1], m[3], m[4], m[5], m[7])
    elif 33550 in tags and 33922 in tags:
        scale, tie = [float(v) for v in tags[33550].value], [float(v) for v in tags[33922].value]
        if len(scale) >= 2 and len(tie) >= 6:
            # The first tie point: raster (i, j) lies at model (x, y); rows go down, y up.
            i, j, x, y = tie[0], tie[1], tie[3], tie[4]
            transform = (scale[0], 0.0, x - i * scale[0], 0.0, -scale[1], y + j * scale[1])
    keys = _geokeys(page)
    if transform is not None and keys.get(RASTER_TYPE) == PIXEL_IS_POINT:
        # The tie point is a pixel's centre: the corner is half a pixel up and left, as GDAL takes it.
        a, b, c, d, e, f = transform
        transform = (a, b, c - 0.5 * (a + b), d, e, f - 0.5 * (d + e))
    if transform is not None and not all(math.isfinite(v) for v in transform):
        transform = None
    model = keys.get(MODEL_TYPE)
    if model is None:
        model = PROJECTED if PROJECTED_TYPE in keys else GEOGRAPHIC if GEOGRAPHIC_TYPE in keys else None
    crs = None
    code = keys.get(PROJECTED_TYPE if model == PROJECTED else GEOGRAPHIC_TYPE)
    if isinstance(code, int) and 0 < code < USER_DEFINED:
        crs = f"EPSG:{code}"
    elif model in (PROJECTED, GEOGRAPHIC):
        crs = _user_defined(keys, path)
    spacing = None
    if model == PROJECTED and transform is not None:
        metres = _linear_metres(keys, crs)
        spacing = None if metres is None else _steps(transform, metres)
    return transform, crs, spacing


def _user_defined(keys: dict[int, Any], path: Path) -> str | None:
    """A user-defined coordinate system as WKT: through rasterio when it is
    installed (GDAL reads every GeoKey), else from a citation that holds
    an ESRI PE string or WKT that pyproj parses; None otherwise."""
    try:
        rasterio = importlib.import_module("rasterio")
    except ImportError:
        pass
    else:
        try:
            with rasterio.open(path) as dataset:
                return None if dataset.crs is None else str(dataset.crs.to_wkt())
        except Exception:
            pass  # the citations may still say it
    try:
        import pyproj
    except ImportError:
        return None
    for key in (PROJECTED_CITATION, CITATION, GEOGRAPHIC_CITATION):
        text = keys.get(key)
        if not isinstance(text, str):
            continue
        text = text.split("ESRI PE String = ", 1)[-1].strip()
        try:
            return str(pyproj.CRS.from_user_input(text).to_wkt())
        except Exception:
            continue
    return None


def _linear_metres(keys: dict[int, Any], crs: str | None) -> float | None:
    """The length of a projected system's unit in metres: its
    ProjLinearUnitsGeoKey, else the unit of its first axis as pyproj knows
    it; None when neither says."""
    code = keys.get(LINEAR_UNITS)
    if code in LINEAR_METRES:
        return LINEAR_METRES[code]
    if crs is None:
        return None
    try:
        import pyproj

        system = pyproj.CRS.from_user_input(crs)
        if not system.is_projected:
            return None
        factor = float(system.axis_info[0].unit_conversion_factor)
    except Exception:
        return None
    return factor if math.isfinite(factor) and factor > 0 else None


def _steps(transform: tuple[float, ...], metres: float) -> tuple[tuple[float, ...], str] | None:
    """The distance between rows and between columns of a grid whose
    transform is north-up or rotated, in metres; None for a sheared one,
    whose pixels are no rectangles."""
    a, b, _, d, e, _ = transform
    column, row = math.hypot(a, d), math.hypot(b, e)
    if column == 0 or row == 0 or abs(a * b + d * e) > 1e-9 * column * row:
        return None
    return physical([(row * metres, "m"), (column * metres, "m")])


def software(path: Path) -> str:
    """The Software tag of a TIFF file's first page, read from its header only.

    What tifffile logs meanwhile is dropped: it is told when the file is
    read, not while a run is planned.

    Parameters
    ----------
    path : Path
        The file.

    Returns
    -------
    str
        The tag's text; empty when the page has none.

    Raises
    ------
    Exception
        Whatever importing tifffile or opening the file raises.
    """
    import tifffile

    with _tiff_messages(), tifffile.TiffFile(path) as tif:
        return str(tif.pages.first.software or "")


def descriptions(path: Path) -> str:
    """The texts of a TIFF file in which a result records Q and its settings.

    Parameters
    ----------
    path : Path
        The file; only its header and metadata are read.

    Returns
    -------
    str
        The first page's description (OME-XML for an OME-TIFF) and an
        ImageJ file's Info property, one per line.

    Raises
    ------
    Exception
        Whatever importing tifffile or opening the file raises.
    """
    import tifffile

    with _tiff_messages(), tifffile.TiffFile(path) as tif:
        texts = [str(tif.pages.first.description or "")]
        if tif.is_imagej:
            texts.append(str((tif.imagej_metadata or {}).get("Info", "")))
    return "\n".join(texts)


# ---- writing --------------------------------------------------------------------


def write(
    target: Path, pixels: np.ndarray, metadata: dict[str, Any], q: float, compression: str | None = "zlib"
) -> None:
    """Write a result as a TIFF file with the input's calibration and georeference.

    Parameters
    ----------
    target : Path
        The file to write, through `write_atomically`.
    pixels : numpy.ndarray
        The result, its axes those of ``metadata["axes"]``.
    metadata : dict
        What the input carried: the ``tiff`` of its `Image`.
    q : float
        The Q the result was segmented with, written in its description
        (OME's, or ImageJ's Info property).
    compression : str or None, optional
        tifffile's name of the compression; None for none. Results are
        piecewise flat, and deflate shrinks them many times.

    Raises
    ------
    FileError
        When tifffile is missing or the file cannot be written.
    """
    tifffile = require("tifffile", "tifffile")
    options = _options(pixels, metadata, q, compression)

    def save(path: Path) -> None:
        tifffile.imwrite(path, pixels, **options)

    write_atomically(target, save)


def write_labels(
    target: Path, labels: np.ndarray, count: int, metadata: dict[str, Any], q: float, compression: str | None = "zlib",
    nodata: int | None = None,
) -> None:
    """Write a label image as a TIFF file with the input's calibration and georeference.

    Parameters
    ----------
    target : Path
        The file to write, through `write_atomically`.
    labels : numpy.ndarray
        The labels, 0 outside every region and 1..`count` inside; the grid
        of the input, without its channel or sample axis.
    count : int
        The number of regions: 16-bit labels when they fit, else 32-bit.
    metadata : dict
        What the input carried: the ``tiff`` of its `Image`. Its colour
        and channels, and its no-data value, mean nothing among labels.
    q : float
        The Q the labels were segmented with, written in their description.
    compression : str or None, optional
        tifffile's name of the compression; None for none.
    nodata : int or None, optional
        The label of pixels outside every region, recorded as the GDAL_NODATA
        of a GeoTIFF's labels; None records none.

    Raises
    ------
    FileError
        When tifffile is missing or the file cannot be written.
    """
    tifffile = require("tifffile", "tifffile")
    pixels = labels.astype(np.uint16) if count < 2**16 else labels.astype(np.uint32, copy=False)
    extra = dict(metadata)
    extra.pop("photometric", None)  # labels are never inverted, nor in colour
    if "axes" in extra:
        extra["axes"] = "".join(a for a in extra["axes"] if a not in "SC")
    # The input's no-data value means nothing among labels; theirs is the
    # label of no region, so that GIS tools do not take it for one.
    extra["geotiff"] = [tag for tag in extra.get("geotiff", ()) if tag[0] != GDAL_NODATA]
    if nodata is not None and extra["geotiff"]:
        extra["geotiff"].append((GDAL_NODATA, "s", 0, str(nodata), True))
    options = _options(pixels, extra, q, compression, f"labels of {count} regions")

    def save(path: Path) -> None:
        tifffile.imwrite(path, pixels, **options)

    write_atomically(target, save)


def _options(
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
