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
import functools
import os
import signal
import sys
import textwrap
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from . import __version__, io
from .batch import signals
from .batch.options import OME_ZARR, OPTIONS
from .batch.plan import Refused, Request, make_folders, plan, stamps
from .batch.report import PROG, Report, RunLog, printable
from .batch.runners import run_jobs
from .io import FileError

# The demo's usage, after that of the options (see build_parser).
DEMO_USAGE = f"{PROG} demo [-h] [-o FOLDER] [-Q Q [Q ...]] [--colour-Q Q]"

# The width of the lines the help wraps itself, whatever the terminal's (the
# usage, the paragraph on OME-Zarr images): argparse's for 80 columns.
HELP_WIDTH = 78

DESCRIPTION = """\
Segment images and volumes by Statistical Region Merging: every pixel of the
result holds the mean of its region. Reads 2-D images (PNG, TIFF, .npy, JPEG,
BMP, WebP, DICOM) and 3-D volumes (multi-page TIFF, .npy, multi-frame DICOM,
and each DICOM series of a folder) of 8-, 16- or 32-bit integers, unsigned or
signed, greyscale or with channels (RGB, bands of a scene, ImageJ and OME
channel stacks; alpha is dropped), and writes each result in its input's format
and pixel type (JPEG, BMP and WebP as PNG, DICOM as TIFF), with Q recorded in
the file (PNG text, TIFF description; .npy has no room for it). DICOM values
are rescaled to what they measure (Hounsfield units of CT), never narrowed.
TIFF results keep the input's calibration (resolution, ImageJ spacing, OME
physical sizes, a DICOM input's spacing) and georeference (GeoTIFF tags), and
are compressed.
On request it also writes the regions numbered 1..R (a label image) and a
table of their sizes, bounding boxes, centroids and intensities. OME-Zarr
images get their labels written into the image itself."""


def _listed(names: Sequence[str]) -> str:
    """Names as a sentence lists them: "a, b and c"."""
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def _zarr_options() -> str:
    """The help's paragraph on OME-Zarr images, the options they take and
    those they refuse from the options' table.

    Returns
    -------
    str
        The paragraph, wrapped as the help's others are.
    """
    taken = [option.name + option.zarr_note for option in OPTIONS if OME_ZARR in option.sources]
    refused = [option.name for option in OPTIONS if OME_ZARR not in option.sources]
    text = (
        "OME-Zarr images: the full-resolution level is segmented, each image of its stack (the axes before the "
        "spatial ones) on its own; the labels, always written, keep the image's axes. "
        f"They take {_listed(taken)}, as files do. {_listed([*refused, '-o FILE'])} do not apply to them: "
        "such a command line is refused with exit status 2."
    )
    return textwrap.fill(text, HELP_WIDTH, subsequent_indent="  ", break_on_hyphens=False, break_long_words=False)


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
  JPEG, BMP, WebP      results as PNG: NAME_srm.png
  DICOM                results as TIFF: NAME_srm.tif; a series of a folder
                       as FOLDER_srm/SERIES.tif, SERIES its description (else
                       its number) made safe for file names
  beside the result    RESULT_labels.tif (.ome.tif for OME-TIFF input, .npy
                       for .npy input),
                       RESULT_regions.csv and RESULT_preview.png, RESULT
                       being the result's name without its extension

{_zarr_options()}

pixel types: uint8, uint16, uint32, int8, int16 and int32 are segmented as they
  are (signed values shifted exactly, as regions() does), and the result holds
  the input's own values; float, bool and 64-bit pixels need --cast.

no-data: pixels of a GeoTIFF that hold its GDAL_NODATA value in any channel
  (NaN pixels for "nan"), and with --cast pixels that are NaN or infinite, are
  outside every region (label 0), as outside --mask. The result keeps the
  GDAL_NODATA tag, its no-data pixels holding the value, when its type holds
  that value; otherwise (always with --cast) they are 0 and the tag is left
  out, with a warning.

