"""Outputs put in place whole or not at all: every writer writes through a
temporary file or folder beside its target, named from the target's name so
that what a killed writer left can be found, and renames it into place.

Within `together()`, the outputs of one job go in place together: each is
written to its temporary, and all are renamed at the end, or none are (the
files they replaced put back) when the block is left by an exception, a
stop signal's included."""

from __future__ import annotations

import contextlib
import hashlib
import os
import secrets
import signal
import stat
import tempfile
from collections.abc import Callable, Iterable, Iterator
from contextvars import ContextVar
from dataclasses import dataclass, field
from pathlib import Path

from ._common import FileError

# The suffix of every temporary file and folder, after the prefix and the
# random part that tempfile adds.
SUFFIX = ".part"


def temporary_prefix(name: str) -> str:
    """The prefix of the temporary files and folders written for `name`.

    Hidden (a leading dot, which no OME-Zarr labels list names either),
    short whatever the name (it may already be as long as a name can be),
    and the name's own, so that leftovers can be found.

    Parameters
    ----------
    name : str
        The name of the target in its folder.

    Returns
    -------
    str
        ``".velk-srm-<12 hex digits of the name's SHA-1>-"``.
    """
    digest = hashlib.sha1(os.fsencode(name)).hexdigest()[:12]
    return f".velk-srm-{digest}-"


def temporary_folder(folder: Path, name: str) -> Path:
    """Make a new, empty temporary folder for `name` in `folder`.

    Parameters
    ----------
    folder : Path
        The folder that holds, or will hold, the target.
    name : str
        The target's name in that folder.

    Returns
    -------
    Path
        The folder made, private to its owner.

    Raises
    ------
    OSError
        When it cannot be made.
    """
    return Path(tempfile.mkdtemp(prefix=temporary_prefix(name), suffix=SUFFIX, dir=folder))


def temporaries(entries: Iterable[str], names: Iterable[str]) -> list[str]:
    """The entries of a folder that are temporaries of any of `names`.

    Parameters
    ----------
    entries : iterable of str
        The names listed in the folder.
    names : iterable of str
        The names of the targets written there.

    Returns
    -------
    list of str
        The entries that temporary_file (through write_atomically) or
        temporary_folder made for those targets, in the order given.
    """
    ours = {temporary_prefix(name) for name in names}
    lengths = {len(prefix) for prefix in ours}  # one: the prefixes differ by their digest only
    return [entry for entry in entries if entry.endswith(SUFFIX) and any(entry[:n] in ours for n in lengths)]


# Asked just before an output is renamed into place, in the thread that
# writes it: a batch whose worker may outlive the run's interest in its job
# (a cluster's) refuses the rename by raising, and the temporary goes.
_COMMIT_CHECK: ContextVar[Callable[[], None] | None] = ContextVar("commit_check", default=None)


@contextlib.contextmanager
def commit_check(check: Callable[[], None]) -> Iterator[None]:
    """Run a check just before each output is put in place, within the block.

    It holds in this thread (and context) only, for write_atomically and
    for OME-Zarr labels alike.

    Parameters
    ----------
    check : callable
        Called without arguments just before each rename into place; it
        raises to abandon the write, whose temporary is then removed.

    Yields
    ------
    None
    """
    token = _COMMIT_CHECK.set(check)
    try:
        yield
    finally:
        _COMMIT_CHECK.reset(token)


# What stops a run: held while the outputs of a job go in place, so that
# none comes between two of its renames.
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@dataclass
class _Together:
    """The outputs of one `together()` block: those written and waiting
    for their rename, and those put in place with what they replaced."""

    staged: list[tuple[Path, Path]] = field(default_factory=list)  # (temporary, target)
    placed: list[tuple[Path, Path | None]] = field(default_factory=list)  # (target, the file it replaced)
    held: set[int] | None = None  # the signal mask to restore, once the signals are held

    def place(self) -> None:
        """Rename every staged output into place, keeping a link to each
        file it replaces; the stop signals are held from the first rename
        until the block ends."""
        if self.staged and self.held is None:
            self.held = signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
        while self.staged:
            temporary, target = self.staged[0]
            backup = None
            if os.path.lexists(target):
                backup = target.with_name(f"{temporary_prefix(target.name)}{secrets.token_hex(6)}{SUFFIX}")
                try:
                    os.link(target, backup)  # the target stays whole meanwhile
                except OSError:
                    os.rename(target, backup)  # a file system without hard links
            try:
                os.replace(temporary, target)
            except BaseException:
                if backup is not None:
                    os.replace(backup, target)
                raise
            self.staged.pop(0)
            self.placed.append((target, backup))

    def undo(self) -> None:
        """Put back what the placed outputs replaced (remove those that
        replaced nothing), and remove the staged temporaries."""
        for target, backup in reversed(self.placed):
            with contextlib.suppress(OSError):
                if backup is None:
                    target.unlink()
                else:
                    os.replace(backup, target)
        for temporary, _ in self.staged:
            temporary.unlink(missing_ok=True)
        self.placed.clear()
        self.staged.clear()

    def done(self) -> None:
        """The files replaced are no longer needed."""
        for _, backup in self.placed:
            if backup is not None:
                backup.unlink(missing_ok=True)
        self.placed.clear()


