"""The velk-srm command line: segment image files, or run the demo.

Every failure is one line on standard error and a non-zero exit status; in a
batch a bad file is reported and the others still run. Results are written
through a temporary file renamed into place, so no half-written file is left.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import multiprocessing
import multiprocessing.connection
from multiprocessing import forkserver, resource_tracker
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Generator, Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from . import DEFAULT_Q, PIXEL_TYPES, Regions, __version__
from ._core import regions_quietly
from . import files, omezarr
from .arguments import channel_axis, q_value, whole_number
from .files import FileError

PROG = "velk-srm"

USAGE = f"""{PROG} [-h] [-Q Q [Q ...]] [-o OUTPUT] [-r] [--labels] [--table]
                [--preview] [--bits B] [--min-size M] [-j N] [--processes]
                [--scheduler ADDRESS] [--log CSV] [--grey] [--cast TYPE]
                [--channel-axis K] [--mask FILE]
                [--compression {{zlib,none}}] [--skip-existing] [--force]
                [--max-pixels N] [--series N]
                INPUT [INPUT ...]
       {PROG} demo [-h] [-o FOLDER] [-Q Q [Q ...]]"""

DESCRIPTION = """\
Segment images and volumes by Statistical Region Merging: every pixel of the
result holds the mean of its region. Reads 2-D images (PNG, TIFF, .npy) and 3-D
volumes (multi-page TIFF, .npy) of uint8, uint16 or uint32 pixels, greyscale
or with channels (RGB, bands of a scene, ImageJ and OME channel stacks; alpha
is dropped), and writes each result in its input's format and pixel type, with Q
recorded in the file (PNG text, TIFF description; .npy has no room for it).
TIFF results keep the input's calibration (resolution, ImageJ spacing, OME
physical sizes) and georeference (GeoTIFF tags), and are compressed.
On request it also writes the regions numbered 1..R (a label image) and a
table of their sizes, bounding boxes, centroids and intensities."""

EPILOG = f"""\
output names:
  one input file       beside it as NAME_srm.EXT, or the path given by -o
  a folder             into the sibling folder FOLDER_srm, or into -o
  several inputs       each beside its input, or all into the folder -o
  with -r              files in subfolders keep their subfolder under the
                       output folder
  several Q values     NAME_Q8_srm.EXT beside the input, NAME_Q8.EXT in a
                       folder, OUTPUT_Q8.EXT for -o OUTPUT
  an OME-Zarr image    its labels into IMAGE/labels/srm (Q8_srm for several
                       Q values); a table as NAME_srm_regions.csv beside it
  beside the result    RESULT_labels.tif (.ome.tif for OME-TIFF input, .npy
                       for .npy input),
                       RESULT_regions.csv and RESULT_preview.png, RESULT
                       being the result's name without its extension

exit status: 0 all written, 1 some input failed, 2 bad command line,
  3 internal error (a fault of velk-srm), 128 + N stopped by signal N
  (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).

