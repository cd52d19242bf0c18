"""What a batch tells: the paths written on standard output, one line per
problem on standard error, a progress bar on a terminal, and the CSV log.

A `Report` is made per run and holds that run's count of failures and what
it has listed; nothing is kept between runs.
"""

from __future__ import annotations

import csv
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from .. import files
from ..files import FileError
from .job import Outcome
from .plan import Job, Plan, Stamp, written_since

PROG = "velk-srm"


def printable(text: object, stream: TextIO) -> str:
    """`text` (a path or a line naming one) as `stream` can print it: bytes of
    a file name that are not UTF-8, and characters the stream's encoding
    lacks, as backslash escapes rather than an error that stops the batch."""
    line = str(text).encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    encoding = getattr(stream, "encoding", None) or "utf-8"
    return line.encode(encoding, "backslashreplace").decode(encoding)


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
            job.path,
            "x".join(map(str, outcome.shape)) if outcome.shape is not None else None,
            outcome.dtype,
            files.describe_q(job.options.q),
            outcome.regions,
            f"{outcome.seconds:.3f}" if outcome.seconds is not None else None,
            "failed" if outcome.error is not None else "done",
            "; ".join(filter(None, [outcome.error, *outcome.warnings])),
        ))

    def other(self, label: str, status: str, message: str) -> None:
        self.row((label, None, None, None, None, None, status, message))

    def close(self) -> None:
        self.stream.close()


class Report:
    """The reports of one run, in the order things happen: what planning
    refused, each job's outcome as it comes, and the end."""

    def __init__(self, out: TextIO, err: TextIO, log: RunLog | None) -> None:
        self.out = out
        self.err = err
        self.log = log
        self.jobs: list[Job] = []
        self.failed = 0
        self.refused = 0
        self.reported: set[Job] = set()
        self.shown: set[Path] = set()
        self.progress = Progress(0, err)
        self.several = False

    def _line(self, text: str) -> None:
        print(printable(text, self.err), file=self.err, flush=True)

    def show(self, path: Path) -> None:
        if path not in self.shown:  # a path is listed once, also when a signal comes mid-report
            self.out.write(printable(path, self.out) + "\n")
            self.out.flush()
            self.shown.add(path)

    def named(self, job: Job) -> str:
        return f"{job.path} (Q={files.describe_q(job.options.q)})" if self.several else str(job.path)

    def planned(self, plan: Plan, broken: dict[Path, str]) -> list[Job]:
        """Tell what planning left out or refused, and which output folders
        could not be made; the jobs that will run."""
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
        self.jobs = jobs
        self.several = len({job.options.q for job in jobs}) > 1
        self.progress = Progress(len(jobs), self.err)
        return jobs

    def outcome(self, job: Job, outcome: Outcome) -> None:
        self.progress.clear()
        for path in outcome.written:
            self.show(path)
        for warning in outcome.warnings:
            self._line(f"{PROG}: {self.named(job)}: warning: {warning}")
        if outcome.error is not None:
            self.failed += 1
            self._line(f"{PROG}: {self.named(job)}: {outcome.error}")
        if self.log is not None:
            self.log.job(job, outcome)
        self.reported.add(job)
        self.progress.step(printable(job.path.name, self.err))

    def stopped(self, before: dict[Path, Stamp]) -> None:
        """The run was stopped: list what the unfinished jobs had written."""
        self.progress.clear()
        for job in self.jobs:
            if job not in self.reported:
                for path in written_since(job, before):
                    self.show(path)
                if self.log is not None:
                    self.log.other(self.named(job), "stopped", "the run was stopped first")
        self._line(f"{PROG}: {len(self.reported)} of {len(self.jobs)} inputs done")

    def finish(self) -> int:
        """The last line, and the exit status: 0 all written, 1 some failed."""
        self.progress.close()
        total = len(self.jobs) + self.refused
        if self.failed and total > 1:
            self._line(f"{PROG}: {self.failed} of {total} inputs failed")
        return 1 if self.failed else 0
