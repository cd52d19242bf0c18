"""The velk-srm command line: segment image files, or run the demo.

Every failure is one line on standard error and a non-zero exit status; in a
batch a bad file is reported and the others still run. Results are written
through a temporary file renamed into place, so no half-written file is left.
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import sys
from collections.abc import Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from . import DEFAULT_Q, PIXEL_TYPES, __version__, segment
from . import files
from .files import FileError

PROG = "velk-srm"

USAGE = f"""{PROG} [-h] [-Q Q] [-o OUTPUT] [--preview] [-j N] [--grey]
                [--cast TYPE] [--force] INPUT [INPUT ...]
       {PROG} demo [-h] [-o FOLDER] [-Q Q [Q ...]]"""

DESCRIPTION = """\
Segment greyscale images and volumes by Statistical Region Merging: every
pixel of the result holds the mean of its region. Reads 2-D images (PNG, TIFF,
.npy) and 3-D volumes (multi-page TIFF, .npy) of uint8, uint16 or uint32
pixels, and writes each result in its input's format and pixel type, with Q
recorded in the file (PNG text, TIFF description; .npy has no room for it)."""

EPILOG = f"""\
output names:
  one input file       beside it as NAME_srm.EXT, or the path given by -o
  a folder             into the sibling folder FOLDER_srm, or into -o
  several inputs       each beside its input, or all into the folder -o

exit status: 0 all written, 1 some input failed, 2 bad command line.

'{PROG} demo' segments a sample photograph at a few Q values and writes the
results and a figure ('{PROG} demo -h'). A file named 'demo' is given as ./demo."""

# Smaller images are enlarged in the preview, so that one can see them.
PREVIEW_MIN_SIDE = 256

CAST_TYPES = {"uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32}

KIND_NAMES = {"f": "floating-point", "i": "signed integer", "b": "boolean", "c": "complex", "u": "unsigned integer"}


def q_value(text: str) -> float:
    """argparse type for Q: a positive finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"Q must be a number, got {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"Q must be a positive number, got {text}")
    return value


