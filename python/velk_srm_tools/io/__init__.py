"""Reading and writing what the command line takes: image files (PNG, TIFF,
.npy, JPEG, BMP, WebP, DICOM), DICOM series and OME-Zarr images.

Every problem with a file surfaces as `FileError` with a one-line message
meant for the user. Pillow, tifffile and zarr are imported only when a file
needs them, so .npy files and `segment()` work without them.

One module per format (`png`, `tiff`, `npy`, `photo` for JPEG, BMP and WebP,
`dicom`, `omezarr`, and `table` for the region table as CSV); the functions
here pick one by the file's extension. Results of JPEG, BMP and WebP are
written as PNG, of DICOM as TIFF (`written_as`).
Every writer puts its output in place whole or not at all, through a
temporary beside it (`write_atomically`, `commit_check`,
`remove_leftovers`); `together()` puts several in place together or none.
"""

from __future__ import annotations

import stat
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import dicom, npy, omezarr, photo, png, tiff
from ._atomic import before_commit, commit_check, remove_leftovers, together, write_atomically
from ._common import (
    EXTRAS, MAX_PIXELS, MINIMUM, SOFTWARE, SUFFIXES, FileError, Image, check_size, describe_q, description, format_of,
    length_unit, one_line, recorded_in, recording, require, split_name, suffixes_taken, written_as,
)
from .gis import require_gis, write_polygons
from .table import write_table

__all__ = [
    "read", "read_series", "written_by_velk_srm", "check_writable", "write", "write_labels", "write_table",
    "write_polygons", "require_gis",
    "write_atomically", "commit_check", "before_commit", "remove_leftovers", "together",
    "FileError", "Image", "MAX_PIXELS", "SOFTWARE", "SUFFIXES", "EXTRAS", "MINIMUM", "require", "one_line", "check_size",
    "describe_q", "description", "format_of", "written_as", "suffixes_taken", "length_unit", "split_name",
    "recording", "recorded_in", "recorded_settings", "dicom", "npy", "omezarr", "photo", "png", "tiff",
]


def read(
    path: Path, max_pixels: int = MAX_PIXELS, series: int | None = None, channel_axis: int | str | None = None,
    fmt: str | None = None,
) -> Image:
    """The pixels of one file, read by the reader of its extension's format only.

    Parameters
    ----------
    path : Path
        A file of an extension `format_of` knows (the case of the extension
        does not matter).
    max_pixels : int, optional
        The most values read, checked from the header before any pixel is
        decoded (``--max-pixels``).
    series : int or None, optional
        The series of a TIFF that holds several.
    channel_axis : int, str or None, optional
        The axis of a .npy array that holds channels; ``"none"`` for none.
        By default a rank-3 array of 3 or 4 values along its last axis is a
        colour picture.
    fmt : str or None, optional
        The format to read it as, for a file whose content says it (a DICOM
        file without an extension); by default its extension's.

    Returns
    -------
    Image
        The pixels, and what a result needs to be written alike.

    Raises
    ------
    FileError
        For any problem with the file: an unsupported extension, a path
        that is missing, a folder or not a regular file, content its reader
        refuses, too little memory. It says what the header declared when
        that was read.
    """
    fmt = fmt or format_of(path)
    if fmt is None:
        raise FileError(f"unsupported file type {path.suffix or '(none)'!r}; takes {suffixes_taken()}")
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

    def by_format() -> Image:
        if fmt == "npy":
            return npy.read(path, max_pixels, channel_axis, header)
        if fmt == "png":
            return png.read(path, max_pixels, header)
        if fmt in photo.NAMES:
            return photo.read(path, str(fmt), max_pixels, header)
        if fmt == "dicom":
            return dicom.read(path, max_pixels, header)
        return tiff.read(path, max_pixels, series, header)

    return _reading(fmt, header, by_format)


def read_series(files: Sequence[Path], max_pixels: int = MAX_PIXELS) -> Image:
    """The volume of a DICOM series, its slices in the order given.

    Parameters
    ----------
    files : sequence of Path
        The slices' files, ordered as `dicom.series_in` orders them.
    max_pixels : int, optional
        The most values read, checked from the headers before any pixel is
        decoded.

    Returns
    -------
    Image
        As `dicom.read_series` reads it.

    Raises
    ------
    FileError
        For any problem with the files, one line naming the slice at fault.
    """
    header: dict[str, Any] = {}
    return _reading("dicom", header, lambda: dicom.read_series(files, max_pixels, header))


