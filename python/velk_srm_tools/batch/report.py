"""What a batch tells: the paths written on standard output; on standard
error one line per problem, one per input done with its number of regions
and the bits it was measured against, a summary of a batch of several, and
a progress bar on a terminal; and the CSV log.

A `Report` is made per run and holds that run's count of failures and what
it has listed; nothing is kept between runs.
"""

from __future__ import annotations

import contextlib
import csv
import re
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from .. import io
from ..io import FileError
from .job import Outcome
from .plan import Job, Plan, Stamp, written_since

PROG = "velk-srm"


# Characters that would break a line or move the cursor: C0 and C1 controls
# (a newline, a carriage return, escape sequences) and Unicode's line and
# paragraph separators.
CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def escaped(text: object) -> str:
    """Text on one line, with escapes for what would break the line.

    Parameters
    ----------
    text : object
        A path or a line naming one; str() of anything else.

    Returns
    -------
    str
        The text with the bytes of a file name that are not UTF-8 and the
        control characters as backslash escapes (a newline as \\n).
    """
    line = str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return CONTROLS.sub(lambda found: found.group().encode("unicode_escape").decode("ascii"), line)


def printable(text: object, stream: TextIO) -> str:
    """Text as a stream can print it, on one line.

    Parameters
    ----------
    text : object
        A path or a line naming one.
    stream : TextIO
        Where it is printed.

    Returns
    -------
    str
        One line (see `escaped`), with the characters the stream's encoding
        lacks as backslash escapes rather than an error that stops the
        batch.
    """
    line = escaped(text)
    encoding = getattr(stream, "encoding", None) or "utf-8"
    return line.encode(encoding, "backslashreplace").decode(encoding)


# What a spreadsheet takes for the start of a formula in a cell it imports.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def cell(value: object) -> object:
    """A value of the log as a CSV cell.

    Parameters
    ----------
    value : object
        A number, None, or anything shown as text.

    Returns
    -------
    object
        Numbers as they are, "" for None, and text on one line; text that a
        spreadsheet would evaluate (a file named =HYPERLINK(...).png) goes
        behind a single quote, so that it stays text.
    """
    if value is None:
        return ""
    if isinstance(value, (int, float)):
        return value
    text = escaped(value)
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def bits_range(bits: tuple[int, int] | None) -> str | None:
    """The bits a job (or a run) used, as messages and the log say them:
    "13", or "12..16" over the images of a stack; None when not known.

    Parameters
    ----------
    bits : tuple of (int, int) or None
        The fewest and the most bits used.

    Returns
    -------
    str or None
    """
    if bits is None:
        return None
    low, high = bits
    return str(low) if low == high else f"{low}..{high}"


def counted(regions: int, bits: tuple[int, int] | None) -> str:
    """"199 regions, 13 bits": what a line says of what was found."""
    text = f"{regions} region{'' if regions == 1 else 's'}"
    return text if bits is None else f"{text}, {bits_range(bits)} bits"


