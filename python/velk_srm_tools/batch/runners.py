"""Running a batch's jobs: one after the other, in threads of this process,
or in worker processes. Each runner yields (job, outcome) as jobs finish,
and takes what it needs to stop as arguments: it keeps nothing between runs.

A runner stops when the code that iterates it raises (Ctrl-C, SIGTERM,
SIGHUP as `KeyboardInterrupt` or `signals.Stopped`), or when it is closed:
queued jobs are dropped, running ones cancelled or their workers ended, and
the temporary files of the jobs that had begun removed.

A job is reported only once nothing of it runs any more: a worker process
whose job failed, or that a stop ended, is dead by then, so no output of a
job appears after its report. The temporary files that dead workers left
are removed before their jobs run again and before the report.
"""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import multiprocessing.process
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Generator, Sequence
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import forkserver, resource_tracker
from multiprocessing.shared_memory import SharedMemory
from pathlib import Path

from .. import io
from . import signals
from .job import Cancelled, Outcome, process
from .plan import Job, Stamp, written_since
from .sources import ZarrSource

Results = Generator[tuple[Job, Outcome], None, None]

# How long ended workers get to remove their temporary files before SIGKILL.
WORKER_GRACE = 5.0


def remove_leftovers(jobs: Sequence[Job]) -> None:
    """Remove the temporaries that killed writers of some jobs left.

    Each folder of files is listed once, however many jobs write there.

    Parameters
    ----------
    jobs : sequence of Job
        The jobs whose outputs to clean.
    """
    targets: list[Path] = []
    for job in jobs:
        outputs = job.outputs()
        if isinstance(job.source, ZarrSource):
            job.source.remove_leftovers(outputs.pop(0))  # a labels group inside the image
        targets += outputs
    io.remove_leftovers(*targets)


def run_serial(jobs: Sequence[Job], should_stop: Callable[[], bool] | None = None) -> Results:
    """Run the jobs one after the other in this thread.

    A signal's exception stops the job that runs (its writes remove their
    temporaries on the way out).

    Parameters
    ----------
    jobs : sequence of Job
        The jobs.
    should_stop : callable or None
        Asked while segmenting; when it says yes, the run ends.

    Yields
    ------
    tuple of (Job, Outcome)
        Each job and its outcome, as it finishes.
    """
    for job in jobs:
        try:
            yield job, process(job, should_stop)
        except Cancelled:
            return


# ---- threads ------------------------------------------------------------------------


def _in_thread(stop: threading.Event, job: Job) -> Outcome | None:
    """One job in a worker thread; None when the run stopped before or during it."""
    if stop.is_set():
        return None
    try:
        return process(job, stop.is_set)
    except Cancelled:
        return None


def run_threads(jobs: Sequence[Job], workers: int, stop: threading.Event) -> Results:
    """Run several jobs at a time in threads of this process.

    regions() lets go of the interpreter lock, so they segment at once with
    no copies between processes.

    Parameters
    ----------
    jobs : sequence of Job
        The jobs.
    workers : int
        How many run at a time.
    stop : threading.Event
        Set when the run stops: queued jobs are dropped and running
        segmentations cancelled; a job that is writing finishes its file,
        so that no temporary is left.

    Yields
    ------
    tuple of (Job, Outcome)
        Each job and its outcome, as jobs finish.
    """
    pool = ThreadPoolExecutor(
        max_workers=max(1, min(workers, len(jobs))), thread_name_prefix="velk-srm",
        initializer=signals.block_in_thread,
    )
    futures = {pool.submit(_in_thread, stop, job): job for job in jobs}
    try:
        for future in as_completed(futures):
            outcome = future.result()
            if outcome is not None:
                yield futures[future], outcome
    except BaseException:
        stop.set()
        # A second Ctrl-C must not cut the wait short; it is delivered after.
        with signals.blocked():
            pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)


# ---- processes: in a worker -----------------------------------------------------------


def _exit_on_signal(signum: int, frame: object) -> None:
    # Between jobs there is nothing to clean up.
    os._exit(128 + signum)


def _stop_on_signal(signum: int, frame: object) -> None:
    # In a job: unwind, so that its temporary files are removed. A broken
    # pool sends SIGTERM twice, and a hangup comes with the parent's SIGTERM:
    # the next must not cut that short. A handler that does nothing, not
    # SIG_IGN: Python raises OSError for a signal already on its way to a
    # handler that became SIG_IGN.
    for each in signals.STOP_SIGNALS:
        signal.signal(each, _already_stopping)
    raise signals.Stopped(signum)


def _already_stopping(signum: int, frame: object) -> None:
    pass


def _start_worker() -> None:
    # Ctrl-C reaches the whole process group; the parent alone decides, and
    # ends its workers with SIGTERM.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in signals.STOP_SIGNALS:
        signal.signal(signum, _exit_on_signal)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, signals.STOP_SIGNALS)  # blocked in the fork server


def _slots(memory: SharedMemory) -> memoryview:
    """The board's slots, one 64-bit pid per job."""
    assert memory.buf is not None  # None only once closed
    return memory.buf.cast("q")


def _attach(board: str) -> SharedMemory:
    """The parent's board, which the parent alone unlinks."""
    if sys.version_info >= (3, 13):
        return SharedMemory(board, track=False)
    # Before 3.13 attaching registers the board with the resource tracker
    # again. The workers share the parent's tracker (started before the fork
    # server), which keeps a set of names: the parent's unlink still ends the
    # one entry. Unregistering here would take the parent's entry away first.
    return SharedMemory(board)