standard output lists the paths written, one a line. Standard error has one
  line per input done with its number of regions and the bits its values
  were measured against ('velk-srm: a.png: 199 regions, 13 bits'), warnings
  and errors, and for several inputs a summary ('velk-srm: 3 done, 1 failed,
  0 skipped; 812 regions, 8..16 bits').

progress: on a terminal, a bar shows the inputs done and how far those being
  segmented are; with --processes or --scheduler, the inputs done only.

exit status: 0 all written, 1 some input failed, 2 bad command line,
  3 internal error (a fault of velk-srm), 128 + N stopped by signal N
  (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).

'{PROG} demo' segments a sample photograph at a few Q values and writes the
results and a figure ('{PROG} demo -h'). A file named 'demo' is given as ./demo."""


def build_parser() -> argparse.ArgumentParser:
    """The parser of the command line (not of its demo), from the options'
    table.

    Returns
    -------
    argparse.ArgumentParser
        Its usage names the options as argparse does, wrapped at
        `HELP_WIDTH`, and the demo's after them.
    """
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=functools.partial(argparse.RawDescriptionHelpFormatter, width=HELP_WIDTH),
    )
    parser.add_argument(
        "inputs", nargs="+", metavar="INPUT",
        help=f"image or volume files ({', '.join(io.SUFFIXES)}; DICOM files also by their preamble), OME-Zarr "
        "images (folders), or folders: every such file and OME-Zarr image in a folder, its DICOM files a volume "
        "per series",
    )
    for option in OPTIONS:
        parser.add_argument(*option.flags, dest=option.field, **option.kwargs)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    usage = parser.format_usage().removeprefix("usage: ").rstrip("\n")
    parser.usage = f"{usage}\n       {DEMO_USAGE}"
    # The rest of the help as wide as the terminal.
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    return parser


def _request(args: argparse.Namespace) -> Request:
    """The request of a command line: its inputs, and each option of the
    table in its field.

    Parameters
    ----------
    args : argparse.Namespace
        What `build_parser()` read.

    Returns
    -------
    Request
        The batch the command line asks for.
    """
    return Request(inputs=args.inputs, **{option.field: getattr(args, option.field) for option in OPTIONS})


def _segment(request: Request, handler: signals.Handler, out: TextIO, err: TextIO) -> int:
    """Options, plan, runner, exit status."""
    if request.scheduler is not None:
        _check_scheduler(request, request.scheduler)
    planned = plan(request)
    log = RunLog(Path(request.log)) if request.log else None
    try:
        report = Report(out, err, log)
        jobs = report.planned(planned, make_folders(planned.folders))
        if report.progress.enabled and not (request.scheduler or request.processes):
            # Jobs that run in this process tell the bar how far they are.
            jobs = [dataclasses.replace(job, listener=report.fraction) for job in jobs]
        # To tell, when interrupted, which outputs the unfinished jobs had written.
        before = stamps(jobs)
        try:
            if request.scheduler is not None and jobs:
                from .batch import cluster

                results = cluster.run_on_cluster(jobs, request.scheduler, before)
            else:
                results = run_jobs(jobs, request.jobs or os.cpu_count() or 1, before, request.processes)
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


def _check_scheduler(request: Request, address: str) -> None:
    """Refuse what cannot go with --scheduler before anything is read.

    Parameters
    ----------
    request : Request
        The request.
    address : str
        Its scheduler's address.

    Raises
    ------
    Refused
        When -j or --processes is given too, or the address is not one.
    """
    from .batch import cluster

    given = request.given()
    local = [name for name in ("-j", "--processes") if name in given]
    if local:
        raise Refused(
            f"{' and '.join(local)} cannot go with --scheduler: the cluster's workers run the inputs, "
            "as many at once as they have threads"
        )
    cluster.check_address(address)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the velk-srm command line, or its demo.

    Every failure is one line on standard error and an exit status, never a
    traceback.

    Parameters
    ----------
    argv : sequence of str or None
        The arguments after the program's name; None for ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 all written, 1 some input failed, 2 bad command
        line, 3 internal error, 128 + N stopped by signal N.

    Raises
    ------
    SystemExit
        From argparse: for -h and --version (status 0), and a command line
        it refuses (status 2).
    """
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
        return _segment(_request(args), handler, sys.stdout, sys.stderr)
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
