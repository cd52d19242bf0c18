"""Where a job's pixels come from and where its outputs go: image files
(PNG, TIFF, .npy, JPEG, BMP, WebP, DICOM), DICOM series and OME-Zarr
images, read and written through `io`.

A source reads pixels and what writing needs, and writes a result, labels
and a table. Everything between (conversions, checks, segmentation) is the
one pipeline of `job.py`, so an option that reaches the pipeline works
alike for every source. What a source cannot honour it says in planning
(`refusal`), before any pixel is read.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, ClassVar

import numpy as np

from .. import io
from .._checks import channel_axis_value, channels_elsewhere, channels_kept, named_channel_axis
from ..io import FileError, dicom, omezarr
from .options import BMP, DICOM, JPEG, NPY, OME_ZARR, PNG, TIFF, WEBP, not_taken, taken_by

# Smaller images are enlarged in the preview, so that one can see them.
PREVIEW_MIN_SIDE = 256

# How the checks name the command line in their messages.
CALLER = "velk-srm"


@dataclass
class Pixels:
    """What a source read: the array, its channel and stack axes, and what writing needs.

    Attributes
    ----------
    array : numpy.ndarray
        The pixels.
    channel_axis : int or None
        The axis that holds channels, from 0; None: no channels.
    stack : tuple of int
        Axes of which every index is an image of its own (time, ...); the
        image is the rest, channels included.
    colour : str or None
        What the channels are, for messages.
    notice : str or None
        Said to the user: a layout that was guessed.
    meta : object
        The source's own: what writing the outputs needs.
    nodata : float or None
        The value of pixels that were never measured (GDAL's no-data), or
        None.
    spacing : tuple of float or None
        The distance between pixel centres along each axis of the grid (the
        axes of an image of the stack, without channels), in `unit`, where
        the input states it; None otherwise.
    unit : str or None
        The unit of `spacing`: ``"µm"``, ``"mm"``, ``"m"``...
    transform : tuple of 6 float or None
        The affine (a, b, c, d, e, f) that takes a pixel's corner (col, row)
        to x = a*col + b*row + c, y = d*col + e*row + f in `crs`, as a
        GeoTIFF states it; None otherwise.
    crs : str or None
        The coordinate system of `transform`: ``"EPSG:32633"``, or WKT.
    derived : str or None
        How the values were computed from those the file stores, when that
        explains their type: said when the type is refused.
    """

    array: np.ndarray
    channel_axis: int | None  # from 0; None: no channels
    # Axes of which every index is an image of its own (time, ...); the
    # image is the rest, channels included.
    stack: tuple[int, ...]
    colour: str | None  # what the channels are, for messages
    notice: str | None  # said to the user: a layout that was guessed
    meta: Any  # the source's own
    # The value of pixels that were never measured (GDAL's no-data), or None.
    nodata: float | None = None
    # Where the pixels are: their spacing in a unit of length, and a
    # GeoTIFF's transform and coordinate system; None when unknown.
    spacing: tuple[float, ...] | None = None
    unit: str | None = None
    transform: tuple[float, float, float, float, float, float] | None = None
    crs: str | None = None
    # How the values were computed from the stored ones, when that explains their type.
    derived: str | None = None


@dataclass
class Segmented:
    """What the pipeline made of the pixels.

    Attributes
    ----------
    labels : numpy.ndarray
        The array's shape without its channel axis.
    means : numpy.ndarray or None
        The array's shape; None when the source writes no result image.
    table : dict of str to numpy.ndarray
        The region table, with the image's index for a stack.
    count : int
        The number of regions over all the images.
    outside : bool
        Whether pixels may lie outside every region (label 0): a mask, or
        no-data.
    adjacency : dict of str to numpy.ndarray or None
        Which regions touch (--adjacency), with the image's index for a
        stack; None when not asked for.
    """

    labels: np.ndarray
    means: np.ndarray | None
    table: dict[str, np.ndarray]
    count: int
    # Whether pixels may be outside every region (label 0): a mask, or no-data.
    outside: bool = False
    # Which regions touch (--adjacency), with the image's index for a stack.
    adjacency: dict[str, np.ndarray] | None = None


@dataclass(frozen=True)
class Source:
    """One input of a batch: what reads its pixels and writes its outputs.

    Attributes
    ----------
    path : Path
        The input.
    KIND : str
        What the source is called in a refusal: "OME-Zarr images".
    TAKES : frozenset of str
        The options it takes, by name ("-o", "--grey"), from the options'
        table (`options.taken_by`).
    WRITES_MEANS : bool
        Whether the result is the image of region means (else the labels).
    """

    path: Path

    # What the source is called in a refusal: "OME-Zarr images".
    KIND: ClassVar[str]
    # The options it takes, by name ("-o", "--grey"): every source says
    # which, from the options' table (options.taken_by).
    TAKES: ClassVar[frozenset[str]]
    # Whether the result is the image of region means (else the labels).
    WRITES_MEANS: ClassVar[bool] = True

    def refusal(self, given: Mapping[str, object], to_folder: bool) -> str | None:
        """Why the options given cannot apply to this source.

        Parameters
        ----------
        given : mapping
            The options given, by the names the command line spells them,
            with their values (`Request.given()`).
        to_folder : bool
            Whether -o names a folder.

        Returns
        -------
        str or None
            The refusal of the first option given that the source does not
            take (`TAKES`), one line naming it; None when it takes them all.
        """
        name = next((name for name in given if name not in self.TAKES), None)
        return None if name is None else not_taken(name, self.KIND)

    def read(self, max_pixels: int, series: int | None, channel_axis: int | str | None) -> Pixels:
        """The pixels of the input, and what writing its outputs needs.

        Parameters
        ----------
        max_pixels : int
            The most values read (--max-pixels).
        series : int or None
            The series of a TIFF that holds several (--series).
        channel_axis : int or "none" or None
            --channel-axis: the axis that holds channels, "none" for none,
            None to take what the file declares.

        Returns
        -------
        Pixels
            What the source read.

        Raises
        ------
        FileError
            When the input cannot be read or is refused.
        """
        raise NotImplementedError

    def without_channels(self, pixels: Pixels, axis: int) -> Pixels:
        """The pixels after --grey merged their channel axis into one.

        Parameters
        ----------
        pixels : Pixels
            The pixels, their array already grey.
        axis : int
            The channel axis that was merged.

        Returns
        -------
        Pixels
            The pixels, with what writing needs updated to match.
        """
        return pixels

    def without_nodata(self, pixels: Pixels) -> Pixels:
        """The pixels, for a result that keeps no no-data value.

        The result's type cannot hold it, or --cast changed what the values
        mean.

        Parameters
        ----------
        pixels : Pixels
            The pixels.

        Returns
        -------
        Pixels
            A copy without the no-data value.
        """
        return dataclasses.replace(pixels, nodata=None)

    def prepare(self, dtype: np.dtype[Any], ndim: int, labels: Path | None, preview: bool) -> None:
        """Refuse, before segmenting, what the outputs cannot hold or a missing library would stop.

        Parameters
        ----------
        dtype : numpy.dtype
            The pixel type of the result.
        ndim : int
            The rank of the grid.
        labels : Path or None
            The label image, if asked for.
        preview : bool
            Whether a preview is asked for.

        Raises
        ------
        FileError
            For what would fail after the long part.
        """

    def write_result(self, target: Path, found: Segmented, pixels: Pixels, q: float, compression: str | None) -> None:
        """Write the result: the image of region means, or the labels.

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels.
        pixels : Pixels
            What the source read (with what writing needs).
        q : float
            The job's Q, recorded in the output where it has room.
        compression : str or None
            Of TIFF outputs: "zlib", or None for uncompressed.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        raise NotImplementedError

    def write_labels(self, target: Path, found: Segmented, pixels: Pixels, q: float, compression: str | None) -> None:
        """Write the label image (--labels).

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels.
        pixels : Pixels
            What the source read (with what writing needs).
        q : float
            The job's Q, recorded in the output where it has room.
        compression : str or None
            Of TIFF outputs: "zlib", or None for uncompressed.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        raise NotImplementedError

    def write_table(self, target: Path, found: Segmented) -> None:
        """Write the region table as CSV (--table).

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        io.write_table(target, found.table)

    def write_preview(self, target: Path, found: Segmented, pixels: Pixels, q: float) -> None:
        """Write the preview picture (--preview).

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels, its means included.
        pixels : Pixels
            What the source read.
        q : float
            The job's Q, in the caption.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        raise NotImplementedError

    def result_exists(self, target: Path) -> bool:
        """Whether the result exists already.

        Parameters
        ----------
        target : Path
            The job's result.

        Returns
        -------
        bool
            Whether it exists.
        """
        return target.exists()

    def recorded_settings(self, target: Path) -> str | None:
        """The settings that the result at `target` records; None when it
        records none (see `io.recorded_settings`)."""
        return io.recorded_settings(target)

    def remove_leftovers(self, target: Path) -> None:
        """Remove what a killed writer of the result left.

        Parameters
        ----------
        target : Path
            The job's result.
        """
        io.remove_leftovers(target)

    def reads(self) -> tuple[Path, ...]:
        """Every file or folder that reading the source reads.

        Returns
        -------
        tuple of Path
            Its path; the slices of a DICOM series. No output may replace
            any of them.
        """
        return (self.path,)

    def absolute(self) -> Source:
        """The source with its path absolute, for workers whose working folder is not the caller's.

        Returns
        -------
        Source
            A copy.
        """
        return dataclasses.replace(self, path=self.path.absolute())


def checked(check: Any, *args: Any, **kwargs: Any) -> Any:
    """Run a check of `_checks`, its refusal as the one-line FileError.

    Parameters
    ----------
    check : callable
        The check.
    *args, **kwargs
        What it takes.

    Returns
    -------
    object
        What it returns.

    Raises
    ------
    FileError
        For the ValueError or TypeError it raised.
    """
    try:
        return check(*args, **kwargs)
    except (ValueError, TypeError) as error:
        raise FileError(io.one_line(error)) from None


@dataclass(frozen=True)
class FileSource(Source):
    """An image file; the result has its pixel type, and its format or the
    one it is written as (`io.written_as`: PNG for JPEG, TIFF for DICOM).

    Each format is a class of its own, for the options it takes.

    Attributes
    ----------
    FORMAT : str
        The format it is read as, as `io.format_of` names it.
    """

    FORMAT: ClassVar[str]

    def read(self, max_pixels: int, series: int | None, channel_axis: int | str | None) -> Pixels:
        """The file's pixels, channels as --channel-axis names or the file declares them.

        Parameters
        ----------
        max_pixels : int
            The most values read (--max-pixels).
        series : int or None
            The series of a TIFF that holds several (--series).
        channel_axis : int or "none" or None
            --channel-axis: an axis of a .npy array or of a TIFF as read; a
            file that declares channels of its own takes only their axis.

        Returns
        -------
        Pixels
            The file's image, its `io.Image` as `meta`.

        Raises
        ------
        FileError
            When the file cannot be read, is larger than `max_pixels`, or
            `channel_axis` does not fit it.
        """
        # A .npy header says the shape: its channel axis is settled before decoding.
        # --series picks among the series of a TIFF; other files hold one image.
        image = self._image(max_pixels, series, channel_axis if self.FORMAT == NPY else None)
        if self.FORMAT != NPY and channel_axis is not None:
            image = _channels_named(image, channel_axis)
        return Pixels(image.pixels, image.channel_axis, (), image.colour, image.notice, image, image.nodata,
                      spacing=image.spacing, unit=image.unit, transform=image.transform, crs=image.crs,
                      derived=image.derived)

    def _image(self, max_pixels: int, series: int | None, channel_axis: int | str | None) -> io.Image:
        """The file read as its format."""
        return io.read(self.path, max_pixels, series, channel_axis, fmt=self.FORMAT)

    def without_nodata(self, pixels: Pixels) -> Pixels:
        """The pixels without their no-data value, and its GDAL_NODATA tag dropped.

        Parameters
        ----------
        pixels : Pixels
            The pixels.

        Returns
        -------
        Pixels
            A copy without the value and the tag.
        """
        image: io.Image = pixels.meta
        tiff = dict(image.tiff)
        tiff["geotiff"] = [tag for tag in tiff.get("geotiff", ()) if tag[0] != io.tiff.GDAL_NODATA]
        meta = dataclasses.replace(image, tiff=tiff, nodata=None)
        return dataclasses.replace(pixels, meta=meta, nodata=None)

    def without_channels(self, pixels: Pixels, axis: int) -> Pixels:
        """The pixels after --grey, the file's colour and channel axis dropped.

        Parameters
        ----------
        pixels : Pixels
            The pixels, their array already grey.
        axis : int
            The channel axis that was merged.

        Returns
        -------
        Pixels
            The pixels, their image greyscale (no photometric tag, the
            TIFF's axes without the channels).
        """
        image: io.Image = pixels.meta
        tiff = dict(image.tiff)
        tiff.pop("photometric", None)
        if "axes" in tiff:
            tiff["axes"] = tiff["axes"][:axis] + tiff["axes"][axis + 1:]
        meta = dataclasses.replace(image, pixels=pixels.array, colour=None, channel_axis=None, tiff=tiff)
        return dataclasses.replace(pixels, meta=meta)

    def prepare(self, dtype: np.dtype[Any], ndim: int, labels: Path | None, preview: bool) -> None:
        """Refuse a result the file's format cannot hold, or a missing library of an output.

        Parameters
        ----------
        dtype : numpy.dtype
            The pixel type of the result.
        ndim : int
            The rank of the grid.
        labels : Path or None
            The label image, if asked for (a TIFF needs tifffile).
        preview : bool
            Whether a preview is asked for (it needs Pillow).

        Raises
        ------
        FileError
            For what the format cannot hold, or a missing library.
        """
        io.check_writable(dtype, ndim, io.written_as(self.FORMAT))
        if labels is not None and io.format_of(labels) == "tiff":
            io.require("tifffile", "tifffile")
        if preview:
            io.require("PIL", "Pillow")

    def write_result(self, target: Path, found: Segmented, pixels: Pixels, q: float, compression: str | None) -> None:
        """Write the image of region means in the input's format and pixel type.

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels.
        pixels : Pixels
            What the source read (with what writing needs).
        q : float
            The job's Q, recorded in the output where it has room.
        compression : str or None
            Of TIFF outputs: "zlib", or None for uncompressed.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        assert found.means is not None
        io.write(target, found.means, pixels.meta, q, compression)

    def write_labels(self, target: Path, found: Segmented, pixels: Pixels, q: float, compression: str | None) -> None:
        """Write the label image: a TIFF (OME-TIFF for OME-TIFF and DICOM input), or .npy for .npy input.

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels.
        pixels : Pixels
            What the source read (with what writing needs).
        q : float
            The job's Q, recorded in the output where it has room.
        compression : str or None
            Of TIFF outputs: "zlib", or None for uncompressed.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        # GIS readers then take label 0 for no data rather than for a region.
        io.write_labels(target, found.labels, found.count, pixels.meta, q, compression,
                        nodata=0 if found.outside else None)

    def write_preview(self, target: Path, found: Segmented, pixels: Pixels, q: float) -> None:
        """Write the preview picture, as `write_preview` draws it.

        Parameters
        ----------
        target : Path
            Where it goes.
        found : Segmented
            What the pipeline made of the pixels, its means included.
        pixels : Pixels
            What the source read.
        q : float
            The job's Q, in the caption.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        assert found.means is not None
        write_preview(target, pixels.array, found.means, found.labels, found.count, q, pixels.channel_axis)


@dataclass(frozen=True)
class TiffSource(FileSource):
    """A TIFF file."""

    KIND: ClassVar[str] = "TIFF files"
    TAKES: ClassVar[frozenset[str]] = taken_by(TIFF)
    FORMAT: ClassVar[str] = TIFF


@dataclass(frozen=True)
class PngSource(FileSource):
    """A PNG file."""

    KIND: ClassVar[str] = "PNG files"
    TAKES: ClassVar[frozenset[str]] = taken_by(PNG)
    FORMAT: ClassVar[str] = PNG


@dataclass(frozen=True)
class NpySource(FileSource):
    """A .npy file."""

    KIND: ClassVar[str] = ".npy files"
    TAKES: ClassVar[frozenset[str]] = taken_by(NPY)
    FORMAT: ClassVar[str] = NPY


@dataclass(frozen=True)
class JpegSource(FileSource):
    """A JPEG file; its results are PNG."""

    KIND: ClassVar[str] = "JPEG files"
    TAKES: ClassVar[frozenset[str]] = taken_by(JPEG)
    FORMAT: ClassVar[str] = JPEG


@dataclass(frozen=True)
class BmpSource(FileSource):
    """A BMP file; its results are PNG."""

    KIND: ClassVar[str] = "BMP files"
    TAKES: ClassVar[frozenset[str]] = taken_by(BMP)
    FORMAT: ClassVar[str] = BMP


@dataclass(frozen=True)
class WebpSource(FileSource):
    """A WebP file; its results are PNG."""

    KIND: ClassVar[str] = "WebP files"
    TAKES: ClassVar[frozenset[str]] = taken_by(WEBP)
    FORMAT: ClassVar[str] = WEBP


@dataclass(frozen=True)
class DicomSource(FileSource):
    """A DICOM file, named by its extension or found by its preamble: one
    image, or a volume of its frames; its results are TIFF."""

    KIND: ClassVar[str] = "DICOM files"
    TAKES: ClassVar[frozenset[str]] = taken_by(DICOM)
    FORMAT: ClassVar[str] = DICOM


@dataclass(frozen=True)
class DicomSeriesSource(DicomSource):
    """The slices of one DICOM series in a folder, read as one volume.

    Its `path` is the folder and the series' name (``scans/CT_head``):
    what its outputs are named after and its lines name, not a file.

    Attributes
    ----------
    files : tuple of Path
        Its slices, in order along their normal.
    uid : str
        Its SeriesInstanceUID.
    """

    KIND: ClassVar[str] = "DICOM series"
    files: tuple[Path, ...] = ()
    uid: str = ""

    def _image(self, max_pixels: int, series: int | None, channel_axis: int | str | None) -> io.Image:
        """The volume of the series' slices."""
        return io.read_series(self.files, max_pixels)

    def reads(self) -> tuple[Path, ...]:
        """Every slice of the series.

        Returns
        -------
        tuple of Path
            Its files.
        """
        return self.files

    def absolute(self) -> DicomSeriesSource:
        """The series with its path and its slices' absolute.

        Returns
        -------
        DicomSeriesSource
            A copy.
        """
        return dataclasses.replace(self, path=self.path.absolute(), files=tuple(f.absolute() for f in self.files))


def dicom_series(files: list[Path]) -> tuple[list[DicomSeriesSource], list[tuple[Path, str]]]:
    """The DICOM series among files found in folders, from their headers alone.

    Parameters
    ----------
    files : list of Path
        DICOM files, by extension or by preamble.

    Returns
    -------
    series : list of DicomSeriesSource
        One per series of each folder, named ``folder/NAME``.
    failures : list of (Path, str)
        The files whose header cannot be read, with why.

    Raises
    ------
    FileError
        When pydicom is missing.
    """
    found, failures = dicom.series_in(files)
    sources = [DicomSeriesSource(series.files[0].parent / series.name, files=series.files, uid=series.uid)
               for series in found]
    return sources, failures


def _channels_named(image: io.Image, channel_axis: int | str) -> io.Image:
    """The image with --channel-axis applied to a PNG or TIFF: the axis K of
    the array as read holds channels. A file that declares channels of its
    own (colour, an ImageJ or OME channel axis) keeps them: K may only name
    that axis."""
    shape = image.pixels.shape
    if channel_axis == "none":
        if image.channel_axis is None:
            return image
        raise FileError(channels_kept(str(image.colour)))
    axis = checked(channel_axis_value, int(channel_axis), shape, CALLER, "--channel-axis")
    if image.channel_axis is not None:
        if axis != image.channel_axis:
            raise FileError(channels_elsewhere(str(image.colour), image.channel_axis, channel_axis, axis))
        return image
    tiff = dict(image.tiff)
    if "axes" in tiff:
        # The axis is written as channels: dropped from the labels' axes.
        tiff["axes"] = tiff["axes"][:axis] + "C" + tiff["axes"][axis + 1:]
    # The grid has one axis fewer: its spacing too.
    spacing = None if image.spacing is None else image.spacing[:axis] + image.spacing[axis + 1:]
    return dataclasses.replace(image, channel_axis=axis, colour=f"{shape[axis]} channels along axis {axis}", tiff=tiff,
                               spacing=spacing or None, unit=image.unit if spacing else None)


@dataclass(frozen=True)
class ZarrMeta:
    """What writing an OME-Zarr image's labels needs.

    Attributes
    ----------
    info : dict
        What `omezarr.read` says of the image.
    channel_axis : int or None
        Of the Zarr array: the labels keep it, with length 1.
    """
    info: dict[str, Any]  # what omezarr.read says of the image
    channel_axis: int | None  # of the Zarr array: the labels keep it, with length 1


@dataclass(frozen=True)
class ZarrSource(Source):
    """An OME-Zarr image: its full-resolution level is segmented, every
    image of its stack (the axes before the spatial ones) on its own, and the
    labels, the result, go into its own labels/ group."""

    KIND: ClassVar[str] = "OME-Zarr images"
    TAKES: ClassVar[frozenset[str]] = taken_by(OME_ZARR)
    WRITES_MEANS: ClassVar[bool] = False

    def refusal(self, given: Mapping[str, object], to_folder: bool) -> str | None:
        """Why the options given cannot apply to this image: one it does
        not take, --grey without a channel axis, or -o naming a file.

        Parameters
        ----------
        given : mapping
            The options given, by the names the command line spells them,
            with their values (`Request.given()`).
        to_folder : bool
            Whether -o names a folder.

        Returns
        -------
        str or None
            The refusal, one line; None when every option given applies.
        """
        refused = super().refusal(given, to_folder)
        if refused:
            return refused
        if "--grey" in given and given.get("--channel-axis") in (None, "none"):
            return "--grey needs --channel-axis K for OME-Zarr images: the axis K that holds red, green and blue"
        if "-o" in given and not to_folder:
            return ("-o takes a folder for OME-Zarr images, where their tables go; their labels go into "
                    "the image's own labels/ group")
        return None

    def read(self, max_pixels: int, series: int | None, channel_axis: int | str | None) -> Pixels:
        """The full-resolution level of the image.

        Parameters
        ----------
        max_pixels : int
            The most values read (--max-pixels), over every image of the stack.
        series : int or None
            Unused: OME-Zarr images refuse --series in planning.
        channel_axis : int, "none" or None
            --channel-axis: an axis before the spatial ones.

        Returns
        -------
        Pixels
            The array; its stack is every axis before the spatial ones but
            the channel axis.

        Raises
        ------
        FileError
            When the image cannot be read, holds more values than
            `max_pixels`, or `channel_axis` is no axis of it or a spatial one.
        """
        array, info = omezarr.read(self.path, max_pixels)
        axes = list(info["axes"])
        rank = len(axes)
        lead = rank - int(info["ndim"])
        axis = None
        if channel_axis not in (None, "none"):
            axis = checked(named_channel_axis, channel_axis, "".join(axes), int(info["ndim"]), "--channel-axis")
        stack = tuple(k for k in range(lead) if k != axis)
        colour = None if axis is None else f"{array.shape[axis]} channels along axis {axis} ({axes[axis]})"
        return Pixels(array, axis, stack, colour, None, ZarrMeta(info, axis), spacing=info["spacing"],
                      unit=info["unit"])

    def prepare(self, dtype: np.dtype[Any], ndim: int, labels: Path | None, preview: bool) -> None:
        """Refuse the image when zarr or ome-zarr, which write its labels, are missing.

        Parameters
        ----------
        dtype : numpy.dtype
            The pixel type (any: the labels are written).
        ndim : int
            The rank of the grid.
        labels : Path or None
            Unused: the labels are the result.
        preview : bool
            Unused: OME-Zarr images refuse --preview in planning.

        Raises
        ------
        FileError
            When zarr or ome-zarr is missing.
        """
        io.require("zarr", "zarr")
        io.require("ome_zarr.writer", "ome-zarr")

    def write_result(self, target: Path, found: Segmented, pixels: Pixels, q: float, compression: str | None) -> None:
        """Write the labels into the image's labels/ group, keeping the image's axes.

        Parameters
        ----------
        target : Path
            The labels group; its name is the labels' name.
        found : Segmented
            What the pipeline made of the pixels.
        pixels : Pixels
            What the source read (with what writing needs).
        q : float
            The job's Q, recorded in the output where it has room.
        compression : str or None
            Unused: OME-Zarr images refuse --compression in planning.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        meta: ZarrMeta = pixels.meta
        labels = found.labels
        if meta.channel_axis is not None:
            # The labels keep the image's axes, channels as one.
            labels = np.expand_dims(labels, meta.channel_axis)
        omezarr.write_labels(self.path, target.name, labels, meta.info, q)

    def result_exists(self, target: Path) -> bool:
        """Whether the image holds labels of that name already.

        Parameters
        ----------
        target : Path
            The labels group.

        Returns
        -------
        bool
            Whether the labels exist.
        """
        return omezarr.has_labels(self.path, target.name)

    def recorded_settings(self, target: Path) -> str | None:
        """The settings that the labels group `target` records beside Q
        (its ``image-label`` metadata); None when it records none."""
        attrs = omezarr._ome(self.path / "labels" / target.name) or {}
        label = attrs.get("image-label")
        return io.recorded_in(label.get("velk-srm")) if isinstance(label, dict) else None

    def remove_leftovers(self, target: Path) -> None:
        """Remove what a killed writer of the labels left in the image.

        Parameters
        ----------
        target : Path
            The labels group.
        """
        omezarr.remove_leftovers(self.path, target.name)


# The sources of image files, by format (as io.format_of names them).
FILE_SOURCES: dict[str, type[FileSource]] = {
    source.FORMAT: source for source in (TiffSource, PngSource, NpySource, JpegSource, BmpSource, WebpSource,
                                         DicomSource)
}

# Every kind of source.
SOURCES: tuple[type[Source], ...] = (*FILE_SOURCES.values(), DicomSeriesSource, ZarrSource)


def source_for(path: Path) -> Source | None:
    """The source that reads a path.

    Parameters
    ----------
    path : Path
        An input: an image file or an OME-Zarr image.

    Returns
    -------
    Source or None
        The source of its format (a DICOM file by its extension, or by its
        preamble when it has another); None for a file type velk-srm does
        not read.
    """
    if path.is_dir() and omezarr.is_image(path):
        return ZarrSource(path)
    fmt = io.format_of(path)
    if fmt is None and path.is_file() and dicom.is_dicom(path):
        fmt = DICOM
    source = FILE_SOURCES.get(fmt or "")
    return None if source is None else source(path)


def write_preview(
    target: Path, pixels: np.ndarray, means: np.ndarray, labels: np.ndarray, count: int, q: float,
    channel_axis: int | None = None,
) -> None:
    """Write the preview: input, region boundaries over the input, and the result, side by side.

    Of channels, the first three are shown as red, green and blue; of a
    volume, the middle plane. The PNG's Software tag marks it as velk-srm's.

    Parameters
    ----------
    target : Path
        The PNG file to write.
    pixels : numpy.ndarray
        The input.
    means : numpy.ndarray
        The result, of the input's shape.
    labels : numpy.ndarray
        The labels, of the grid's shape.
    count : int
        The number of regions, in the caption.
    q : float
        The Q, in the caption.
    channel_axis : int or None
        The axis of `pixels` and `means` that holds channels, or None.

    Raises
    ------
    FileError
        When Pillow is missing or the file cannot be written.
    """
    from .. import figure

    io.require("PIL", "Pillow")
    if channel_axis is not None:
        pixels, means = np.moveaxis(pixels, channel_axis, -1), np.moveaxis(means, channel_axis, -1)
    plane, where = figure.middle_plane(pixels, labels.ndim)
    shown_labels, _ = figure.middle_plane(labels)
    means, _ = figure.middle_plane(means, labels.ndim)
    grey = figure.window(plane)
    shown = plane
    if channel_axis is not None:
        shown, means = figure.to_rgb(plane, grey), figure.to_rgb(means, grey)
    counted = f"{count} regions" + (" in the volume" if labels.ndim == 3 else "")
    picture = figure.compose(
        [
            (shown, f"input{where}"),
            (figure.overlay(plane, shown_labels, grey), f"Q = {io.describe_q(q)}: {counted}"),
            (means, "region means"),
        ],
        display_window=grey,
        min_side=PREVIEW_MIN_SIDE,
    )
    from PIL import PngImagePlugin

    info = PngImagePlugin.PngInfo()
    info.add_text("Software", io.SOFTWARE)  # so that a re-run over a folder or glob leaves it out
    info.add_text("Description", io.description(q, "preview"))  # and the settings, for --skip-existing
    io.write_atomically(target, lambda path: picture.save(path, format="PNG", pnginfo=info))