def _work(board: str, number: int, job: Job) -> Outcome:
    """One job in a worker process. Its pid goes on the board, in the slot
    of the job, before the job begins: the parent tells from it which jobs
    had begun, and which job a worker that died was running."""
    for signum in signals.STOP_SIGNALS:
        signal.signal(signum, _stop_on_signal)
    try:
        slots = _attach(board)
        try:
            view = _slots(slots)
            view[number] = os.getpid()
            view.release()
        finally:
            slots.close()
        return process(job)
    except signals.Stopped as stop:
        # The pool would otherwise hand this worker the next job.
        os._exit(128 + stop.signum)
    finally:
        for signum in signals.STOP_SIGNALS:
            signal.signal(signum, _exit_on_signal)


# ---- processes: in the parent -----------------------------------------------------------


def _start_helpers() -> None:
    """Start multiprocessing's fork server and resource tracker with SIGTERM
    and SIGHUP blocked, a mask they keep: a hangup or a SIGTERM to the whole
    process group would otherwise kill them while the parent still ends its
    workers through them."""
    with signals.blocked(signals.STOP_SIGNALS):
        resource_tracker.ensure_running()
        forkserver.ensure_running()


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


class _Board:
    """Shared memory with one slot per job for the pid of the worker that
    began it (0: not begun)."""

    def __init__(self, count: int) -> None:
        self.memory = SharedMemory(create=True, size=8 * max(1, count))
        self.clear(range(count))

    @property
    def name(self) -> str:
        return self.memory.name

    def clear(self, numbers: Sequence[int] | range) -> None:
        view = _slots(self.memory)
        for number in numbers:
            view[number] = 0
        view.release()

    def __getitem__(self, number: int) -> int:
        view = _slots(self.memory)
        try:
            return int(view[number])
        finally:
            view.release()

    def close(self) -> None:
        self.memory.close()
        self.memory.unlink()


def run_processes(jobs: Sequence[Job], workers: int, before: dict[Path, Stamp]) -> Results:
    """Run several jobs at a time in worker processes, each with an interpreter of its own.

    A crash while reading or segmenting one input then fails only that
    input.

    Parameters
    ----------
    jobs : sequence of Job
        The jobs.
    workers : int
        How many run at a time.
    before : dict of Path to stamp
        The outputs' stamps from before the run, to tell what the job of a
        worker that died had written.

    Yields
    ------
    tuple of (Job, Outcome)
        Each job and its outcome, once nothing of it runs any more.
    """
    context = multiprocessing.get_context("forkserver")
    _start_helpers()
    board = _Board(len(jobs))
    try:
        yield from _rounds(jobs, workers, before, context, board)
    finally:
        board.close()


def _rounds(jobs: Sequence[Job], workers: int, before: dict[Path, Stamp], context: multiprocessing.context.BaseContext,
            board: _Board) -> Results:
    waiting = list(range(len(jobs)))
    suspected: set[int] = set()
    while waiting:
        earlier = set(multiprocessing.active_children())
        pool = ProcessPoolExecutor(
            max_workers=min(workers, len(waiting)), mp_context=context, initializer=_start_worker,
        )
        unfinished: list[int] = []
        started: list[multiprocessing.process.BaseProcess] = []
        try:
            board.clear(waiting)
            futures = {pool.submit(_work, board.name, number, jobs[number]): number for number in waiting}
            # The pool starts its workers as jobs are submitted, and no more
            # after: the children that are new now are its workers.
            started = [child for child in multiprocessing.active_children() if child not in earlier]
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
            with signals.blocked():
                # Stopped while the jobs were submitted: the workers started so far.
                started = started or [child for child in multiprocessing.active_children() if child not in earlier]
                _end_workers(pool, started)
                remove_leftovers([jobs[number] for number in waiting if board[number]])
            raise
        pool.shutdown(wait=True)
        if not unfinished:
            return
        # A worker died, and the pool ended the others with SIGTERM (exit
        # 143). The job of the worker that died otherwise fails; the rest run
        # again in a new pool.
        # Every worker is dead: what those of the unfinished jobs were
        # writing goes, before a job runs again or is reported.
        remove_leftovers([jobs[number] for number in unfinished if board[number]])
        exits = {worker.pid: worker.exitcode for worker in started}
        terminated = (128 + signal.SIGTERM, -signal.SIGTERM)
        running = [n for n in unfinished if board[n] in exits]
        culprits = [n for n in running if exits[board[n]] not in terminated]
        if not culprits:
            # Nothing tells which job took its worker down: the jobs that were
            # running get one more try each, so that no job can loop forever.
            suspects = running or unfinished
            culprits = [n for n in suspects if n in suspected]
            suspected.update(suspects)
        for number in culprits:
            written = written_since(jobs[number], before)
            yield jobs[number], Outcome(written, [], _death(exits.get(board[number])))
        waiting = [n for n in unfinished if n not in culprits]


def run_jobs(
    jobs: Sequence[Job], workers: int, before: dict[Path, Stamp], processes: bool = False,
    stop: threading.Event | None = None,
) -> Results:
    """The runner for a number of jobs at a time.

    Parameters
    ----------
    jobs : sequence of Job
        The jobs.
    workers : int
        How many run at a time: this thread for one.
    before : dict of Path to stamp
        The outputs' stamps from before the run, for the processes.
    processes : bool
        Run in worker processes rather than threads.
    stop : threading.Event or None
        For the threads: set when the run stops; None for one of their own.

    Returns
    -------
    generator of (Job, Outcome)
        Each job and its outcome, as jobs finish.
    """
    if workers <= 1 or len(jobs) <= 1:
        return run_serial(jobs)
    if processes:
        return run_processes(jobs, workers, before)
    return run_threads(jobs, workers, stop if stop is not None else threading.Event())
