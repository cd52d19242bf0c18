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

A task may outlive the run's interest in it: the worker the scheduler gave
up on may still be running, and a worker cut off with its scheduler goes on
with the file it holds. So a worker puts each output in place only after
asking the scheduler, at that moment, whether the run still wants it: not
once the run has stopped or ended, nor once its file was reported failed,
and not when the scheduler cannot be asked. When the run ends, however it
ends, the temporary files of every job's outputs (those of workers that
died) are removed.
"""

from __future__ import annotations

import asyncio
import dataclasses
import logging
import threading
import time
import uuid
from collections.abc import Callable, Generator, Sequence
from pathlib import Path
from typing import Any

from .. import io
from . import signals
from .job import Cancelled, Outcome, process
from .plan import Job, Refused, Stamp, written_since
from .runners import remove_leftovers

# How long a stopped run waits for the files being segmented to stop.
STOP_GRACE = 10.0

# A worker asks the scheduler whether the run is stopping at most this often.
STOP_POLL = 0.25

CONNECT_TIMEOUT = 20

# How long a question to the scheduler about a job may take before the
# answer counts as "no": a worker does not put an output in place, and the
# caller takes the scheduler for lost.
ASK_TIMEOUT = 10.0

INSTALL_HINT = "pip install distributed (or, in a clone of velk-srm: pip install '.[dask]')"

LOST = "lost the connection to the Dask scheduler"


def check_address(address: str) -> None:
    """Refuse, before anything is read, an address that names no scheduler.

    Parameters
    ----------
    address : str
        --scheduler's address: tcp://host:8786.

    Raises
    ------
    Refused
        For an address that names no scheduler.
    FileError
        When Dask's distributed is not installed.
    """
    if not address.strip():
        raise Refused("--scheduler needs the address of a Dask scheduler, such as tcp://host:8786")
    _distributed()
    from distributed.comm import registry
    from distributed.comm.addressing import parse_address

    try:
        scheme, location = parse_address(address, strict=False)
        backend = registry.get_backend(scheme)
        backend.get_address_host_port(location)
    except ValueError as error:
        raise Refused(
            f"--scheduler {address} is not the address of a Dask scheduler ({io.one_line(error)}); "
            "give one such as tcp://host:8786"
        ) from None
    except NotImplementedError:
        pass  # a scheme without host and port (inproc, ucx): the connection tells


def _distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise io.FileError(f"--scheduler needs Dask's distributed, which is not installed: {INSTALL_HINT}") from None
    return distributed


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


# ---- on a worker ------------------------------------------------------------------

# The run's events on the scheduler: "stop" ends the segmentations (Ctrl-C);
# once "closed" is set, or a job's "failed", no output goes in place.


def _event_name(run: str, what: str, number: int | None = None) -> str:
    return f"{run}-{what}" if number is None else f"{run}-{what}-{number}"


def _asked(question: Callable[[], object], seconds: float = ASK_TIMEOUT) -> bool | None:
    """question() in a thread of its own, so that a lost scheduler cannot
    hold the caller: its answer, or None when it failed or took longer."""
    answers: list[bool] = []

    def ask() -> None:
        try:
            answers.append(bool(question()))
        except Exception:
            pass  # told as no answer

    asking = threading.Thread(target=ask, name="velk-srm-ask", daemon=True)
    asking.start()
    asking.join(seconds)
    return answers[0] if answers else None


def _stop_flag(event: Any) -> Callable[[], bool]:
    """A check of the run's stop event that asks the scheduler at most every
    STOP_POLL seconds; a scheduler that does not answer fails the job."""
    last = [0.0, False]

    def stopping() -> bool:
        now = time.monotonic()
        if not last[1] and now - last[0] >= STOP_POLL:
            last[0] = now
            answer = _asked(event.is_set)
            if answer is None:
                raise io.FileError(LOST)
            last[1] = answer
        return bool(last[1])

    return stopping


def run_task(run: str, number: int, job: Job) -> Outcome | None:
    """Run one input on a worker.

    Each output goes in place only when the scheduler says, at that moment,
    that the run still wants it.

    Parameters
    ----------
    run : str
        The name of the run's events on the scheduler.
    number : int
        The job's number in the run.
    job : Job
        The job, its paths absolute.

    Returns
    -------
    Outcome or None
        What became of the job; None when the run stopped before or during
        it.
    """
    from distributed import Event, get_client

    client = get_client()
    stop, closed, failed = (
        Event(_event_name(run, "stop"), client=client),
        Event(_event_name(run, "closed"), client=client),
        Event(_event_name(run, "failed", number), client=client),
    )
    stopping = _stop_flag(stop)

    def still_wanted() -> None:
        # Asked afresh before each output goes in place: a worker the run
        # has given up on, or that lost its scheduler, writes nothing more.
        unwanted = _asked(lambda: closed.is_set() or failed.is_set())
        if unwanted is None:
            raise io.FileError(f"{LOST}: its outputs were not all written")
        if unwanted:
            raise Cancelled

    try:
        if stopping():
            return None
        with io.commit_check(still_wanted):
            return process(job, stopping)
    except Cancelled:
        return None
    except io.FileError as error:
        return Outcome([], [], str(error))  # lost before it began


# ---- on the caller's side ----------------------------------------------------------


def _quiet() -> None:
    """The client's own messages (lost connections, retried tasks) would mix
    with the one-line reports; what matters comes back as outcomes. Dask
    gives several of its loggers a level and a handler of their own."""
    for name in list(logging.root.manager.loggerDict):
        if name.split(".")[0] in ("distributed", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL)


def _connect(address: str) -> Any:
    distributed = _distributed()
    from distributed.comm.core import connect

    _quiet()

    async def reach() -> None:
        comm = await connect(
            address, timeout=CONNECT_TIMEOUT, **distributed.Security().get_connection_args("client")
        )
        await comm.close()

    # The client's threads inherit this mask: only the main thread takes the
    # stop signals, so that a report is never cut in half.
    with signals.blocked():
        try:
            # Reached first without a client: a client that fails to start
            # hangs in its own clean-up and prints a traceback when collected.
            asyncio.run(asyncio.wait_for(reach(), CONNECT_TIMEOUT + 5))
            return distributed.Client(address, timeout=CONNECT_TIMEOUT, set_as_default=False)
        except Exception as error:
            reason = io.one_line(error) or f"no answer in {CONNECT_TIMEOUT} s"
            raise io.FileError(f"cannot reach the Dask scheduler at {address}: {reason}") from None


def _lost(error: BaseException) -> bool:
    """Whether a task's error says the client lost its scheduler."""
    return getattr(error, "reason", None) == "scheduler-connection-lost"


