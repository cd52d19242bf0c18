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
    """SIGTERM or SIGHUP, raised where the process is, so that the cleanup on the way out runs.

    On the way out, write_atomically removes its temporary file.

    Parameters
    ----------
    signum : int
        The signal's number.

    Attributes
    ----------
    signum : int
        The signal's number: the exit status is 128 + signum.
    """

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raise_for(signum: int) -> None:
    """Raise a stop signal as an exception: Ctrl-C as KeyboardInterrupt, the others as Stopped.

    Parameters
    ----------
    signum : int
        SIGINT, SIGTERM or SIGHUP.

    Raises
    ------
    KeyboardInterrupt
        For SIGINT.
    Stopped
        For the others.
    """
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum)


class Handler:
    """The run's handler of Ctrl-C, SIGTERM and SIGHUP, with the section in which they wait (`held`).

    Called with a signal, it raises it (`raise_for`), or inside `held`
    notes it for the end of the block.
    """

    def __init__(self) -> None:
        # Signals noted while a report is written, else None.
        self._caught: list[int] | None = None

    def __call__(self, signum: int, frame: object) -> None:
        if self._caught is not None:
            self._caught.append(signum)
        else:
            raise_for(signum)

    def install(self) -> dict[int, object]:
        """Install this handler for the three signals.

        Returns
        -------
        dict of int to object
            The handlers it replaced, by signal, for `restore`.
        """
        return {signum: signal.signal(signum, self) for signum in ALL_SIGNALS}

    @staticmethod
    def restore(previous: dict[int, object]) -> None:
        """Put back the handlers that `install` replaced.

        Parameters
        ----------
        previous : dict of int to object
            What `install` returned; empty: nothing to put back.
        """
        for signum, handler in previous.items():
            signal.signal(signum, handler)  # type: ignore[arg-type]

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        """A block in which Ctrl-C, SIGTERM and SIGHUP wait: they take effect when it ends.

        Blocking them in this thread is not enough: the kernel hands a
        signal for the process to any thread that does not block it (a
        process pool has threads of its own), and Python then runs the
        handler here, between any two steps. So the handler only notes it
        meanwhile.

        Yields
        ------
        None

        Raises
        ------
        KeyboardInterrupt, Stopped
            When the block ends, for the first signal that came inside it.
        """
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
    """A block with the stop signals blocked in this thread.

    A cleanup is not cut short, and threads started inside inherit the mask.
    A signal that came meanwhile is delivered when the mask is restored.

    Parameters
    ----------
    signals : tuple of int
        The signals to block; by default Ctrl-C, SIGTERM and SIGHUP.

    Yields
    ------
    None
    """
    held = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def block_in_thread() -> None:
    """Block the stop signals in a worker thread, for good.

    Only the main thread takes them: a handler run on its behalf while it
    has them blocked would cut a report in half.
    """
    signal.pthread_sigmask(signal.SIG_BLOCK, ALL_SIGNALS)