'{PROG} demo' segments a sample photograph at a few Q values and writes the
results and a figure ('{PROG} demo -h'). A file named 'demo' is given as ./demo."""

# Smaller images are enlarged in the preview, so that one can see them.
PREVIEW_MIN_SIDE = 256

CAST_TYPES = {"uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32}

KIND_NAMES = {"f": "floating-point", "i": "signed integer", "b": "boolean", "c": "complex", "u": "unsigned integer"}


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage=USAGE,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "inputs", nargs="+", metavar="INPUT",
        help="image or volume files (.png, .tif, .tiff, .npy), OME-Zarr images (folders), or "
        "folders: every such file and OME-Zarr image in a folder",
    )
    parser.add_argument(
        "-Q", type=q_value, nargs="+", default=[DEFAULT_Q],
        help="how readily regions merge: the larger Q, the more and smaller the regions; several "
        "values segment each input once per value, with Q in the output names (default: 32)",
    )
    parser.add_argument(
        "-o", "--output", metavar="OUTPUT",
        help="output file for one input; output folder for several inputs, a folder, or a path "
        "ending in / (the folder is created if missing)",
    )
    parser.add_argument(
        "-r", "--recursive", action="store_true",
        help="also take the image files in the subfolders of a folder, at any depth",
    )
    parser.add_argument(
        "--labels", action="store_true",
        help="also write the label image RESULT_labels.tif: each pixel holds the number of its "
        "region, 1..R in raster order of their first pixels (16-bit when R < 65536, else 32-bit; "
        "RESULT_labels.npy, uint32, for .npy input)",
    )
    parser.add_argument(
        "--table", action="store_true",
        help="also write RESULT_regions.csv: one row per region with its label, area, bounding "
        "box, centroid and mean, minimum and maximum intensity",
    )
    parser.add_argument(
        "--preview", action="store_true",
        help="also write RESULT_preview.png: the input, the region boundaries over it and the "
        "result (the middle plane of a volume)",
    )
    parser.add_argument(
        "--bits", type=whole_number("B", 1, 32), metavar="B",
        help="the data uses only the low B bits of its pixel type (a 12-bit camera in uint16: 12): "
        "merging is judged against that range; a file with values of 2**B or more fails",
    )
    parser.add_argument(
        "--min-size", type=whole_number("M", 1), default=1, metavar="M",
        help="regions smaller than M pixels are merged into a neighbour (default: %(default)s)",
    )
    parser.add_argument(
        "-j", "--jobs", type=whole_number("N", 0), default=1, metavar="N",
        help="segment N files at a time in threads of this process; 0 means one per CPU (default: 1)",
    )
    parser.add_argument(
        "--processes", action="store_true",
        help="with -j, segment in worker processes instead of threads: a crash while reading or "
        "segmenting one file then fails only that file",
    )
    parser.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="send the files to the Dask scheduler at ADDRESS (tcp://host:8786); its workers read "
        "and write the files, so they must see the same file system at the same paths",
    )
    parser.add_argument(
        "--log", metavar="CSV",
        help="write a CSV log of the run: one row per input and Q with its shape, pixel type, "
        "number of regions, seconds and status",
    )
    parser.add_argument(
        "--grey", "--gray", action="store_true",
        help="convert RGB images (and RGBA, palette) to greyscale by luminance (ITU-R 601) first, "
        "instead of segmenting them in colour",
    )
    parser.add_argument(
        "--channel-axis", type=channel_axis, metavar="K",
        help="the axis of a .npy array that holds channels (bands, colours), or 'none'; by default "
        "a 3-D array of 3 or 4 values along its last axis is read as a colour image",
    )
    parser.add_argument(
        "--mask", metavar="FILE",
        help="segment only inside the mask: an image of the grid's shape (PNG, TIFF or .npy), "
        "nonzero inside; pixels outside get label 0 and mean 0, and no region reaches across them",
    )
    parser.add_argument(
        "--cast", choices=sorted(CAST_TYPES), metavar="TYPE",
        help="rescale inputs whose pixel type velk-srm does not take (float, signed, bool, uint64) "
        "from their min..max onto the full range of TYPE: uint8, uint16 or uint32; uint8, uint16 "
        "and uint32 inputs are left as they are",
    )
    parser.add_argument(
        "--compression", choices=("zlib", "none"), default="zlib",
        help="how TIFF results and label images are compressed: zlib (deflate, lossless; "
        "piecewise-flat results shrink many times) or none (default: %(default)s)",
    )
    parser.add_argument(
        "--skip-existing", action="store_true",
        help="leave out inputs whose result file exists already (a notice for each)",
    )
    parser.add_argument(
        "--force", action="store_true",
        help="allow a result to replace its own input file",
    )
    parser.add_argument(
        "--max-pixels", type=whole_number("N", 1), default=files.MAX_PIXELS, metavar="N",
        help="refuse, before decoding, images of more than N pixels, the voxels of a volume "
        "(default: %(default)s, 2**28)",
    )
    parser.add_argument(
        "--series", type=whole_number("N", 0), metavar="N",
        help="segment series N (from 0) of a TIFF that holds several; such a TIFF is refused without it",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


# ---- planning: which file goes where ------------------------------------------


@dataclass(frozen=True)
class Job:
    source: Path
    target: Path
    preview: Path | None
    q: float
    grey: bool
    cast: str | None
    labels: Path | None = None
    table: Path | None = None
    bits: int | None = None
    min_size: int = 1
    max_pixels: int = files.MAX_PIXELS
    series: int | None = None
    compression: str | None = "zlib"
    channel_axis: int | str | None = None  # of .npy input; "none": no channels
    mask: Path | None = None
    # An OME-Zarr image: the target is the label group in its labels/ group.
    zarr: bool = False

    def outputs(self) -> list[Path]:
        """Every file the job may write, the result first."""
        extras = (self.labels, self.table, self.preview)
        return [self.target, *(path for path in extras if path is not None)]


@dataclass
class Outcome:
    written: list[Path]
    warnings: list[str]
    error: str | None
    # What the log records: known once the file was read and segmented.
    shape: tuple[int, ...] | None = None
    dtype: str | None = None
    regions: int | None = None
    seconds: float | None = None


class PlanError(Exception):
    pass


@dataclass
class Plan:
    jobs: list[Job]
    failures: list[tuple[str, str]]  # inputs refused before reading any pixel
    skipped: list[tuple[str, str]]  # inputs left out, with why
    folders: list[Path]  # output folders to create before the jobs run


def _identity(path: Path) -> tuple[Any, ...]:
    """Same identity for two names of one file (symbolic or hard links)."""
    try:
        stat = path.stat()
        return ("inode", stat.st_dev, stat.st_ino)
    except OSError:
        return ("path", str(path.resolve()))


def _files_in(folder: Path, recursive: bool) -> list[Path]:
    """The image files of a folder (and of its subfolders, at any depth, when
    `recursive`), hidden files and folders left out."""
    found = []
    for path in sorted(folder.iterdir()):
        if path.name.startswith("."):
            continue
        if path.is_dir() and omezarr.is_image(path):
            found.append(path)
        elif path.is_dir() and recursive:
            found.extend(_files_in(path, recursive))
        elif path.is_file() and files.format_of(path):
            found.append(path)
    return found


def _gather(
    inputs: Sequence[str], recursive: bool = False
) -> tuple[list[tuple[Path, Path | None]], list[tuple[str, str]]]:
    """Each input file with the folder it was found in (None when named
    itself), and the folders that hold no image file."""
    sources: list[tuple[Path, Path | None]] = []
    failures: list[tuple[str, str]] = []
    for raw in inputs:
        path = Path(raw)
        if not path.is_dir() or omezarr.is_image(path):
            sources.append((path, None))
            continue
        found = _files_in(path, recursive)
        if not found:
            failures.append((raw, "folder holds no .png, .tif, .tiff or .npy file"))
        sources.extend((p, path) for p in found)
    return sources, failures


def _tagged(path: Path, tag: str) -> Path:
    stem, suffix = files.split_name(path)
    return path.with_name(f"{stem}{tag}{suffix}")


def _target(source: Path, folder: Path | None, output: str | None, to_folder: bool, tag: str = "") -> Path:
    """Where the result of `source` goes; raises PlanError when -o cannot take it.
    `tag` ("_Q8") tells apart the results of several Q values."""
    # A file found in a subfolder keeps its subfolder under the output folder.
    inside = source.relative_to(folder) if folder is not None else Path(source.name)
    if output is not None and to_folder:
        return _tagged(Path(output) / inside, tag)
    if output is not None:
        target = Path(output)
        fmt = files.format_of(source)
        if files.format_of(target) != fmt:
            names = ".tif or .tiff" if fmt == "tiff" else f".{fmt}"
            raise PlanError(f"output {target} must have the input's format ({names})")
        return _tagged(target, tag)
    if folder is not None:
        home = folder.resolve()
        return _tagged(home.parent / f"{home.name}_srm" / inside, tag)
    stem, suffix = files.split_name(source)
    return source.with_name(f"{stem}{tag}_srm{suffix}")


def q_tag(q: float, several: bool) -> str:
    return f"_Q{files.describe_q(q)}" if several else ""


def _zarr_job(args: argparse.Namespace, source: Path, folder: Path | None, to_folder: bool, tag: str, q: float) -> Job:
    """The labels go into the image's own labels/ group; the table beside
    the image, or into the output folder."""
    if args.output is not None and not to_folder:
        raise PlanError("the labels of an OME-Zarr image go into its own labels/ group; -o takes a folder, for the tables")
    if args.preview:
        raise PlanError("--preview is not made for OME-Zarr images: open the image in napari, its labels come along")
    name = source.name
    for suffix in (".ome.zarr", ".zarr"):
        if name.lower().endswith(suffix) and len(name) > len(suffix):
            name = name[: -len(suffix)]
            break
    table = None
    if args.table:
        beside = _target(source.with_name(name + ".csv"), None, None, False, tag)
        home = Path(args.output) / (source.parent.relative_to(folder) if folder else ".") if to_folder else source.parent
        table = (home / beside.name).with_name(f"{beside.stem}_regions.csv")
    return Job(
        source, source / "labels" / omezarr.label_name(tag), preview=None, q=q, grey=args.grey, cast=args.cast,
        table=table, bits=args.bits, min_size=args.min_size, max_pixels=args.max_pixels, zarr=True,
    )


def _job(args: argparse.Namespace, source: Path, target: Path, q: float) -> Job:
    stem, suffix = files.split_name(target)
    fmt = files.format_of(source)
    return Job(
        source, target,
        preview=target.with_name(f"{stem}_preview.png") if args.preview else None,
        q=q, grey=args.grey, cast=args.cast,
        labels=target.with_name(f"{stem}_labels{'.npy' if fmt == 'npy' else suffix if fmt == 'tiff' else '.tif'}")
        if args.labels else None,
        table=target.with_name(f"{stem}_regions.csv") if args.table else None,
        bits=args.bits, min_size=args.min_size,
        max_pixels=args.max_pixels, series=args.series,
        compression=None if args.compression == "none" else args.compression,
        channel_axis=args.channel_axis,
        mask=None if args.mask is None else Path(args.mask),
    )


def _clash(job: Job, inputs: dict[tuple[Any, ...], Path], taken: dict[tuple[Any, ...], Path], force: bool) -> str | None:
    """Why the job's outputs may not be written: an input, or another job's output."""
    for written in job.outputs():
        key = _identity(written)
        if key in inputs:
            if key != _identity(job.source) or written is not job.target:
                return f"output {written} would overwrite the input {inputs[key]}"
            if not force:
                return f"output {written} would overwrite this input; add --force to replace it"
        elif key in taken:
            return f"output {written} is also the output of {taken[key]}; use distinct names or -o folders"
    return None


def plan(args: argparse.Namespace) -> Plan:
    """The jobs to run and where their outputs go; reads headers, writes nothing."""
    sources, failures = _gather(args.inputs, getattr(args, "recursive", False))
    # Results of an earlier run, in a folder or a glob, would nest (NAME_srm_srm);
    # as inputs they are left out, and may be replaced by their new results.
    ours = [(path, folder) for path, folder in sources if files.written_by_velk_srm(path)]
    skipped = [(str(path), "skipped: it is a result of velk-srm (its Software tag says so)") for path, _ in ours]
    sources = [source for source in sources if source not in ours]

    output = args.output
    many = len(sources) > 1 or len(args.inputs) > 1 or any(folder for _, folder in sources)
    to_folder = output is not None and (many or Path(output).is_dir() or output.endswith(("/", os.sep)))
    inputs = {_identity(path): path for path, _ in sources}
    taken: dict[tuple[Any, ...], Path] = {}
    jobs: list[Job] = []
    folders: set[Path] = set()  # the -o folder, or FOLDER_srm beside each folder given without -o
    values = list(dict.fromkeys(args.Q if isinstance(args.Q, list) else [args.Q]))
    several = len(values) > 1
    for (source, folder), q in ((source, q) for source in sources for q in values):
        if omezarr.is_image(source):
            try:
                job = _zarr_job(args, source, folder, to_folder, q_tag(q, several), q)
            except PlanError as error:
                if q == values[0]:
                    failures.append((str(source), str(error)))
                continue
        elif files.format_of(source) is None:
            if q == values[0]:
                failures.append((str(source), f"unsupported file type {source.suffix or '(none)'!r}; "
                                 "takes .png, .tif, .tiff or .npy"))
            continue
        else:
            try:
                job = _job(args, source, _target(source, folder, output, to_folder, q_tag(q, several)), q)
            except PlanError as error:
                if q == values[0]:
                    failures.append((str(source), str(error)))
                continue
        problem = _clash(job, inputs, taken, args.force)
        if problem:
            failures.append((str(source), problem))
            continue
        taken.update((_identity(written), source) for written in job.outputs())
        if args.skip_existing and job.target.exists():
            skipped.append((str(source), f"skipped: {job.target} exists (--skip-existing)"))
            continue
        jobs.append(job)
        if job.zarr and job.table is not None:
            folders.add(job.table.parent)
        elif (to_folder or folder is not None) and not job.zarr:
            folders.add(job.target.parent)
    return Plan(jobs, failures, skipped, sorted(folders))


def make_folders(folders: Sequence[Path]) -> dict[Path, str]:
    """Create the output folders; the reason for each that could not be."""
    broken = {}
    for folder in folders:
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            broken[folder] = error.strerror or str(error)
    return broken


# ---- one file -------------------------------------------------------------------


def _dtype_words(dtype: np.dtype[Any]) -> str:
    return f"{KIND_NAMES.get(dtype.kind, 'unsupported')} pixels ({dtype})"


def process(job: Job) -> Outcome:
    """Segment one file and write what the job asks for.

    Runs in worker processes too, so it raises nothing: every failure becomes
    the one-line message, and warnings come back as text.
    """
    outcome = Outcome([], [], None)
    started = time.monotonic()
    try:
        if job.zarr:
            omezarr.process(job, outcome, _check_stop)
            return outcome
        image = files.read(job.source, job.max_pixels, job.series, job.channel_axis)
        if job.grey:
            image = files.to_grey(image)
        elif image.notice:
            outcome.warnings.append(image.notice)
        pixels, axis = image.pixels, image.channel_axis
        grid = pixels.shape if axis is None else pixels.shape[:axis] + pixels.shape[axis + 1:]
        if len(grid) not in (2, 3):
            channels = "" if axis is None else f" with {pixels.shape[axis]} channels along axis {axis}"
            raise FileError(
                f"is {len(grid)}-D (shape {pixels.shape}{channels}); "
                "velk-srm takes a 2-D image or a 3-D volume"
            )
        if pixels.dtype not in PIXEL_TYPES:
            if job.cast is None:
                raise FileError(
                    f"has {_dtype_words(pixels.dtype)}; velk-srm takes uint8, uint16 or uint32: "
                    "add --cast uint8|uint16|uint32 to rescale its values onto one of them"
                )
            pixels = files.rescale(pixels, np.dtype(CAST_TYPES[job.cast]))
        files.check_writable(pixels.dtype, len(grid), image.format)
        mask = None if job.mask is None else files.read_mask(job.mask, grid, job.max_pixels)
        # A missing library should stop the file before the long part, not after.
        if job.labels is not None and files.format_of(job.labels) == "tiff":
            files.require("tifffile", "tifffile")
        if job.preview is not None:
            files.require("PIL", "Pillow")
        try:
            # Not regions(): with -j in threads, catching its warning would
            # race with the other threads (the warning filters are global).
            found, collapse = regions_quietly(pixels, job.q, bits=job.bits, min_size=job.min_size, progress=_check_stop, channel_axis=axis, mask=mask)
        except ValueError as error:
            # What the data and the options cannot agree on, such as values beyond --bits.
            raise FileError(files.one_line(error)) from None
        if collapse is not None:
            outcome.warnings.append(
                f"became a single region: its values ({collapse.low}..{collapse.high}) span under a sixteenth "
                f"of the {pixels.dtype} range; if the data has {collapse.bits} significant bits, add "
                f"--bits {collapse.bits}, otherwise raise -Q"
            )
        outcome.shape, outcome.dtype, outcome.regions = pixels.shape, str(pixels.dtype), found.count
        files.write(job.target, found.means, image, job.q, job.compression)
        outcome.written.append(job.target)
        if job.labels is not None:
            files.write_labels(job.labels, found.labels, found.count, image, job.q, job.compression)
            outcome.written.append(job.labels)
        if job.table is not None:
            files.write_table(job.table, found.table)
            outcome.written.append(job.table)
        if job.preview is not None and pixels.size == 0:
            # Nothing to draw; the result and the rest are written all the same.
            outcome.warnings.append("has no pixels: no preview written")
        elif job.preview is not None:
            write_preview(job.preview, pixels, found, job.q, axis)
            outcome.written.append(job.preview)
    except FileError as error:
        outcome.error = str(error)
    except MemoryError:
        outcome.error = "not enough memory to segment it"
    except Exception as error:  # a fault of ours, still told in one line
        outcome.error = f"failed: {type(error).__name__}: {files.one_line(error)}"
    outcome.seconds = time.monotonic() - started
    return outcome


class Cancelled(BaseException):
    """The run is stopping: raised in the segmentation of a file that a
    worker thread (or a cluster's worker) is in the middle of."""


# Set in the threads that run jobs: says whether the run is stopping.
_stopping = threading.local()


def _check_stop(fraction: float) -> None:
    """regions()'s progress callback: cancels the segmentation when the run stops."""
    check = getattr(_stopping, "check", None)
    if check is not None and check():
        raise Cancelled


def write_preview(
    target: Path, pixels: np.ndarray, found: Regions[Any], q: float, channel_axis: int | None = None
) -> None:
    """Input, region boundaries over the input, and the result, side by side
    (of channels, the first three as red, green and blue)."""
    from . import figure

    files.require("PIL", "Pillow")
    means = found.means
    if channel_axis is not None:
        pixels, means = np.moveaxis(pixels, channel_axis, -1), np.moveaxis(means, channel_axis, -1)
    plane, where = figure.middle_plane(pixels, found.labels.ndim)
    labels, _ = figure.middle_plane(found.labels)
    means, _ = figure.middle_plane(means, found.labels.ndim)
    grey = figure.window(plane)
    shown = plane
    if channel_axis is not None:
        shown, means = figure.to_rgb(plane, grey), figure.to_rgb(means, grey)
    counted = f"{found.count} regions" + (" in the volume" if found.labels.ndim == 3 else "")
    picture = figure.compose(
        [
            (shown, f"input{where}"),
            (figure.overlay(plane, labels, grey), f"Q = {files.describe_q(q)}: {counted}"),
            (means, "region means"),
        ],
        display_window=grey,
        min_side=PREVIEW_MIN_SIDE,
    )
    from PIL import PngImagePlugin

    info = PngImagePlugin.PngInfo()
    info.add_text("Software", files.SOFTWARE)  # so that a re-run over a folder or glob leaves it out
    files.write_atomically(target, lambda path: picture.save(path, format="PNG", pnginfo=info))


# ---- many files -----------------------------------------------------------------


class Progress:
    """A one-line bar on standard error, drawn only on a terminal."""

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.done = 0
        self.stream = stream
        self.enabled = total > 1 and stream.isatty()

    def _draw(self, name: str = "") -> None:
        width = 30
        filled = width * self.done // self.total
        bar = "#" * filled + "-" * (width - filled)
        self.stream.write(f"\r\033[K[{bar}] {self.done}/{self.total} {name}"[:200])
        self.stream.flush()

    def step(self, name: str) -> None:
        self.done += 1
        if self.enabled:
            self._draw(name)

    def clear(self) -> None:
        if self.enabled:
            self.stream.write("\r\033[K")
            self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()


class Stopped(BaseException):
    """SIGTERM or SIGHUP, raised where the process is so that the cleanup on
    the way out runs (write_atomically removes its temporary file)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

# How long ended workers get to remove their temporary files before SIGKILL.
WORKER_GRACE = 5.0


# Signals noted while a report is written (see _signals_held), else None.
_held: list[int] | None = None


def _on_signal(signum: int, frame: object) -> None:
    """The run's handler of Ctrl-C, SIGTERM and SIGHUP."""
    if _held is not None:
        _held.append(signum)
    elif signum == signal.SIGINT:
        raise KeyboardInterrupt
    else:
        raise Stopped(signum)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Ctrl-C, SIGTERM and SIGHUP take effect when the block ends, not inside
    it.  Blocking them in this thread is not enough: the kernel hands a
    signal for the process to any thread that does not block it (the process
    pool has threads of its own), and Python then runs the handler here,
    between any two steps.  So the handler only notes it meanwhile."""
    global _held
    caught: list[int] = []
    _held = caught
    held = signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, *STOP_SIGNALS))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        _held = None
    if caught:
        _on_signal(caught[0], None)


# ---- in a worker process ----

_started: Any = None  # shared array: job number -> pid of the worker that began it
_busy = False


def _worker_signal(signum: int, frame: object) -> None:
    if _busy:
        raise Stopped(signum)
    os._exit(128 + signum)


def _start_worker(started: Any) -> None:
    global _started
    _started = started
    # Ctrl-C reaches the whole process group; the parent alone decides, and
    # ends its workers with SIGTERM.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in STOP_SIGNALS:
        signal.signal(signum, _worker_signal)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)  # blocked in the fork server


def _work(number: int, job: Job) -> Outcome:
    global _busy
    _started[number] = os.getpid()
    _busy = True
    try:
        return process(job)
    except Stopped as stop:
        # The pool would otherwise hand this worker the next job.
        os._exit(128 + stop.signum)
    finally:
        _busy = False


# ---- in the parent ----


def _start_helpers() -> None:
    """Start multiprocessing's fork server and resource tracker with SIGTERM
    and SIGHUP blocked, a mask they keep: a hangup or a SIGTERM to the whole
    process group would otherwise kill them while the parent still ends its
    workers through them."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        resource_tracker.ensure_running()
        forkserver.ensure_running()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _death(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        return f"worker process died (killed by signal {-exitcode})"
    return f"worker process died (exit status {exitcode})"


def _end_workers(pool: ProcessPoolExecutor, workers: Sequence[multiprocessing.process.BaseProcess]) -> None:
    """Cancel queued jobs and end the workers: SIGTERM lets a worker remove its
    temporary files, SIGKILL follows for one that does not stop in time."""
    pool.shutdown(wait=False, cancel_futures=True)
    for worker in workers:
        if worker.exitcode is None:
            worker.terminate()
    # Waits on the sentinels without reaping: the pool's own thread joins the
    # workers, and two readers of one exit status would garble it.
    deadline = time.monotonic() + WORKER_GRACE
    alive = [worker for worker in workers if worker.exitcode is None]
    while alive and (left := deadline - time.monotonic()) > 0:
        ready = multiprocessing.connection.wait([worker.sentinel for worker in alive], left)
        alive = [worker for worker in alive if worker.sentinel not in ready]
    for worker in alive:
        worker.kill()
    pool.shutdown(wait=True)


def _stamp(path: Path) -> tuple[int, ...] | None:
    try:
        stat = path.stat()
    except OSError:
        return None
    return (stat.st_dev, stat.st_ino, stat.st_mtime_ns, stat.st_size)


def _written_since(job: Job, before: dict[Path, tuple[int, ...] | None]) -> list[Path]:
    """The outputs of a job that did not finish which it had written already."""
    return [path for path in job.outputs() if _stamp(path) not in (before.get(path), None)]


def _work_in_thread(stop: threading.Event, job: Job) -> Outcome | None:
    """One job in a worker thread; None when the run stopped before or during it."""
    if stop.is_set():
        return None
    _stopping.check = stop.is_set
    try:
        return process(job)
    except Cancelled:
        return None
    finally:
        _stopping.check = None


def _block_stop_signals() -> None:
    # Only the main thread takes the stop signals: a handler run on its behalf
    # while it has them blocked would cut a report in half.
    signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, *STOP_SIGNALS))