class Progress:
    """A one-line progress bar on standard error, drawn only on a terminal.

    It shows the inputs done, and the fraction of those in progress, so
    that a long single file moves the bar too. Fractions come from the
    threads that segment (`fraction`), the steps from the thread that
    reports.

    Parameters
    ----------
    total : int
        The number of jobs.
    stream : TextIO
        Standard error.

    Attributes
    ----------
    total : int
        The number of jobs.
    done : int
        The number of jobs reported.
    enabled : bool
        Whether the bar is drawn: jobs to run, on a terminal.
    lock : threading.RLock
        Held by the report around its lines, so that no bar is drawn amid
        them.
    """

    WIDTH = 30

    def __init__(self, total: int, stream: TextIO) -> None:
        self.total = total
        self.done = 0
        self.stream = stream
        self.enabled = total > 0 and stream.isatty()
        self.running: dict[Job, float] = {}  # the fraction of each job in progress
        self.shown = (-1, -1)  # what the bar shows: (inputs done, percent)
        # Held by the report around its lines, so that no bar is drawn amid them.
        self.lock = threading.RLock()

    def _draw(self, name: str, percent: int | None = None) -> None:
        filled = self.WIDTH * (self.done + sum(self.running.values())) / self.total
        bar = "#" * int(filled) + "-" * (self.WIDTH - int(filled))
        part = "" if percent is None else f" {percent}%"
        self.stream.write(f"\r\033[K[{bar}] {self.done}/{self.total} {name}{part}"[:200])
        self.stream.flush()

    def fraction(self, job: Job, fraction: float) -> None:
        """Tell how far the segmentation of a job is; the bar is redrawn when its percent changes.

        Parameters
        ----------
        job : Job
            A job in progress.
        fraction : float
            0..1.
        """
        if not self.enabled:
            return
        with self.lock:
            self.running[job] = min(max(fraction, 0.0), 1.0)
            percent = int(100 * (self.done + sum(self.running.values())) / self.total)
            if (self.done, percent) != self.shown:
                self.shown = (self.done, percent)
                self._draw(printable(job.path.name, self.stream), int(100 * self.running[job]))

    def step(self, job: Job) -> None:
        """Count a job as done, and redraw.

        Parameters
        ----------
        job : Job
            The job reported.
        """
        with self.lock:
            self.done += 1
            self.running.pop(job, None)
            if self.enabled:
                self.shown = (self.done, -1)
                self._draw(printable(job.path.name, self.stream))

    def clear(self) -> None:
        """Erase the bar, so that a report's line takes its place."""
        if self.enabled:
            with self.lock:
                self.stream.write("\r\033[K")
                self.stream.flush()
                self.shown = (-1, -1)

    def close(self) -> None:
        """End the bar's line, leaving it shown."""
        if self.enabled:
            with self.lock:
                self.stream.write("\n")
                self.stream.flush()


class RunLog:
    """The CSV log of a run: a row per input and Q as each is reported.

    A run that is stopped still leaves the rows of what it did.

    Parameters
    ----------
    path : Path
        The log file, written anew with its header; its folder is made as
        the outputs' are.

    Attributes
    ----------
    path : Path
        The log file.
    COLUMNS : tuple of str
        The header: the columns of every row.

    Raises
    ------
    FileError
        When the log cannot be written.
    """

    COLUMNS = ("file", "shape", "dtype", "Q", "regions", "bits", "seconds", "status", "message")

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            # Its folder is made as the outputs' are.
            path.parent.mkdir(parents=True, exist_ok=True)
            self.stream = open(path, "w", newline="", encoding="utf-8")
        except OSError as error:
            raise self._failed(error) from None
        self.writer = csv.writer(self.stream)
        try:
            self.row(self.COLUMNS)
        except FileError:
            with contextlib.suppress(OSError):
                self.stream.close()  # what it holds cannot be written either
            raise

    def _failed(self, error: OSError) -> FileError:
        return FileError(f"cannot write the log {self.path}: {error.strerror or error}")

    def row(self, values: Sequence[object]) -> None:
        """Write a row, and flush it.

        Parameters
        ----------
        values : sequence of object
            One value per column of `COLUMNS`, each made a `cell`.

        Raises
        ------
        FileError
            When it cannot be written (a full disk).
        """
        try:
            self.writer.writerow([cell(value) for value in values])
            self.stream.flush()
        except OSError as error:  # a full disk: one line, not a traceback
            raise self._failed(error) from None

    def job(self, job: Job, outcome: Outcome) -> None:
        """Write the row of a job that was reported.

        Parameters
        ----------
        job : Job
            The job.
        outcome : Outcome
            What became of it.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        self.row((
            job.path,
            "x".join(map(str, outcome.shape)) if outcome.shape is not None else None,
            outcome.dtype,
            io.describe_q(job.options.q),
            outcome.regions,
            bits_range(outcome.bits),
            f"{outcome.seconds:.3f}" if outcome.seconds is not None else None,
            "failed" if outcome.error is not None else "done",
            "; ".join(filter(None, [outcome.error, *outcome.warnings])),
        ))

    def other(self, label: str, status: str, message: str) -> None:
        """Write the row of an input that did not run: refused, skipped or stopped.

        Parameters
        ----------
        label : str
            The input, as it was named or found.
        status : str
            "failed", "skipped" or "stopped".
        message : str
            Why.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        self.row((label, None, None, None, None, None, None, status, message))

    def summary(self, regions: int, bits: tuple[int, int] | None, message: str) -> None:
        """Write the last row: status "summary".

        Parameters
        ----------
        regions : int
            The regions of every input done.
        bits : tuple of (int, int) or None
            The range of the bits they used.
        message : str
            What the summary line says of the inputs.

        Raises
        ------
        FileError
            When it cannot be written.
        """
        self.row((None, None, None, None, regions, bits_range(bits), None, "summary", message))

    def close(self) -> None:
        """Close the log.

        Raises
        ------
        FileError
            When what it holds cannot be written.
        """
        try:
            self.stream.close()
        except OSError as error:
            raise self._failed(error) from None


