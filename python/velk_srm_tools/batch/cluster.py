"""The command line's batch on a Dask cluster (`velk-srm --scheduler ADDRESS`).

Each input is one task: a worker reads it, segments it and writes its
outputs itself, exactly as a local run does, so the workers must see the
files at the same paths (a shared file system). Only the job, a few paths
and options, travels, and only the outcome comes back. Every path of a job,
the mask's included, is made absolute here, on the caller's side: a
worker's working folder is its own.

A worker that dies takes its task with it; the scheduler runs the task again
on another worker, and gives up on it (`KilledWorker`) once it has taken down
as many workers as the scheduler allows (`distributed.scheduler.allowed-failures`).
That file is then reported as failed and the others complete.
"""

from __future__ import annotations

import dataclasses
import logging
import time
import uuid
from collections.abc import Generator, Sequence
from pathlib import Path
from typing import Any

from .. import files
from . import signals
from .job import Cancelled, Outcome, process
from .plan import Job, Stamp, written_since

# How long a stopped run waits for the files being segmented to stop.
STOP_GRACE = 10.0

# A worker asks the scheduler whether the run is stopping at most this often.
STOP_POLL = 0.25

CONNECT_TIMEOUT = 20


def _as_given(outcome: Outcome, sent: Job, job: Job) -> Outcome:
    """The outcome with the paths named as they were given on the command line."""
    names = dict(zip(sent.outputs(), job.outputs()))
    names[sent.path] = job.path
    if sent.options.mask is not None and job.options.mask is not None:
        names[sent.options.mask] = job.options.mask

    def text(line: str) -> str:
        # Longest first: a target's path may begin with its folder's.
        for absolute, given in sorted(names.items(), key=lambda item: -len(str(item[0]))):
            line = line.replace(str(absolute), str(given))
        return line

    return dataclasses.replace(
        outcome,
        written=[names.get(path, path) for path in outcome.written],
        warnings=[text(w) for w in outcome.warnings],
        error=None if outcome.error is None else text(outcome.error),
    )


def _stop_flag(name: str) -> Any:
    """A check of the run's stop event that asks the scheduler at most every STOP_POLL seconds."""
    from distributed import Event

    event = Event(name)
    last = [0.0, False]

    def stopping() -> bool:
        now = time.monotonic()
        if not last[1] and now - last[0] >= STOP_POLL:
            last[0] = now
            last[1] = bool(event.is_set())
        return bool(last[1])

    return stopping


def run_task(stop_name: str, job: Job) -> Outcome | None:
    """One input on a worker; None when the run stopped before or during it."""
    stopping = _stop_flag(stop_name)
    if stopping():
        return None
    try:
        return process(job, stopping)
    except Cancelled:
        return None


def _connect(address: str) -> Any:
    try:
        import distributed
    except ImportError:
        raise files.FileError(
            "--scheduler needs Dask's distributed: pip install distributed "
            "(or, in a clone of velk-srm: pip install '.[dask]')"
        ) from None
    # The client's own messages (lost connections, retried tasks) would mix
    # with the one-line reports; what matters comes back as outcomes.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    # The client's threads inherit this mask: only the main thread takes the
    # stop signals, so that a report is never cut in half.
    with signals.blocked():
        try:
            return distributed.Client(address, timeout=CONNECT_TIMEOUT, set_as_default=False)
        except Exception as error:
            raise files.FileError(
                f"cannot reach the Dask scheduler at {address}: {files.one_line(error)}"
            ) from None


def run_on_cluster(
    jobs: Sequence[Job], address: str, before: dict[Path, Stamp] | None = None
) -> Generator[tuple[Job, Outcome], None, None]:
    """Outcomes as the cluster finishes the jobs, as the local runners give them."""
    import distributed

    client = _connect(address)
    try:
        stop = distributed.Event(f"velk-srm-stop-{uuid.uuid4().hex}", client=client)
        sent = [job.absolute() for job in jobs]
        # Each job is its own task however alike two jobs are (pure=False).
        futures = {client.submit(run_task, stop.name, job, pure=False): number for number, job in enumerate(sent)}
        try:
            for future in distributed.as_completed(futures, loop=client.loop):
                number = futures[future]
                job = jobs[number]
                try:
                    outcome = future.result()
                except distributed.KilledWorker:
                    job.remove_leftovers()
                    outcome = Outcome(written_since(job, before or {}), [], "worker process died (the scheduler gave up on this file after its workers died)")
                except Exception as error:
                    outcome = Outcome([], [], f"failed on the cluster: {type(error).__name__}: {files.one_line(error)}")
                else:
                    if outcome is None:
                        continue  # cannot happen before the stop event is set
                    outcome = _as_given(outcome, sent[number], job)
                yield job, outcome
        except BaseException:
            with signals.blocked():
                _stop(client, stop, list(futures), jobs)
            raise
    finally:
        client.close()


def _stop(client: Any, stop: Any, futures: list[Any], jobs: Sequence[Job]) -> None:
    """Queued tasks end at once and running ones at their next check; waits
    for them, so that what they wrote can be listed, then cancels the rest."""
    import distributed

    try:
        stop.set()
        distributed.wait(futures, timeout=STOP_GRACE)
    except Exception:
        pass  # a stop must not fail on a lost scheduler
    try:
        client.cancel(futures)
    except Exception:
        pass
    for job in jobs:
        job.remove_leftovers()