def _failure(error: BaseException) -> str:
    """What a task that gave no outcome is reported with."""
    import distributed

    if isinstance(error, distributed.KilledWorker):
        return "worker process died (the scheduler gave up on this file after its workers died)"
    if _lost(error):
        return f"failed on the cluster: {LOST}"
    return f"failed on the cluster: {type(error).__name__}: {io.one_line(error)}"


class _Run:
    """A run's events on the scheduler, set from here. Once the scheduler
    does not answer, it is not asked again."""

    def __init__(self, client: Any) -> None:
        self.name = f"velk-srm-{uuid.uuid4().hex}"
        self.client = client
        self.reachable = True
        self.closed = False

    def _set(self, what: str, number: int | None = None) -> None:
        import distributed

        if self.reachable:
            event = distributed.Event(_event_name(self.name, what, number), client=self.client)
            self.reachable = _asked(lambda: event.set() or True) is not None

    def stop(self) -> None:
        """The segmentations end at their next check; a job already writing finishes."""
        self._set("stop")

    def fence(self, number: int) -> None:
        """Job `number` is reported failed: none of its outputs go in place after."""
        self._set("failed", number)

    def close(self) -> None:
        """No output of the run goes in place after this."""
        if not self.closed:
            self._set("closed")
            self.closed = True


def run_on_cluster(
    jobs: Sequence[Job], address: str, before: dict[Path, Stamp] | None = None
) -> Generator[tuple[Job, Outcome], None, None]:
    """Run the jobs on a Dask cluster: outcomes as it finishes them, as the local runners give them.

    Parameters
    ----------
    jobs : sequence of Job
        The jobs, their paths as given on the command line.
    address : str
        The scheduler's address.
    before : dict of Path to stamp or None
        The outputs' stamps from before the run, to tell what a task that
        failed had written.

    Yields
    ------
    tuple of (Job, Outcome)
        Each job and its outcome, paths named as given.

    Raises
    ------
    FileError
        When the scheduler cannot be reached, or distributed is not
        installed.
    """
    import distributed

    client = _connect(address)
    try:
        run = _Run(client)
        sent = [job.absolute() for job in jobs]
        futures: dict[Any, int] = {}
        try:
            for number, job in enumerate(sent):
                # Each job is its own task however alike two jobs are (pure=False).
                futures[client.submit(run_task, run.name, number, job, pure=False)] = number
            for future in distributed.as_completed(futures, loop=client.loop):
                number = futures[future]
                job = jobs[number]
                try:
                    outcome = future.result()
                except Exception as error:
                    # Its task may still run (a worker the scheduler gave up
                    # on, or cut off with it): fenced before it is reported.
                    # With the scheduler gone there is nothing to set, and
                    # a worker cut off finds nobody to let it write.
                    run.reachable = run.reachable and not _lost(error)
                    run.fence(number)
                    outcome = Outcome(written_since(job, before or {}), [], _failure(error))
                else:
                    if outcome is None:
                        continue  # cannot happen before the stop event is set
                    outcome = _as_given(outcome, sent[number], job)
                yield job, outcome
        except BaseException:
            with signals.blocked():
                _stop(run, list(futures))
            raise
        finally:
            with signals.blocked():
                # Whatever still runs of this run writes nothing more, and
                # what killed workers left goes.
                run.close()
                remove_leftovers(jobs)
    finally:
        client.close()


def _stop(run: _Run, futures: list[Any]) -> None:
    """Queued tasks end at once and running ones at their next check; waits
    for them, so that what they wrote can be listed, then closes the run
    and cancels the rest."""
    import distributed

    run.stop()
    if run.reachable:
        try:
            with run.client.as_current():  # wait() asks for the current client
                distributed.wait(futures, timeout=STOP_GRACE)
        except Exception:
            pass  # a stop must not fail on a lost scheduler
    run.close()
    try:
        run.client.cancel(futures)
    except Exception:
        pass