def jobs_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"N must be a whole number, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"N must be 0 or more, got {value}")
    return value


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
        help="image or volume files (.png, .tif, .tiff, .npy), or folders: every such file in a folder",
    )
    parser.add_argument(
        "-Q", type=q_value, default=DEFAULT_Q,
        help="how readily regions merge: the larger Q, the more and smaller the regions (default: %(default)g)",
    )
    parser.add_argument(
        "-o", "--output", metavar="OUTPUT",
        help="output file for one input; output folder for several inputs, a folder, or a path "
        "ending in / (the folder is created if missing)",
    )
    parser.add_argument(
        "--preview", action="store_true",
        help="also write OUTPUTNAME_preview.png: input beside result (the middle plane of a volume)",
    )
    parser.add_argument(
        "-j", "--jobs", type=jobs_value, default=1, metavar="N",
        help="segment N files at a time in worker processes; 0 means one per CPU (default: 1)",
    )
    parser.add_argument(
        "--grey", "--gray", action="store_true",
        help="convert RGB/RGBA (and palette) images to greyscale by luminance (ITU-R 601) first; alpha is dropped",
    )
    parser.add_argument(
        "--cast", choices=sorted(CAST_TYPES), metavar="TYPE",
        help="rescale inputs whose pixel type velk-srm does not take (float, signed, bool, uint64) "
        "from their min..max onto the full range of TYPE: uint8, uint16 or uint32; uint8, uint16 "
        "and uint32 inputs are left as they are",
    )
    parser.add_argument(
        "--force", action="store_true",
        help="allow a result to replace its own input file",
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


class PlanError(Exception):
    pass


def _identity(path: Path) -> tuple[Any, ...]:
    """Same identity for two names of one file (symbolic or hard links)."""
    try:
        stat = path.stat()
        return ("inode", stat.st_dev, stat.st_ino)
    except OSError:
        return ("path", str(path.resolve()))


def plan(args: argparse.Namespace) -> tuple[list[Job], list[tuple[str, str]]]:
    """The jobs to run, and the inputs refused before reading any pixel."""
    failures: list[tuple[str, str]] = []
    sources: list[tuple[Path, Path | None]] = []  # (file, the folder given for it)
    for raw in args.inputs:
        path = Path(raw)
        if path.is_dir():
            found = sorted(
                p for p in path.iterdir()
                if p.is_file() and not p.name.startswith(".") and files.format_of(p)
            )
            if not found:
                failures.append((raw, "folder holds no .png, .tif, .tiff or .npy file"))
            sources.extend((p, path) for p in found)
        else:
            sources.append((path, None))

    output = args.output
    many = len(sources) > 1 or len(args.inputs) > 1 or any(folder for _, folder in sources)
    to_folder = output is not None and (
        many or Path(output).is_dir() or output.endswith(("/", os.sep))
    )
    if to_folder and sources:
        try:
            Path(output).mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise PlanError(f"{output}: cannot create the output folder: {error.strerror or error}") from None

    inputs = {_identity(path): path for path, _ in sources}
    taken: dict[tuple[Any, ...], Path] = {}
    jobs: list[Job] = []
    new_folders: set[Path] = set()  # FOLDER_srm beside each folder given without -o
    for source, folder in sources:
        fmt = files.format_of(source)
        if fmt is None:
            failures.append((str(source), f"unsupported file type {source.suffix or '(none)'!r}; "
                             "takes .png, .tif, .tiff or .npy"))
            continue
        if output is not None and to_folder:
            target = Path(output) / source.name
        elif output is not None:
            target = Path(output)
            if files.format_of(target) != fmt:
                failures.append((str(source), f"output {target} must have the input's format "
                                 f"({'.tif or .tiff' if fmt == 'tiff' else '.' + fmt})"))
                continue
        elif folder is not None:
            home = folder.resolve()
            target = home.parent / f"{home.name}_srm" / source.name
            new_folders.add(target.parent)
        else:
            target = source.with_name(f"{source.stem}_srm{source.suffix}")
        preview = target.with_name(f"{target.stem}_preview.png") if args.preview else None

        problem = None
        for written in (target, preview):
            if written is None:
                continue
            key = _identity(written)
            if key in inputs:
                own = key == _identity(source) and written is target
                if not own:
                    problem = f"output {written} would overwrite the input {inputs[key]}"
                elif not args.force:
                    problem = f"output {written} would overwrite this input; add --force to replace it"
            elif key in taken:
                problem = f"output {written} is also the output of {taken[key]}; use distinct names or -o folders"
            if problem:
                break
        if problem:
            failures.append((str(source), problem))
            continue
        taken[_identity(target)] = source
        if preview is not None:
            taken[_identity(preview)] = source
        jobs.append(Job(source, target, preview, args.Q, args.grey, args.cast))
    for folder in sorted(new_folders):
        try:
            folder.mkdir(exist_ok=True)
        except OSError:
            pass  # each of its jobs reports that it cannot write there
    return jobs, failures


# ---- one file -------------------------------------------------------------------


def _dtype_words(dtype: np.dtype[Any]) -> str:
    return f"{KIND_NAMES.get(dtype.kind, 'unsupported')} pixels ({dtype})"


def process(job: Job) -> tuple[list[Path], str | None]:
    """Segment one file; returns the files written and the error message, if any.

    Runs in worker processes too, so it raises nothing: every failure becomes
    the one-line message.
    """
    written: list[Path] = []
    try:
        image = files.read(job.source)
        pixels = image.pixels
        if image.colour is not None:
            if not job.grey:
                raise FileError(
                    f"is a colour image ({image.colour}); velk-srm segments greyscale: "
                    "add --grey to convert it by luminance"
                )
            pixels = files.to_grey(image)
        if pixels.ndim not in (2, 3):
            raise FileError(
                f"is {pixels.ndim}-D (shape {pixels.shape}); "
                "velk-srm takes a 2-D image or a 3-D volume"
            )
        if pixels.dtype not in PIXEL_TYPES:
            if job.cast is None:
                raise FileError(
                    f"has {_dtype_words(pixels.dtype)}; velk-srm takes uint8, uint16 or uint32: "
                    "add --cast uint8|uint16|uint32 to rescale its values onto one of them"
                )
            pixels = files.rescale(pixels, np.dtype(CAST_TYPES[job.cast]))
        files.check_writable(pixels.dtype, pixels.ndim, image.format)
        result = segment(pixels, job.q)
        files.write(job.target, result, image, job.q)
        written.append(job.target)
        if job.preview is not None:
            write_preview(job.preview, pixels, result, job.q)
            written.append(job.preview)
        return written, None
    except FileError as error:
        return written, str(error)
    except MemoryError:
        return written, "not enough memory to segment it"
    except Exception as error:  # a fault of ours, still told in one line
        return written, f"failed: {type(error).__name__}: {files.one_line(error)}"


def write_preview(target: Path, pixels: np.ndarray, result: np.ndarray, q: float) -> None:
    from . import figure

    files.require("PIL", "Pillow")
    shown, where = figure.middle_plane(pixels)
    segmented, _ = figure.middle_plane(result)
    picture = figure.compose(
        [(shown, f"input{where}"), (segmented, f"Q = {files.describe_q(q)}")], min_side=PREVIEW_MIN_SIDE
    )
    files.write_atomically(target, lambda path: picture.save(path, format="PNG"))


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

    def redraw(self) -> None:
        if self.enabled and self.done:
            self._draw()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()


def run_jobs(jobs: Sequence[Job], workers: int) -> Iterator[tuple[Job, list[Path], str | None]]:
    if workers <= 1 or len(jobs) <= 1:
        for job in jobs:
            yield (job, *process(job))
        return
    # The extension holds the interpreter lock while it segments: processes, not threads.
    context = multiprocessing.get_context("forkserver")
    pool = ProcessPoolExecutor(max_workers=min(workers, len(jobs)), mp_context=context)
    try:
        futures = {pool.submit(process, job): job for job in jobs}
        for future in as_completed(futures):
            job = futures[future]
            try:
                written, message = future.result()
            except Exception as error:  # the worker died (killed, out of memory)
                written, message = [], f"worker process failed: {type(error).__name__}: {error}"
            yield job, written, message
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown()


def run_segment(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    try:
        jobs, failures = plan(args)
    except PlanError as error:
        print(f"{PROG}: {error}", file=err)
        return 1
    for label, reason in failures:
        print(f"{PROG}: {label}: {reason}", file=err)
    workers = args.jobs or os.cpu_count() or 1
    progress = Progress(len(jobs), err)
    failed = len(failures)
    for job, written, message in run_jobs(jobs, workers):
        progress.clear()
        for path in written:
            print(path, file=out, flush=True)
        if message is not None:
            failed += 1
            print(f"{PROG}: {job.source}: {message}", file=err, flush=True)
        progress.step(job.source.name)
    progress.close()
    total = len(jobs) + len(failures)
    if failed and total > 1:
        print(f"{PROG}: {failed} of {total} inputs failed", file=err)
    return 1 if failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        if arguments and arguments[0] == "demo":
            from . import demo

            return demo.main(arguments[1:])
        args = build_parser().parse_args(arguments)
        return run_segment(args, sys.stdout, sys.stderr)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except FileError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except Exception as error:  # never a traceback for the user
        print(f"{PROG}: internal error: {type(error).__name__}: {files.one_line(error)}", file=sys.stderr)
        return 3