def run_threads(jobs: Sequence[Job], workers: int) -> Generator[tuple[Job, Outcome], None, None]:
    """Outcomes as jobs finish, `workers` jobs at a time in threads of this
    process: regions() lets go of the interpreter lock, so they segment at
    once with no copies between processes. When the run stops, queued jobs
    are dropped and running segmentations cancelled; a job that is writing
    finishes its file, so that no temporary is left."""
    stop = threading.Event()
    pool = ThreadPoolExecutor(
        max_workers=min(workers, len(jobs)), thread_name_prefix="velk-srm", initializer=_block_stop_signals
    )
    futures = {pool.submit(_work_in_thread, stop, job): job for job in jobs}
    try:
        for future in as_completed(futures):
            outcome = future.result()
            if outcome is not None:
                yield futures[future], outcome
    except BaseException:
        stop.set()
        held = signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, *STOP_SIGNALS))
        try:
            pool.shutdown(wait=True, cancel_futures=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        raise
    pool.shutdown(wait=True)


def run_jobs(
    jobs: Sequence[Job], workers: int, before: dict[Path, tuple[int, ...] | None] | None = None,
    processes: bool = False,
) -> Generator[tuple[Job, Outcome], None, None]:
    """Outcomes as jobs finish; `before` holds the outputs' stamps from before
    the run. Several workers are threads, or processes when `processes`."""
    if workers <= 1 or len(jobs) <= 1:
        for job in jobs:
            yield job, process(job)
        return
    if not processes:
        yield from run_threads(jobs, workers)
        return
    # Worker processes, each with an interpreter of its own.
    context = multiprocessing.get_context("forkserver")
    _start_helpers()
    started = context.RawArray("l", len(jobs))
    waiting = list(range(len(jobs)))
    suspected: set[int] = set()
    while waiting:
        pool = ProcessPoolExecutor(
            max_workers=min(workers, len(waiting)), mp_context=context,
            initializer=_start_worker, initargs=(started,),
        )
        unfinished: list[int] = []
        try:
            for number in waiting:
                started[number] = 0
            futures = {pool.submit(_work, number, jobs[number]): number for number in waiting}
            for future in as_completed(futures):
                number = futures[future]
                try:
                    outcome = future.result()
                except BrokenProcessPool:
                    unfinished.append(number)
                    continue
                except Exception as error:
                    outcome = Outcome([], [], f"worker process failed: {type(error).__name__}: {error}")
                yield jobs[number], outcome
        except BaseException:
            # A second Ctrl-C must not cut the cleanup short and orphan workers;
            # it is delivered once the mask is restored.
            held = signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT, *STOP_SIGNALS))
            try:
                # The pool keeps no public handle on its workers to end them by.
                _end_workers(pool, list((pool._processes or {}).values()))
                for number in waiting:
                    if started[number]:
                        for path in jobs[number].outputs():
                            files.remove_leftovers(path)
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
            raise
        ended = list((pool._processes or {}).values())
        pool.shutdown(wait=True)
        if not unfinished:
            return
        # A worker died, and the pool ended the others with SIGTERM (exit
        # 143). The job of the worker that died otherwise fails; the rest run
        # again in a new pool.
        exits = {worker.pid: worker.exitcode for worker in ended}
        terminated = (128 + signal.SIGTERM, -signal.SIGTERM)
        running = [n for n in unfinished if started[n] in exits]
        culprits = [n for n in running if exits[started[n]] not in terminated]
        if not culprits:
            # Nothing tells which job took its worker down: the jobs that were
            # running get one more try each, so that no job can loop forever.
            suspects = running or unfinished
            culprits = [n for n in suspects if n in suspected]
            suspected.update(suspects)
        for number in culprits:
            for path in jobs[number].outputs():
                files.remove_leftovers(path)
            written = _written_since(jobs[number], before or {})
            yield jobs[number], Outcome(written, [], _death(exits.get(started[number])))
        waiting = [n for n in unfinished if n not in culprits]