def _reading(fmt: str, header: dict[str, Any], reader: Callable[[], Image]) -> Image:
    """What `reader` reads; whatever it raises as one FileError, with what the header declared."""
    try:
        return reader()
    except FileError as error:
        raise error.declared(header) from None
    except MemoryError:
        raise FileError("not enough memory to read it").declared(header) from None
    except Exception as error:  # whatever the reader libraries raise on a bad file
        name = photo.NAMES.get(fmt, fmt.upper())
        raise FileError(f"cannot read it as {name}: {one_line(error)}").declared(header) from None


def written_by_velk_srm(path: Path) -> bool:
    """Whether a PNG or TIFF file is a result of this program.

    Parameters
    ----------
    path : Path
        The file; only its header is read.

    Returns
    -------
    bool
        True when its Software tag names velk-srm; False for other formats
        and for anything that cannot be read (reading it properly reports
        the problem).
    """
    fmt = format_of(path)
    try:
        if fmt == "png":
            text = png.software(path)
        elif fmt == "tiff":
            text = tiff.software(path)
        else:
            return False
    except Exception:
        return False  # reading it properly reports the problem
    return text.startswith("velk-srm ")


def recorded_settings(path: Path) -> str | None:
    """The settings that a PNG or TIFF output of a batch job records.

    Parameters
    ----------
    path : Path
        The file; only its header and metadata are read.

    Returns
    -------
    str or None
        What `recording()` put in its description; None for a file that
        records none, cannot hold them (.npy, CSV) or cannot be read.
    """
    fmt = format_of(path)
    try:
        if fmt == "tiff":
            text = tiff.descriptions(path)
        elif fmt == "png":
            from PIL import Image as PILImage

            with PILImage.open(path, formats=["PNG"]) as im:
                text = str(im.info.get("Description", ""))
        else:
            return None
    except Exception:
        return None  # as good as no record: the output is made again
    return recorded_in(text)


def check_writable(result_dtype: np.dtype[Any], ndim: int, fmt: str) -> None:
    """Refuse, before segmenting, what the output format cannot hold.

    Parameters
    ----------
    result_dtype : numpy.dtype
        The pixel type of the result.
    ndim : int
        The rank of the grid, without a channel axis.
    fmt : str
        The output's format, as `format_of` names it (`written_as` the
        input's).

    Raises
    ------
    FileError
        For a PNG result of other than 8 or 16 bits, or of a volume.
    """
    if fmt == "png":
        png.check_writable(result_dtype, ndim)


def write(target: Path, pixels: np.ndarray, source: Image, q: float, compression: str | None = "zlib") -> None:
    """Write a result in the format of its input, or the one it is `written_as`.

    A TIFF carries the input's calibration and georeference (a DICOM
    input's spacing) and is compressed unless `compression` is None:
    results are piecewise flat, and deflate shrinks them many times. A .npy
    file has no place for metadata. JPEG, BMP and WebP results are PNG.

    Parameters
    ----------
    target : Path
        The file to write, replaced whole or left as it was.
    pixels : numpy.ndarray
        The result.
    source : Image
        The input it was segmented from.
    q : float
        The Q it was segmented with, which PNG and TIFF results record.
    compression : str or None, optional
        The TIFF compression, as tifffile names it; None for none.

    Raises
    ------
    FileError
        When the format's package is missing or the file cannot be written.
    """
    fmt = written_as(source.format)
    if fmt == "npy":
        npy.write(target, pixels)
    elif fmt == "png":
        png.write(target, pixels, q)
    else:
        tiff.write(target, pixels, source.tiff, q, compression)


def write_labels(
    target: Path, labels: np.ndarray, count: int, source: Image, q: float, compression: str | None = "zlib",
    nodata: int | None = None,
) -> None:
    """Write the label image: .npy as it is, else a TIFF.

    The TIFF has the calibration and georeference of the input, in 16 bits
    when the labels fit.

    Parameters
    ----------
    target : Path
        The file to write, replaced whole or left as it was; its extension
        picks the format.
    labels : numpy.ndarray
        The labels, 1..`count`, 0 for pixels in no region.
    count : int
        The number of regions.
    source : Image
        The input they were segmented from.
    q : float
        The Q they were segmented with, which a TIFF records.
    compression : str or None, optional
        The TIFF compression, as tifffile names it; None for none.
    nodata : int or None, optional
        The label of pixels outside every region (0) when some may be (a
        mask, no-data): a GeoTIFF's labels record it as their GDAL_NODATA.

    Raises
    ------
    FileError
        When tifffile is missing or the file cannot be written.
    """
    if format_of(target) == "npy":
        npy.write(target, labels)
    else:
        tiff.write_labels(target, labels, count, source.tiff, q, compression, nodata)
