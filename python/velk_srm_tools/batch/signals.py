"""How a batch stops: Ctrl-C, SIGTERM and SIGHUP unwind the run like an
exception, so that temporary files are removed and workers ended, and none of
them cuts the report of a finished job in half.

The state of a run's handler lives in a `Handler` object that the command
line makes and installs; nothing here is kept between runs.
"""

from __future__ import annotations

import contextlib
import signal
from collections.abc import Iterator

# SIGTERM and SIGHUP end a run as Ctrl-C does, with their own exit status.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
ALL_SIGNALS = (signal.SIGINT, *STOP_SIGNALS)


class Stopped(BaseException):
    """SIGTERM or SIGHUP, raised where the process is so that the cleanup on
    the way out runs (write_atomically removes its temporary file)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raise_for(signum: int) -> None:
    """Ctrl-C as KeyboardInterrupt, the others as Stopped."""
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum)


class Handler:
    """The run's handler of Ctrl-C, SIGTERM and SIGHUP, with the section in
    which they wait (`held`)."""

    def __init__(self) -> None:
        # Signals noted while a report is written, else None.
        self._caught: list[int] | None = None

    def __call__(self, signum: int, frame: object) -> None:
        if self._caught is not None:
            self._caught.append(signum)
        else:
            raise_for(signum)

    def install(self) -> dict[int, object]:
        """Install this handler for the three signals; the handlers it replaced."""
        return {signum: signal.signal(signum, self) for signum in ALL_SIGNALS}

    @staticmethod
    def restore(previous: dict[int, object]) -> None:
        for signum, handler in previous.items():
            signal.signal(signum, handler)  # type: ignore[arg-type]

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        """Ctrl-C, SIGTERM and SIGHUP take effect when the block ends, not
        inside it. Blocking them in this thread is not enough: the kernel
        hands a signal for the process to any thread that does not block it
        (a process pool has threads of its own), and Python then runs the
        handler here, between any two steps. So the handler only notes it
        meanwhile."""
        caught: list[int] = []
        self._caught = caught
        held = signal.pthread_sigmask(signal.SIG_BLOCK, ALL_SIGNALS)
        try:
            yield
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            self._caught = None
        if caught:
            raise_for(caught[0])


@contextlib.contextmanager
def blocked(signals: tuple[int, ...] = ALL_SIGNALS) -> Iterator[None]:
    """The stop signals blocked in this thread for the block: a cleanup is
    not cut short, and threads started inside inherit the mask. A signal
    that came meanwhile is delivered when the mask is restored."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def block_in_thread() -> None:
    """For worker threads: only the main thread takes the stop signals; a
    handler run on its behalf while it has them blocked would cut a report
    in half."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ALL_SIGNALS)
