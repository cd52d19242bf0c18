"""The velk-srm command line: segment image files and OME-Zarr images, or
run the demo.

Every failure is one line on standard error and a non-zero exit status; in a
batch a bad input is reported and the others still run. This module reads
the options; the batch itself (planning, the pipeline, the runners, the
reports) is the `batch` package.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import signal
import sys
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from . import DEFAULT_Q, __version__, io
from ._checks import AUTO
from .arguments import channel_axis, q_value, whole_number
from .batch import signals
from .batch.job import CAST_TYPES
from .batch.plan import Refused, Request, make_folders, plan, stamps
from .batch.report import PROG, Report, RunLog, printable
from .batch.runners import run_jobs
from .io import FileError

USAGE = f"""{PROG} [-h] [-Q Q [Q ...]] [-o OUTPUT] [-r] [--labels] [--table]
                [--preview] [--bits B] [--min-size M] [-j N] [--processes]
                [--scheduler ADDRESS] [--log CSV] [--grey] [--cast TYPE]
                [--channel-axis K] [--mask FILE]
                [--compression {{zlib,none}}] [--skip-existing] [--force]
                [--max-pixels N] [--series N]
                INPUT [INPUT ...]
       {PROG} demo [-h] [-o FOLDER] [-Q Q [Q ...]] [--colour-Q Q]"""

DESCRIPTION = """\
Segment images and volumes by Statistical Region Merging: every pixel of the
result holds the mean of its region. Reads 2-D images (PNG, TIFF, .npy) and 3-D
volumes (multi-page TIFF, .npy) of 8-, 16- or 32-bit integers, unsigned or
signed, greyscale or with channels (RGB, bands of a scene, ImageJ and OME
channel stacks; alpha is dropped), and writes each result in its input's format
and pixel type, with Q recorded in the file (PNG text, TIFF description; .npy
has no room for it).
TIFF results keep the input's calibration (resolution, ImageJ spacing, OME
physical sizes) and georeference (GeoTIFF tags), and are compressed.
On request it also writes the regions numbered 1..R (a label image) and a
table of their sizes, bounding boxes, centroids and intensities. OME-Zarr
images get their labels written into the image itself."""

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

OME-Zarr images: the full-resolution level is segmented, each image of its
  stack (the axes before the spatial ones) on its own; the labels, always
  written, keep the image's axes. They take -Q, -o FOLDER (for the tables),
  -r, --labels, --table, --bits, --min-size, --cast, --channel-axis (a
  non-spatial axis), --grey (with --channel-axis), --mask (of the spatial
  grid, for every image), --max-pixels, --log, --skip-existing, --force, -j,
  --processes and --scheduler, as files do. --series, --compression,
  --preview and -o FILE do not apply to them: such a command line is
  refused with exit status 2.

pixel types: uint8, uint16, uint32, int8, int16 and int32 are segmented as they
  are (signed values shifted exactly, as regions() does), and the result holds
  the input's own values; float, bool and 64-bit pixels need --cast.

no-data: pixels of a GeoTIFF that hold its GDAL_NODATA value in any channel
  (NaN pixels for "nan"), and with --cast pixels that are NaN or infinite, are
  outside every region (label 0), as outside --mask. The result keeps the
  GDAL_NODATA tag, its no-data pixels holding the value, when its type holds
  that value; otherwise (always with --cast) they are 0 and the tag is left
  out, with a warning.

progress: on a terminal, a bar shows the inputs done and how far those being
  segmented are; with --processes or --scheduler, the inputs done only.

exit status: 0 all written, 1 some input failed, 2 bad command line,
  3 internal error (a fault of velk-srm), 128 + N stopped by signal N
  (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).

'{PROG} demo' segments a sample photograph at a few Q values and writes the
results and a figure ('{PROG} demo -h'). A file named 'demo' is given as ./demo."""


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
        "ending in / (the folder, or the output file's folder, is created if missing); for OME-Zarr images "
        "a folder, for their tables",
    )
    parser.add_argument(
        "-r", "--recursive", action="store_true",
        help="also take the image files and OME-Zarr images in the subfolders of a folder, at any depth; "
        "links to folders are not followed (as find does), and a file that several links reach is taken once",
    )
    parser.add_argument(
        "--labels", action="store_true",
        help="also write the label image RESULT_labels.tif: each pixel holds the number of its "
        "region, 1..R in raster order of their first pixels (16-bit when R < 65536, else 32-bit; "
        "RESULT_labels.npy, uint32, for .npy input); an OME-Zarr image's labels are always written",
    )
    parser.add_argument(
        "--table", action="store_true",
        help="also write RESULT_regions.csv: one row per region with its label, area, bounding "
        "box, centroid and mean, minimum and maximum intensity",
    )
    parser.add_argument(
        "--preview", action="store_true",
        help="also write RESULT_preview.png: the input, the region boundaries over it and the "
        "result (the middle plane of a volume); files only",
    )
    parser.add_argument(
        "--bits", type=bits_option, metavar="B",
        help="the data uses only the low B bits of its pixel type (a 12-bit camera in uint16: 12; "
        "signed: values of B-bit two's complement): merging is judged against 2**B levels; an input with "
        "values beyond B bits fails; a pixel type of B bits or fewer is taken with its own width, so a folder "
        "of 8- and 16-bit files takes --bits 12. 'auto': the values' own span, from their minimum (inside "
        "the mask) to their maximum, whatever the offset",
    )
    parser.add_argument(
        "--min-size", type=whole_number("M", 1), default=1, metavar="M",
        help="regions smaller than M pixels are merged into a neighbour (default: %(default)s)",
    )
    parser.add_argument(
        "-j", "--jobs", type=whole_number("N", 0), default=1, metavar="N",
        help="segment N inputs at a time in threads of this process; 0 means one per CPU (default: 1)",
    )
    parser.add_argument(
        "--processes", action="store_true",
        help="with -j, segment in worker processes instead of threads: a crash while reading or "
        "segmenting one input then fails only that input",
    )
    parser.add_argument(
        "--scheduler", metavar="ADDRESS",
        help="send the inputs to the Dask scheduler at ADDRESS (tcp://host:8786); its workers read "
        "and write the files, so they must see the same file system at the same paths (relative "
        "paths, the mask's too, are made absolute here); -j and --processes do not apply",
    )
    parser.add_argument(
        "--log", metavar="CSV",
        help="write a CSV log of the run: one row per input and Q with its shape, pixel type, "
        "number of regions, seconds and status",
    )
    parser.add_argument(
        "--grey", "--gray", action="store_true",
        help="convert RGB images (and RGBA, palette) to greyscale by luminance (ITU-R 601) first, "
        "instead of segmenting them in colour; for an OME-Zarr image, the 3 channels of --channel-axis",
    )
    parser.add_argument(
        "--channel-axis", type=channel_axis, metavar="K",
        help="the axis K of the array that holds channels (bands, colours) segmented together, or "
        "'none': an axis of a .npy array or of a TIFF as read, or a non-spatial axis of an OME-Zarr "
        "image (its labels keep that axis, of length 1); a file that declares channels of its own "
        "takes only their axis; by default a 3-D .npy array of 3 or 4 values along its last axis is "
        "read as a colour image",
    )
    parser.add_argument(
        "--mask", metavar="FILE",
        help="segment only inside the mask: an image of the grid's shape (PNG, TIFF or .npy), "
        "nonzero inside; pixels outside get label 0 and mean 0, and no region reaches across them; "
        "for an OME-Zarr image the spatial grid's, for every image of its stack",
    )
    parser.add_argument(
        "--cast", choices=sorted(CAST_TYPES), metavar="TYPE",
        help="rescale inputs whose pixel type velk-srm does not take (float, bool, 64-bit integers) "
        "linearly from their min..max onto the full range of TYPE: uint8, uint16 or uint32, as "
        "velk_srm_tools.to_levels does; the range is that of the pixels inside --mask and not no-data, and "
        "NaN or infinite pixels are outside every region; 8-, 16- and 32-bit integers, signed or not, are "
        "taken as they are",
    )
    parser.add_argument(
        "--compression", choices=("zlib", "none"),
        help="how TIFF results and label images are compressed: zlib (deflate, lossless; "
        "piecewise-flat results shrink many times) or none (default: zlib); files only",
    )
    parser.add_argument(
        "--skip-existing", action="store_true",
        help="leave out inputs whose outputs all exist already (a notice for each)",
    )
    parser.add_argument(
        "--force", action="store_true",
        help="allow a result to replace its own input file",
    )
    parser.add_argument(
        "--max-pixels", type=whole_number("N", 1), default=io.MAX_PIXELS, metavar="N",
        help="refuse, before decoding, inputs of more than N values: pixels (the voxels of a volume) "
        "times channels, over every image of an OME-Zarr stack (default: %(default)s, 2**28)",
    )
    parser.add_argument(
        "--series", type=whole_number("N", 0), metavar="N",
        help="segment series N (from 0) of a TIFF that holds several; such a TIFF is refused without it; "
        "TIFFs only (with a PNG or .npy input, the command line is refused)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def bits_option(text: str) -> int | str:
    """argparse type for --bits: 1..32, or 'auto'."""
    if text.strip().lower() == AUTO:
        return AUTO
    try:
        return whole_number("B", 1, 32)(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"B must be a whole number from 1 to 32, or 'auto', got {text!r}") from None


def _request(args: argparse.Namespace) -> Request:
    return Request(
        inputs=args.inputs, q_values=args.Q, output=args.output, recursive=args.recursive,
        labels=args.labels, table=args.table, preview=args.preview, grey=args.grey, cast=args.cast,
        bits=args.bits, min_size=args.min_size, max_pixels=args.max_pixels, series=args.series,
        compression=args.compression, channel_axis=args.channel_axis, mask=args.mask,
        skip_existing=args.skip_existing, force=args.force, log=args.log,
    )


def _segment(args: argparse.Namespace, handler: signals.Handler, out: TextIO, err: TextIO) -> int:
    """Options, plan, runner, exit status."""
    if args.scheduler is not None:
        _check_scheduler(args)
    planned = plan(_request(args))
    log = RunLog(Path(args.log)) if args.log else None
    try:
        report = Report(out, err, log)
        jobs = report.planned(planned, make_folders(planned.folders))
        if report.progress.enabled and not (args.scheduler or args.processes):
            # Jobs that run in this process tell the bar how far they are.
            jobs = [dataclasses.replace(job, listener=report.fraction) for job in jobs]
        # To tell, when interrupted, which outputs the unfinished jobs had written.
        before = stamps(jobs)
        try:
            if args.scheduler is not None and jobs:
                from .batch import cluster

                results = cluster.run_on_cluster(jobs, args.scheduler, before)
            else:
                results = run_jobs(jobs, args.jobs or os.cpu_count() or 1, before, args.processes)
            with contextlib.closing(results) as outcomes:
                for job, outcome in outcomes:
                    # A job's report is not cut in half by a signal: it waits until the end.
                    with handler.held():
                        report.outcome(job, outcome)
        except (KeyboardInterrupt, signals.Stopped):
            report.stopped(before)
            raise
        return report.finish()
    finally:
        if log is not None:
            log.close()
            out.write(printable(log.path, out) + "\n")
            out.flush()


def _check_scheduler(args: argparse.Namespace) -> None:
    """Refuse what cannot go with --scheduler before anything is read."""
    from .batch import cluster

    local = [name for name, given in (("-j", args.jobs != 1), ("--processes", args.processes)) if given]
    if local:
        raise Refused(
            f"{' and '.join(local)} cannot go with --scheduler: the cluster's workers run the inputs, "
            "as many at once as they have threads"
        )
    cluster.check_address(args.scheduler)


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    # SIGTERM and SIGHUP unwind like Ctrl-C, so that temporary files are
    # removed and workers ended, and all three wait while a report is written;
    # the handlers are put back for callers in-process.
    handler = signals.Handler()
    previous = handler.install() if threading.current_thread() is threading.main_thread() else {}
    try:
        if arguments and arguments[0] == "demo":
            from . import demo

            return demo.main(arguments[1:])
        args = build_parser().parse_args(arguments)
        return _segment(args, handler, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except signals.Stopped as stop:
        print(f"{PROG}: stopped by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum
    except Refused as error:
        # As argparse refuses a bad command line: nothing was read or written.
        print(printable(f"{PROG}: {error}", sys.stderr), file=sys.stderr)
        return 2
    except FileError as error:
        print(printable(f"{PROG}: {error}", sys.stderr), file=sys.stderr)
        return 1
    except Exception as error:  # never a traceback for the user
        print(f"{PROG}: internal error: {type(error).__name__}: {io.one_line(error)}", file=sys.stderr)
        return 3
    finally:
        handler.restore(previous)