def printable(text: object, stream: TextIO) -> str:
    """`text` (a path or a line naming one) as `stream` can print it: bytes of
    a file name that are not UTF-8, and characters the stream's encoding
    lacks, as backslash escapes rather than an error that stops the batch."""
    line = str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    encoding = getattr(stream, "encoding", None) or "utf-8"
    return line.encode(encoding, "backslashreplace").decode(encoding)


class RunLog:
    """The CSV log of a run: a row per input and Q as each is reported, so
    that a run that is stopped still leaves the rows of what it did."""

    COLUMNS = ("file", "shape", "dtype", "Q", "regions", "seconds", "status", "message")

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self.stream = open(path, "w", newline="", encoding="utf-8")
        except OSError as error:
            raise FileError(f"cannot write the log {path}: {error.strerror or error}") from None
        self.writer = csv.writer(self.stream)
        self.row(self.COLUMNS)

    def row(self, values: Sequence[object]) -> None:
        self.writer.writerow(["" if value is None else value for value in values])
        self.stream.flush()

    def job(self, job: Job, outcome: Outcome) -> None:
        self.row((
            job.source,
            "x".join(map(str, outcome.shape)) if outcome.shape is not None else None,
            outcome.dtype,
            files.describe_q(job.q),
            outcome.regions,
            f"{outcome.seconds:.3f}" if outcome.seconds is not None else None,
            "failed" if outcome.error is not None else "done",
            "; ".join(filter(None, [outcome.error, *outcome.warnings])),
        ))

    def other(self, label: str, status: str, message: str) -> None:
        self.row((label, None, None, None, None, None, status, message))

    def close(self) -> None:
        self.stream.close()