class Report:
    """The reports of one run, in the order things happen.

    What planning refused, each job's outcome as it comes, and the end.

    Parameters
    ----------
    out : TextIO
        Where the paths written go: standard output.
    err : TextIO
        Where the problems and the progress bar go: standard error.
    log : RunLog or None
        The run's CSV log, if asked for.

    Attributes
    ----------
    progress : Progress
        The run's progress bar.
    failed : int
        The inputs that failed so far, those refused in planning included.
    """

    def __init__(self, out: TextIO, err: TextIO, log: RunLog | None) -> None:
        self.out = out
        self.err = err
        self.log = log
        self.jobs: list[Job] = []
        self.failed = 0
        self.refused = 0
        self.skipped = 0
        self.done = 0
        self.regions = 0
        self.bits: tuple[int, int] | None = None  # the fewest and the most of the inputs done
        self.reported: set[Job] = set()
        self.shown: set[Path] = set()
        self.progress = Progress(0, err)
        self.several = False

    def _line(self, text: str) -> None:
        print(printable(text, self.err), file=self.err, flush=True)

    def show(self, path: Path) -> None:
        """List a path written on standard output, once.

        Parameters
        ----------
        path : Path
            An output written; a path already listed is not listed again,
            also when a signal comes mid-report.
        """
        if path not in self.shown:  # a path is listed once, also when a signal comes mid-report
            self.out.write(printable(path, self.out) + "\n")
            self.out.flush()
            self.shown.add(path)

    def named(self, job: Job) -> str:
        """A job as its lines name it.

        Parameters
        ----------
        job : Job
            The job.

        Returns
        -------
        str
            Its input, with its Q when the run has several.
        """
        return f"{job.path} (Q={io.describe_q(job.options.q)})" if self.several else str(job.path)

    def planned(self, plan: Plan, broken: dict[Path, str]) -> list[Job]:
        """Tell what planning left out or refused, and which output folders could not be made.

        Parameters
        ----------
        plan : Plan
            The run's plan.
        broken : dict of Path to str
            The output folders that could not be made, with why
            (`make_folders`).

        Returns
        -------
        list of Job
            The jobs that will run: those whose output folders exist.
        """
        if plan.ours:
            # Earlier results in a folder or a glob: one line, not one per file.
            count = len(plan.ours)
            what = f"{plan.ours[0]}" if count == 1 else f"{count} inputs such as {plan.ours[0]}"
            self._line(f"{PROG}: warning: skipped {what}: results of velk-srm (their Software tag says so) "
                       "are not segmented again")
            if self.log is not None:
                for path in plan.ours:
                    self.log.other(str(path), "skipped", "a result of velk-srm (its Software tag says so)")
        for label, reason in plan.skipped:
            self._line(f"{PROG}: {label}: warning: {reason}")
            if self.log is not None:
                self.log.other(label, "skipped", reason)
        for label, reason in plan.failures:
            self._line(f"{PROG}: {label}: {reason}")
            if self.log is not None:
                self.log.other(label, "failed", reason)
        for folder, reason in broken.items():
            self._line(f"{PROG}: {folder}: cannot create the output folder: {reason}")
        jobs: list[Job] = []
        for job in plan.jobs:
            missing = next((path.parent for path in job.outputs() if path.parent in broken), None)
            if missing is None:
                jobs.append(job)
            elif self.log is not None:
                self.log.other(str(job.path), "failed", f"cannot create the output folder {missing}")
        self.refused = len(plan.failures) + len(plan.jobs) - len(jobs)
        self.failed = self.refused
        self.skipped = len(plan.ours) + len(plan.skipped)
        self.jobs = jobs
        self.several = len({job.options.q for job in jobs}) > 1
        self.progress = Progress(len(jobs), self.err)
        return jobs

    def fraction(self, job: Job, fraction: float) -> None:
        """Tell how far the segmentation of a job is; called from the thread that runs it.

        Parameters
        ----------
        job : Job
            A job in progress.
        fraction : float
            0..1.
        """
        self.progress.fraction(job, fraction)

    def outcome(self, job: Job, outcome: Outcome) -> None:
        """Report what became of a job: the paths written, its warnings, its failure, its log row.

        Parameters
        ----------
        job : Job
            The job.
        outcome : Outcome
            What became of it.
        """
        with self.progress.lock:
            self.progress.clear()
            for path in outcome.written:
                self.show(path)
            for warning in outcome.warnings:
                self._line(f"{PROG}: {self.named(job)}: warning: {warning}")
            if outcome.error is not None:
                self.failed += 1
                self._line(f"{PROG}: {self.named(job)}: {outcome.error}")
            else:
                self.done += 1
            if outcome.error is None and outcome.regions is not None:
                # So that a file that became one region, or thousands, shows in the run's lines.
                self.regions += outcome.regions
                if outcome.bits is not None:
                    low, high = outcome.bits if self.bits is None else self.bits
                    self.bits = (min(low, outcome.bits[0]), max(high, outcome.bits[1]))
                spacing = "" if outcome.spacing is None else f", {outcome.spacing}"
                self._line(f"{PROG}: {self.named(job)}: {counted(outcome.regions, outcome.bits)}{spacing}")
            if self.log is not None:
                self.log.job(job, outcome)
            self.reported.add(job)
            self.progress.step(job)

    def stopped(self, before: dict[Path, Stamp]) -> None:
        """Report a run that was stopped: what the unfinished jobs had written, and how many were done.

        Parameters
        ----------
        before : dict of Path to stamp
            The outputs' stamps from before the run (`stamps`).
        """
        with self.progress.lock:
            self.progress.clear()
            for job in self.jobs:
                if job not in self.reported:
                    for path in written_since(job, before):
                        self.show(path)
                    if self.log is not None:
                        self.log.other(self.named(job), "stopped", "the run was stopped first")
            self._line(f"{PROG}: {len(self.reported)} of {len(self.jobs)} inputs done")

    def finish(self) -> int:
        """Write the summary of a batch of several inputs and the log's last row; tell the exit status.

        Returns
        -------
        int
            0 all written, 1 some failed.
        """
        self.progress.close()
        counts = f"{self.done} done, {self.failed} failed, {self.skipped} skipped"
        if self.done + self.failed + self.skipped > 1:
            found = f"; {counted(self.regions, self.bits)}" if self.done else ""
            self._line(f"{PROG}: {counts}{found}")
        if self.log is not None:
            self.log.summary(self.regions, self.bits, counts)
        return 1 if self.failed else 0
