"""Outputs put in place whole or not at all: every writer writes through a
temporary file or folder beside its target, named from the target's name so
that what a killed writer left can be found, and renames it into place."""

from __future__ import annotations

import contextlib
import hashlib
import os
import stat
import tempfile
from collections.abc import Callable, Iterable, Iterator
from contextvars import ContextVar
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


def before_commit() -> None:
    """Run the check of `commit_check()`, if any: just before a rename into place.

    Raises
    ------
    Exception
        Whatever the check raises to abandon the write.
    """
    check = _COMMIT_CHECK.get()
    if check is not None:
        check()


def write_atomically(target: Path, write: Callable[[Path], None]) -> None:
    """Write a file through a temporary file in its folder, then rename it into place.

    The target is then either the old file or the whole new one. A file
    replaced keeps its permissions; a new one gets those of any new file.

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