def run_segment(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    planned = plan(args)
    log = RunLog(Path(args.log)) if getattr(args, "log", None) else None
    try:
        return _run_planned(args, planned, out, err, log)
    finally:
        if log is not None:
            log.close()
            out.write(printable(log.path, out) + "\n")
            out.flush()


def _run_planned(args: argparse.Namespace, planned: Plan, out: TextIO, err: TextIO, log: RunLog | None) -> int:
    for label, reason in planned.skipped:
        print(printable(f"{PROG}: {label}: warning: {reason}", err), file=err)
        if log is not None:
            log.other(label, "skipped", reason)
    for label, reason in planned.failures:
        print(printable(f"{PROG}: {label}: {reason}", err), file=err)
        if log is not None:
            log.other(label, "failed", reason)
    broken = make_folders(planned.folders)
    for folder, reason in broken.items():
        print(printable(f"{PROG}: {folder}: cannot create the output folder: {reason}", err), file=err)
    if log is not None:
        for job in planned.jobs:
            if job.target.parent in broken:
                log.other(str(job.source), "failed", f"cannot create the output folder {job.target.parent}")
    jobs = [job for job in planned.jobs if job.target.parent not in broken]
    several = len({job.q for job in jobs}) > 1

    def named(job: Job) -> str:
        return f"{job.source} (Q={files.describe_q(job.q)})" if several else str(job.source)

    refused = len(planned.failures) + len(planned.jobs) - len(jobs)
    workers = args.jobs or os.cpu_count() or 1
    progress = Progress(len(jobs), err)
    failed = refused
    # To tell, when interrupted, which outputs the unfinished jobs had written.
    before = {path: _stamp(path) for job in jobs for path in job.outputs()}
    reported: set[Job] = set()
    shown: set[Path] = set()

    def show(path: Path) -> None:
        if path not in shown:  # a path is listed once, also when a signal comes mid-report
            out.write(printable(path, out) + "\n")
            out.flush()
            shown.add(path)

    try:
        if getattr(args, "scheduler", None) and jobs:
            from . import cluster

            runner = cluster.run_on_cluster(jobs, args.scheduler, before)
        else:
            runner = run_jobs(jobs, workers, before, getattr(args, "processes", False))
        with contextlib.closing(runner) as results:
            for job, outcome in results:
                # A job's report is not cut in half by a signal: it waits until the end.
                with _signals_held():
                    progress.clear()
                    for path in outcome.written:
                        show(path)
                    for warning in outcome.warnings:
                        print(printable(f"{PROG}: {named(job)}: warning: {warning}", err), file=err, flush=True)
                    if outcome.error is not None:
                        failed += 1
                        print(printable(f"{PROG}: {named(job)}: {outcome.error}", err), file=err, flush=True)
                    if log is not None:
                        log.job(job, outcome)
                    reported.add(job)
                    progress.step(printable(job.source.name, err))
    except (KeyboardInterrupt, Stopped):
        progress.clear()
        for job in jobs:
            if job not in reported:
                for path in _written_since(job, before):
                    show(path)
                if log is not None:
                    log.other(named(job), "stopped", "the run was stopped first")
        print(f"{PROG}: {len(reported)} of {len(jobs)} inputs done", file=err)
        raise
    progress.close()
    total = len(jobs) + refused
    if failed and total > 1:
        print(f"{PROG}: {failed} of {total} inputs failed", file=err)
    return 1 if failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    # SIGTERM and SIGHUP unwind like Ctrl-C, so that temporary files are
    # removed and workers ended, and all three wait while a report is written;
    # the handlers are put back for callers in-process.
    previous = {}
    if threading.current_thread() is threading.main_thread():
        previous = {signum: signal.signal(signum, _on_signal) for signum in (signal.SIGINT, *STOP_SIGNALS)}
    try:
        if arguments and arguments[0] == "demo":
            from . import demo

            return demo.main(arguments[1:])
        args = build_parser().parse_args(arguments)
        return run_segment(args, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except Stopped as stop:
        print(f"{PROG}: stopped by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum
    except FileError as error:
        print(printable(f"{PROG}: {error}", sys.stderr), file=sys.stderr)
        return 1
    except Exception as error:  # never a traceback for the user
        print(f"{PROG}: internal error: {type(error).__name__}: {files.one_line(error)}", file=sys.stderr)
        return 3
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