_TOGETHER: ContextVar[_Together | None] = ContextVar("together", default=None)


@contextlib.contextmanager
def together() -> Iterator[None]:
    """Put the outputs written within the block in place together, or none of them.

    Each `write_atomically` within the block (in this thread and context)
    writes its temporary and leaves the rename to the end of the block,
    which renames them all with the stop signals (SIGINT, SIGTERM, SIGHUP)
    held. A writer that puts its output in place itself (an OME-Zarr
    labels group) calls `before_commit()` just before, which renames the
    others then. When the block is left by an exception (a stop signal's,
    or the check of `commit_check()` refusing) the outputs renamed are
    taken back, the files they replaced put back, and the temporaries
    removed. A block within another joins the outer one.

    Yields
    ------
    None

    Raises
    ------
    FileError
        When an output cannot be renamed into place (the others are then
        taken back too).
    """
    if _TOGETHER.get() is not None:
        yield
        return
    batch = _Together()
    token = _TOGETHER.set(batch)
    try:
        try:
            yield
            if batch.staged:
                # With nothing left to place, a refusal could not take back an OME-Zarr labels group placed.
                before_commit()
        except BaseException as error:
            batch.undo()
            if isinstance(error, OSError):
                raise FileError(f"cannot put the outputs in place: {error.strerror or error}") from None
            raise
        batch.done()
    finally:
        _TOGETHER.reset(token)
        if batch.held is not None:
            # A signal that came meanwhile is delivered now, the outputs all in place or none.
            signal.pthread_sigmask(signal.SIG_SETMASK, batch.held)


def before_commit() -> None:
    """Run the check of `commit_check()`, if any: just before a rename into place.

    Within `together()`, the outputs written so far in the block are then
    renamed into place, so that a writer that puts its own output in place
    next (an OME-Zarr labels group) does so with the signals held, right
    after them.

    Raises
    ------
    Exception
        Whatever the check raises to abandon the write.
    """
    check = _COMMIT_CHECK.get()
    if check is not None:
        check()
    batch = _TOGETHER.get()
    if batch is not None:
        batch.place()


def write_atomically(target: Path, write: Callable[[Path], None]) -> None:
    """Write a file through a temporary file in its folder, then rename it into place.

    The target is then either the old file or the whole new one. A file
    replaced keeps its permissions; a new one gets those of any new file.
    Within `together()` the rename waits for the end of the block.

    Parameters
    ----------
    target : Path
        The file to write.
    write : callable
        Writes the whole file at the path it is given.

    Raises
    ------
    FileError
        When the folder does not exist, or the temporary file cannot be
        made, written or renamed (an OSError of `write` included).
    """
    folder = target.parent
    if not folder.is_dir():
        raise FileError(f"cannot write {target}: folder {folder} does not exist")
    try:
        handle, name = tempfile.mkstemp(prefix=temporary_prefix(target.name), suffix=SUFFIX, dir=folder)
    except OSError as error:
        raise FileError(f"cannot write in {folder}: {error.strerror or error}") from None
    os.close(handle)
    temporary = Path(name)
    try:
        write(temporary)
        # mkstemp makes the file private: a replaced file keeps its permissions,
        # a new one gets those of any new file.
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        batch = _TOGETHER.get()
        if batch is not None:
            batch.staged.append((temporary, target))  # renamed when the block ends
            return
        before_commit()
        os.replace(temporary, target)
    except BaseException as error:
        temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise FileError(f"cannot write {target}: {error.strerror or error}") from None
        raise


def remove_leftovers(*targets: Path) -> None:
    """Remove the temporary files that write_atomically left for `targets`.

    They are left when their process was killed before it could clean up
    (SIGKILL, out of memory). Each folder is listed once, however many
    targets it holds; a folder that cannot be listed, or a file that cannot
    be removed, is passed over.

    Parameters
    ----------
    *targets : Path
        The files whose temporaries go.
    """
    names: dict[Path, set[str]] = {}
    for target in targets:
        names.setdefault(target.parent, set()).add(target.name)
    for folder, ours in names.items():
        try:
            entries = os.listdir(folder)
        except OSError:
            continue
        for entry in temporaries(entries, ours):
            try:
                (folder / entry).unlink()
            except OSError:
                pass  # already gone, or not ours to remove
