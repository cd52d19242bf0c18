"""The options of the velk-srm command line, declared once.

`OPTIONS` holds, for each option, its flags and what argparse needs to read
it, its field of the `Request`, and the sources that take it. From it come
the parser and the request built from what it read (`velk_srm_tools.cli`),
`Request.given()`, the help's paragraph on what OME-Zarr images take, and
the options each source takes (`Source.TAKES`), whose refusal of any other
is `not_taken`.

An option counts as given when its value is not its default: `--min-size 1`
is as good as none.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from .. import io
from .._checks import DEFAULT_Q, PIXEL_TYPES
from ..arguments import bits_option, channel_axis, measure_option, q_value, spacing_option, whole_number

# The sources, as the table names them: image files by format (as
# io.format_of names them; a DICOM series is read as DICOM files are), and
# OME-Zarr images.
TIFF, PNG, NPY, OME_ZARR = "tiff", "png", "npy", "ome-zarr"
JPEG, BMP, WEBP, DICOM = "jpeg", "bmp", "webp", "dicom"
FILES = frozenset({TIFF, PNG, NPY, JPEG, BMP, WEBP, DICOM})
EVERY = FILES | {OME_ZARR}


@dataclass(frozen=True)
class Option:
    """One option of the command line: a row of the options' table.

    Attributes
    ----------
    flags : tuple of str
        As argparse takes them. The first is the option's name: in
        `Request.given()`, in refusals and in the help's paragraphs.
    field : str
        Its field of `Request`, and argparse's ``dest``.
    kwargs : mapping
        The rest of argparse's ``add_argument`` keywords: action or type,
        metavar, default, choices and help.
    sources : frozenset of str
        The sources that take it (`TIFF`, `PNG`, `NPY`, `JPEG`, `BMP`,
        `WEBP`, `DICOM`, `OME_ZARR`); a command line that gives it for
        another source is refused.
    why_not : str
        What its refusal adds after "OPTION does not apply to KIND".
    zarr_note : str
        What the help's paragraph on OME-Zarr images adds to its name.
    """

    flags: tuple[str, ...]
    field: str
    kwargs: Mapping[str, Any]
    sources: frozenset[str] = EVERY
    why_not: str = ""
    zarr_note: str = ""

    @property
    def name(self) -> str:
        """The option as messages name it: its first flag, "-o"."""
        return self.flags[0]

    @property
    def default(self) -> Any:
        """Its value when it is not given, as argparse sets it."""
        return self.kwargs.get("default", False if self.kwargs.get("action") == "store_true" else None)


OPTIONS: tuple[Option, ...] = (
    Option(("-Q",), "q_values", dict(
        type=q_value, nargs="+", default=[DEFAULT_Q], metavar="Q",
        help="how readily regions merge: the larger Q, the more and smaller the regions; several "
        "values segment each input once per value, with Q in the output names (default: 32)",
    )),
    Option(("-o", "--output"), "output", dict(
        metavar="OUTPUT",
        help="output file for one input; output folder for several inputs, a folder, or a path "
        "ending in / (the folder, or the output file's folder, is created if missing); for OME-Zarr images "
        "a folder, for their tables",
    ), zarr_note=" FOLDER (for the tables)"),
    Option(("-r", "--recursive"), "recursive", dict(
        action="store_true",
        help="also take the image files and OME-Zarr images in the subfolders of a folder, at any depth; "
        "links to folders are not followed (as find does), and a file that several links reach is taken once",
    )),
    Option(("--labels",), "labels", dict(
        action="store_true",
        help="also write the label image RESULT_labels.tif: each pixel holds the number of its "
        "region, 1..R in raster order of their first pixels (16-bit when R < 65536, else 32-bit; "
        "RESULT_labels.npy, uint32, for .npy input); an OME-Zarr image's labels are always written",
    )),
    Option(("--table",), "table", dict(
        action="store_true",
        help="also write RESULT_regions.csv: one row per region with its label, area, bounding "
        "box, centroid and mean, minimum and maximum intensity",
    )),
    Option(("--adjacency",), "adjacency", dict(
        action="store_true",
        help="also write RESULT_adjacency.csv: one row per pair of regions that touch across a pixel face "
        "(label_a < label_b) with the number of neighbour pixel pairs between them (pairs); with the "
        "image's index for a stack",
    )),
    Option(("--polygons",), "polygons", dict(
        action="store_true",
        help="also write RESULT_regions.gpkg: a GeoPackage of one polygon per region along its pixels' "
        "edges, with the table's columns, in the GeoTIFF's coordinate system (pixel coordinates for "
        "other images); 2-D images only; needs the gis extra (pip install 'velk-srm[gis]')",
    ), sources=FILES, why_not=": OME-Zarr images carry no map coordinates"),
    Option(("--spacing",), "spacing", dict(
        type=spacing_option, nargs="+", metavar="S",
        help="the size of a pixel along each axis of the grid, in the array's axis order (a volume of "
        "2 um planes and 0.5 um pixels: --spacing 2 0.5 0.5): the table's area and centroids are then "
        "physical; by default the spacing the file states with a physical unit (OME-TIFF, ImageJ TIFF, "
        "a projected GeoTIFF, DICOM, OME-Zarr), said in the input's line; 'none' keeps pixels",
    )),
    Option(("--measure",), "measure", dict(
        type=measure_option, action="append", metavar="NAME=FILE",
        help="also measure the image FILE (on the input's grid, with or without channels, any number "
        "type) in each region: the table gets NAME_mean, NAME_min, NAME_max and NAME_std; repeatable; "
        "implies --table",
    ), sources=FILES, why_not=": measure a file of the image's grid instead"),
    Option(("--preview",), "preview", dict(
        action="store_true",
        help="also write RESULT_preview.png: the input, the region boundaries over it and the "
        "result (the middle plane of a volume); files only",
    ), sources=FILES, why_not=": open the image in napari, its labels come along"),
    Option(("--bits",), "bits", dict(
        type=bits_option, default="auto", metavar="B",
        help="the levels that merging is judged against. 'auto' (the default): the values' own span, from "
        "their minimum to their maximum inside the mask and the no-data, whatever the offset, per image. "
        "'type': the pixel type's full range, as the velk_srm classes take it. A number B: the data uses "
        "only the low B bits of its pixel type (a 12-bit camera in uint16: 12; signed: values of B-bit "
        "two's complement), 2**B levels; an input with values beyond B bits fails; a pixel type of B bits "
        "or fewer is taken with its own width, so a folder of 8- and 16-bit files takes --bits 12",
    )),
    Option(("--min-size",), "min_size", dict(
        type=whole_number("M", 1), default=1, metavar="M",
        help="regions smaller than M pixels are merged into a neighbour (default: %(default)s)",
    )),
    Option(("-j", "--jobs"), "jobs", dict(
        type=whole_number("N", 0), default=1, metavar="N",
        help="segment N inputs at a time in threads of this process; 0 means one per CPU (default: 1)",
    )),
    Option(("--processes",), "processes", dict(
        action="store_true",
        help="with -j, segment in worker processes instead of threads: a crash while reading or "
        "segmenting one input then fails only that input",
    )),
    Option(("--scheduler",), "scheduler", dict(
        metavar="ADDRESS",
        help="send the inputs to the Dask scheduler at ADDRESS (tcp://host:8786); its workers read "
        "and write the files, so they must see the same file system at the same paths (relative "
        "paths, the mask's too, are made absolute here); -j and --processes do not apply",
    )),
    Option(("--log",), "log", dict(
        metavar="CSV",
        help="write a CSV log of the run: one row per input and Q with its shape, pixel type, "
        "number of regions, bits measured against, seconds and status, and a last row (status summary) "
        "with the totals",
    )),
    Option(("--grey", "--gray"), "grey", dict(
        action="store_true",
        help="convert RGB images (and RGBA, palette) to greyscale by luminance (ITU-R 601) first, "
        "instead of segmenting them in colour; for an OME-Zarr image, the 3 channels of --channel-axis",
    ), zarr_note=" (with --channel-axis)"),
    Option(("--channel-axis",), "channel_axis", dict(
        type=channel_axis, metavar="K",
        help="the axis K of the array that holds channels (bands, colours) segmented together, or "
        "'none': an axis of a .npy array or of a TIFF as read, or a non-spatial axis of an OME-Zarr "
        "image (its labels keep that axis, of length 1); a file that declares channels of its own "
        "takes only their axis; by default a 3-D .npy array of 3 or 4 values along its last axis is "
        "read as a colour image",
    ), zarr_note=" (a non-spatial axis)"),
    Option(("--mask",), "mask", dict(
        metavar="FILE",
        help="segment only inside the mask: an image of the grid's shape (PNG, TIFF or .npy), "
        "nonzero inside; pixels outside get label 0 and mean 0, and no region reaches across them; "
        "for an OME-Zarr image the spatial grid's, for every image of its stack",
    ), zarr_note=" (of the spatial grid, for every image)"),
    Option(("--cast",), "cast", dict(
        # The segmenters' types; the pipeline maps the names onto them (job.CAST_TYPES).
        choices=sorted(t.name for t in PIXEL_TYPES), metavar="TYPE",
        help="rescale inputs whose pixel type velk-srm does not take (float, bool, 64-bit integers) "
        "linearly from their min..max onto the full range of TYPE: uint8, uint16 or uint32, as "
        "velk_srm_tools.to_levels does; the range is that of the pixels inside --mask and not no-data, and "
        "NaN or infinite pixels are outside every region; 8-, 16- and 32-bit integers, signed or not, are "
        "taken as they are",
    )),
    Option(("--compression",), "compression", dict(
        choices=("zlib", "none"),
        help="how TIFF results and label images are compressed: zlib (deflate, lossless; "
        "piecewise-flat results shrink many times) or none (default: zlib); files only",
    ), sources=FILES, why_not=" (it compresses TIFF outputs)"),
    Option(("--skip-existing",), "skip_existing", dict(
        action="store_true",
        help="leave out inputs whose outputs all exist already, made with the same settings (Q, "
        "--bits as given, --min-size, the mask's content, --cast, --grey, --channel-axis), as PNG and TIFF "
        "outputs and OME-Zarr labels record them; .npy results record none and are made again (a notice "
        "for each input left out)",
    )),
    Option(("--force",), "force", dict(
        action="store_true",
        help="allow a result to replace its own input file",
    )),
    Option(("--max-pixels",), "max_pixels", dict(
        type=whole_number("N", 1), default=io.MAX_PIXELS, metavar="N",
        help="refuse, before decoding, inputs of more than N values: pixels (the voxels of a volume) "
        "times channels, over every image of an OME-Zarr stack (default: %(default)s, 2**28)",
    )),
    Option(("--series",), "series", dict(
        type=whole_number("N", 0), metavar="N",
        help="segment series N (from 0) of a TIFF that holds several; such a TIFF is refused without it; "
        "TIFFs only (with a PNG or .npy input, the command line is refused)",
    ), sources=frozenset({TIFF}), why_not=" (it picks a series of a TIFF)"),
)

BY_NAME: Mapping[str, Option] = {option.name: option for option in OPTIONS}


def taken_by(source: str) -> frozenset[str]:
    """The options a source takes, from the table.

    Parameters
    ----------
    source : str
        One of `TIFF`, `PNG`, `NPY`, `JPEG`, `BMP`, `WEBP`, `DICOM` and
        `OME_ZARR`.

    Returns
    -------
    frozenset of str
        The names of the options ("-o", "--grey") whose row names `source`.
    """
    return frozenset(option.name for option in OPTIONS if source in option.sources)


def not_taken(name: str, kind: str) -> str:
    """The refusal of an option by a source that does not take it.

    Parameters
    ----------
    name : str
        The option's name, a key of `BY_NAME`.
    kind : str
        What the source is called: "OME-Zarr images", "PNG files".

    Returns
    -------
    str
        One line naming the option: "--series does not apply to PNG files
        (it picks a series of a TIFF)".
    """
    return f"{name} does not apply to {kind}{BY_NAME[name].why_not}"
