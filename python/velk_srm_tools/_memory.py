"""Memory admission for `regions()`: the peak of one run, the memory this
process may use, and the refusal when the one exceeds the other.

Allocations rarely fail on Linux: the kernel hands out address space and
kills the process (exit 137, no message) when the pages are touched and
memory runs out, in a memory cgroup as on a whole machine. So a run is
judged before it allocates anything, from the grid's size, rank, pixel
type, channels and mask, and the region storage the run will pick.

Setting the environment variable VELK_SRM_MEMORY_CHECK=0 turns the check
off, for callers who know better (memory that the kernel reports as used
but will free, a limit this module cannot see).
"""

from __future__ import annotations

import contextlib
import math
import os
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _regions

__all__ = ["ENVIRONMENT", "MemoryShortage", "Room", "storage_of", "run_peak", "table_bytes", "available", "admit",
           "checking", "describe_bytes", "admitted", "Admission"]

#: The environment variable that turns the check off when set to 0.
ENVIRONMENT = "VELK_SRM_MEMORY_CHECK"

# ---- the peak of one run -----------------------------------------------------
# Bytes of the arrays one run of the _regions extension holds, as
# src/regions.cpp and srm/ allocate them.  The run first copies the pixels
# (and the mask) while it holds the interpreter lock.  Then it keeps per
# pixel the region state of its storage (srm::Lean, srm::Wide in
# srm/SRM.h), and while it merges, the visiting order of the pairs of
# neighbours:
# - lean, 8- and 16-bit pixels: the pairs of one band of differences at a
#   time (srm::PairBands: at most one 4-byte id per two pixels, never fewer
#   than 2^16 ids) and two 8-byte counters per level;
# - wide, 8- and 16-bit pixels: bucket lists (srm::BucketWalk: one index per
#   pair slot, D slots per pixel, and one entry point of two indices per 128
#   pairs), three counters per level;
# - 32-bit pixels: sorted pairs (srm::CompactSortedPairs, lean: a 4-byte id
#   per pair and at most half a byte of sort buffer; srm::SortedPairs, wide:
#   an 8-byte key per pair and at most a byte), and the counts of 2^16 bands.
# After the merge the pair order is freed.  Lean storage writes the labels
# over its words and needs only the means beside its state; wide storage
# allocates the labels and the means beside its state.  The region table is
# made once the state is freed.


@dataclass(frozen=True)
class Storage:
    """Widths of one storage of the region state.

    Attributes
    ----------
    index : int
        Bytes of a pixel or pair index.
    state : int
        Bytes of region state per pixel, besides the means.
    mean : int
        Bytes of mean per pixel and channel.
    labels_apart : bool
        Whether the labels are a buffer of their own, beside the state.
    """

    index: int  # bytes of a pixel or pair index
    state: int  # bytes of region state per pixel, besides the means
    mean: int  # bytes of mean per pixel and channel
    labels_apart: bool  # the labels are a buffer of their own, beside the state


STORAGES = {
    # one 32-bit word (a root's size or ~parent) and a double mean per channel
    "lean": Storage(index=4, state=4, mean=8, labels_apart=False),
    # 64-bit parents and sizes, a double mean per channel
    "wide": Storage(index=8, state=16, mean=8, labels_apart=True),
}

# The band of pairs (lean, 8- and 16-bit pixels): bytes per pixel, at least.
BAND_PER_PIXEL = 4 / 2
BAND_LEAST = 4 << 16
BAND_PER_LEVEL = 8 + 8
# Bytes per pair slot of the bucket lists (wide, 8- and 16-bit pixels).
LIST_PER_SLOT = 8 + 2 * 8 / 128
LIST_PER_LEVEL = 8 + 8 + 8
# Bytes per pair of the sorted order (32-bit pixels), by index width.
SORTED_PER_PAIR = {4: 4 + 0.5, 8: 8 + 1}
# Sort bands and their counts (32-bit pixels): 2^16 bands of two 8-byte counters.
SORTED_FIXED = 2 * 8 * (2**16 + 1)

# The region table, per region: area, the box, the centroid, mean, min and
# max per channel, the label column made in Python, and the sums it is
# measured from.  The number of regions is known only after the merge:
# the table is admitted then, before it is allocated (`Admission.grow`).


def table_bytes(regions: int, rank: int, channels: int, item: int) -> int:
    """Bytes of the region table of a run.

    Parameters
    ----------
    regions : int
        The number of regions.
    rank : int
        The number of axes of the grid.
    channels : int
        The number of channels; 0 for one.
    item : int
        Bytes of a pixel value.

    Returns
    -------
    int
        Bytes of the table and the sums it is measured from.
    """
    # Per channel: mean, standard deviation, min and max, and the sums of the
    # values (8 bytes) and of their squares (16), taken together.
    return regions * (8 * (2 + 4 * rank) + max(channels, 1) * (40 + 2 * item))


# What does not grow with the grid: batch buffers, the deviation table,
# the rounding of each large array to whole 2 MiB pages, the result's
# Python objects.
FIXED = 8 << 20


def storage_of(rank: int, pixels: int) -> str:
    """The storage a run picks for a grid, as the native module decides it.

    Parameters
    ----------
    rank : int
        The number of axes of the grid, 2 or 3.
    pixels : int
        The number of pixels of the grid.

    Returns
    -------
    str
        "lean" or "wide", a key of `STORAGES`.
    """
    storage: str = _regions.storage(rank, pixels)
    return storage


def run_peak(grid: tuple[int, ...], dtype: Any, channels: int = 0, mask: bool = False, *, levels: int | None = None,
             copies: int = 0, storage: str | None = None, regions: int = 0) -> int:
    """Bytes that one run on a grid takes at its peak, beyond its input.

    Parameters
    ----------
    grid : tuple of int
        The grid's shape.
    dtype : dtype-like
        The pixel type.
    channels : int
        Values of `dtype` per pixel; 0 for one.
    mask : bool
        Whether the run has a mask.
    levels : int or None
        ``2**bits``; None for the type's.
    copies : int
        Copies of the pixels made by the caller before the run (a
        contiguous copy).
    storage : str or None
        "lean" or "wide"; None for the one the run picks.
    regions : int
        The number of regions of the table; 0 for the run up to its
        outputs, which the admission judges before the run.

    Returns
    -------
    int
        Bytes at the peak, the fixed part included.
    """
    rank = len(grid)
    n = math.prod(grid)
    item = np.dtype(dtype).itemsize
    c = max(channels, 1)
    levels = 2 ** (8 * item) if levels is None else levels
    s = STORAGES[storage_of(rank, n) if storage is None else storage]
    pixels = n * c * item
    inputs = (1 + copies) * pixels + (n if mask else 0)
    state = n * (s.state + s.mean * c)
    if item == 4:
        pairs = rank * n * SORTED_PER_PAIR[s.index] + SORTED_FIXED
    elif s.labels_apart:
        pairs = rank * n * LIST_PER_SLOT + levels * LIST_PER_LEVEL
    else:
        pairs = max(n * BAND_PER_PIXEL, BAND_LEAST) + levels * BAND_PER_LEVEL
    outputs = (4 * n if s.labels_apart else 0) + pixels  # labels and means
    merge = inputs + state + pairs
    labelling = inputs + state + outputs
    # The region state is freed before the table is made.
    measuring = inputs + 4 * n + pixels + table_bytes(regions, rank, channels, item)
    return int(max(merge, labelling, measuring)) + FIXED


# ---- the memory this process may use ----------------------------------------


@dataclass(frozen=True)
class Room:
    """Bytes this process may still take, and where the bound comes from.

    Attributes
    ----------
    bytes : int
        The room, in bytes.
    source : str
        Where the bound comes from, as a message says it: "the memory
        cgroup's limit", "the machine's available memory".
    """

    bytes: int
    source: str


def _read(path: str) -> str | None:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def _number(text: str | None) -> int | None:
    if text is None or not text.isdigit():
        return None  # "max", missing or unreadable: no bound
    return int(text)


def _stat(text: str | None, *keys: str) -> int:
    """The sum of the named counters of a memory.stat file."""
    if text is None:
        return 0
    values = dict(line.split()[:2] for line in text.splitlines() if len(line.split()) >= 2)
    return sum(int(values[k]) for k in keys if values.get(k, "").isdigit())


def _mounts(root: str) -> list[tuple[str, str, str, str]]:
    """(mount point, root of the mount, file system type, super options)
    of every cgroup file system, from /proc/self/mountinfo."""
    found = []
    for line in (_read(os.path.join(root, "proc/self/mountinfo")) or "").splitlines():
        left, _, right = line.partition(" - ")
        fields, tail = left.split(), right.split()
        if len(fields) >= 5 and len(tail) >= 3 and tail[0] in ("cgroup", "cgroup2"):
            found.append((fields[4], fields[3], tail[0], tail[2]))
    return found


def _cgroup_room(root: str) -> int | None:
    """The least room left by the memory limits of this process's cgroup and
    of each cgroup above it: limit minus usage, the page cache counted as
    free (the kernel reclaims it before it fails).  cgroup v2 (memory.max,
    memory.current) and v1 (memory.limit_in_bytes, memory.usage_in_bytes).
    None when no limit applies."""
    groups = {}  # v1 controller set or "" (v2) -> path of this process
    for line in (_read(os.path.join(root, "proc/self/cgroup")) or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) == 3:
            groups[parts[1]] = parts[2]
    least: int | None = None
    for point, mount_root, kind, options in _mounts(root):
        if kind == "cgroup2":
            path = groups.get("")
            files = ("memory.max", "memory.current", ("inactive_file", "active_file"))
        else:
            path = next((p for k, p in groups.items() if "memory" in k.split(",")), None)
            if "memory" not in options.split(","):
                continue
            files = ("memory.limit_in_bytes", "memory.usage_in_bytes", ("total_inactive_file", "total_active_file"))
        if path is None:
            continue
        relative = os.path.relpath(path, mount_root) if path.startswith(mount_root) else "."
        top = os.path.normpath(os.path.join(root, point.lstrip("/")))
        here = os.path.normpath(os.path.join(top, relative))
        if not os.path.isdir(here):
            here = top  # a cgroup namespace shows its own group at the mount's root
        while True:
            limit = _number(_read(os.path.join(here, files[0])))
            usage = _number(_read(os.path.join(here, files[1])))
            if limit is not None and usage is not None and limit < 2**62:
                cache = _stat(_read(os.path.join(here, "memory.stat")), *files[2])
                room = max(0, limit - usage + min(cache, usage))
                least = room if least is None else min(least, room)
            if here == top or len(here) <= len(top):
                break
            here = os.path.dirname(here)
    return least


def _machine_room(root: str) -> int | None:
    for line in (_read(os.path.join(root, "proc/meminfo")) or "").splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return None


def available(root: str = "/") -> Room | None:
    """The memory this process may still take.

    That is the room its memory cgroup leaves (v2 or v1, and every cgroup
    above it), or the machine's MemAvailable, whichever is smaller.

    Parameters
    ----------
    root : str
        Where the file system is found (tests pass a made-up one).

    Returns
    -------
    Room or None
        The room and its source; None when neither can be read.
    """
    group, machine = _cgroup_room(root), _machine_room(root)
    if group is not None and (machine is None or group < machine):
        return Room(group, "the memory cgroup's limit")
    if machine is not None:
        return Room(machine, "the machine's available memory")
    return None


# ---- admission ---------------------------------------------------------------


class MemoryShortage(MemoryError):
    """A run that would not fit in the memory this process may use, refused before it allocated anything.

    Parameters
    ----------
    message : str
        The refusal, with both figures.
    needed, available : int
        Bytes the run needs, and bytes available.

    Attributes
    ----------
    needed : int
        Bytes the run needs.
    available : int
        Bytes available.
    """

    def __init__(self, message: str, needed: int, available: int) -> None:
        super().__init__(message)
        self.needed = needed
        self.available = available


def describe_bytes(count: int) -> str:
    """A size for a message.

    Parameters
    ----------
    count : int
        Bytes.

    Returns
    -------
    str
        MiB with one decimal below a GiB, GiB with two above.
    """
    if count < 2**30:
        return f"{count / 2**20:.1f} MiB"
    return f"{count / 2**30:.2f} GiB"


def checking() -> bool:
    """Whether the memory check is on.

    Returns
    -------
    bool
        False when ``VELK_SRM_MEMORY_CHECK=0`` turns the check off.
    """
    return os.environ.get(ENVIRONMENT, "1").strip() != "0"


# Runs of this process in flight, by the bytes each was admitted with: the
# room the kernel reports does not yet show what they have not touched, so
# a run admitted beside them counts their whole peaks (at worst it waits,
# or is refused, when it would have fitted; it is never killed).
_LEDGER = threading.Condition()
_in_flight: dict[object, int] = {}


def _forget_the_parents_runs() -> None:
    """A forked child starts with no run in flight: those it inherited belong
    to threads of the parent, which do not exist here (and one of them may
    have held the lock when the fork came)."""
    global _LEDGER, _in_flight
    _LEDGER = threading.Condition()
    _in_flight = {}


os.register_at_fork(after_in_child=_forget_the_parents_runs)

# How often a run that waits for room looks again (other processes free
# memory without telling).
WAIT_POLL = 1.0


def _peak_of(array: np.ndarray, channel_axis: int | None, mask: np.ndarray | None, levels: int | None,
             copies: int) -> int:
    grid = tuple(n for k, n in enumerate(array.shape) if k != channel_axis)
    channels = 0 if channel_axis is None else array.shape[channel_axis]
    # The run reads C-contiguous pixels with the channels last; anything
    # else is copied first, and that copy lives as long as the run.
    in_place = array.flags.c_contiguous and array.flags.aligned
    if channel_axis is not None and channel_axis != array.ndim - 1:
        in_place = False
    return run_peak(grid, array.dtype, channels, mask is not None, levels=levels,
                    copies=copies + (0 if in_place else 1))


def _shortage(array: np.ndarray, needed: int, room: Room, held: int, caller: str) -> MemoryShortage:
    shape = " x ".join(str(n) for n in array.shape)
    beside = (f" beside {len(_in_flight)} other run{'s' if len(_in_flight) > 1 else ''} of this process "
              f"holding up to {describe_bytes(held)}") if held else ""
    return MemoryShortage(
        f"{caller}: a run on this {shape} {array.dtype} image needs about {describe_bytes(needed)} of memory "
        f"at its peak, but {describe_bytes(max(0, room.bytes - held))} are available{beside} ({room.source}); "
        f"nothing was allocated. Set {ENVIRONMENT}=0 to run it anyway.",
        needed, max(0, room.bytes - held),
    )


def admit(array: np.ndarray, channel_axis: int | None, mask: np.ndarray | None, *, levels: int | None = None,
          copies: int = 0, caller: str = "regions()") -> None:
    """Refuse one run that would need more memory than this process may use.

    Does nothing when ``VELK_SRM_MEMORY_CHECK=0`` or the room cannot be
    read.

    Parameters
    ----------
    array : numpy.ndarray
        The checked pixel array of the run.
    channel_axis : int or None
        Its channel axis, or None.
    mask : numpy.ndarray or None
        The run's mask, if any.
    levels : int or None
        ``2**bits``; None for the type's.
    copies : int
        Copies of the pixels the caller makes after this check and holds
        while the run lasts.
    caller : str
        How the refusal names the call.

    Raises
    ------
    MemoryShortage
        A MemoryError, saying how much is needed and how much is available.
    """
    with admitted(array, channel_axis, mask, levels=levels, copies=copies, caller=caller):
        pass


class Admission:
    """A run admitted by `admitted`, whose later allocations are admitted as they become known.

    Parameters
    ----------
    array : numpy.ndarray
        The run's pixels, named in refusals.
    caller : str
        How refusals name the call.
    entry : object or None
        The run's key in the ledger of runs in flight; None when the check
        is off.
    """

    def __init__(self, array: np.ndarray, caller: str, entry: object | None) -> None:
        self._array = array
        self._caller = caller
        self._entry = entry  # None: not checking

    def grow(self, extra: int, what: str) -> None:
        """Admit more bytes for this run, now.

        They are held against the room this process has left (which already
        shows what the run holds) less the peaks of the other runs in
        flight.

        Parameters
        ----------
        extra : int
            The bytes.
        what : str
            What needs them, for the refusal.

        Raises
        ------
        MemoryShortage
            When they do not fit.
        """
        if self._entry is None:
            return
        with _LEDGER:
            room = available()
            held = sum(v for k, v in _in_flight.items() if k is not self._entry)
            if room is not None and extra > room.bytes - held:
                shape = " x ".join(str(n) for n in self._array.shape)
                beside = (f" beside {len(_in_flight) - 1} other run{'s' if len(_in_flight) > 2 else ''} of this "
                          f"process holding up to {describe_bytes(held)}") if held else ""
                raise MemoryShortage(
                    f"{self._caller}: a run on this {shape} {self._array.dtype} image needs about "
                    f"{describe_bytes(extra)} more for {what}, but {describe_bytes(max(0, room.bytes - held))} are "
                    f"available{beside} ({room.source}); the rest was freed. Set {ENVIRONMENT}=0 to run it anyway.",
                    extra, max(0, room.bytes - held),
                )
            if self._entry in _in_flight:
                _in_flight[self._entry] += extra


@contextlib.contextmanager
def admitted(array: np.ndarray, channel_axis: int | None, mask: np.ndarray | None, *, levels: int | None = None,
             copies: int = 0, caller: str = "regions()", wait: bool = False) -> Iterator[Admission]:
    """`admit()` for a run that follows in the block.

    Its peak up to its outputs is held against the room of every other run
    admitted until it ends; what it allocates later (the region table,
    whose size the merge decides) is admitted through the `Admission` it
    yields.

    Parameters
    ----------
    array, channel_axis, mask, levels, copies, caller
        As `admit()` takes them.
    wait : bool
        A run that would fit alone but not beside those in flight waits for
        them to end instead of being refused.

    Yields
    ------
    Admission
        The run's admission, for what it allocates later.

    Raises
    ------
    MemoryShortage
        When the run would not fit alone, or (without `wait`) not beside
        the runs in flight.
    """
    if not checking():
        yield Admission(array, caller, None)
        return
    needed = _peak_of(array, channel_axis, mask, levels, copies)
    entry = object()
    with _LEDGER:
        while True:
            room = available()
            held = sum(_in_flight.values())
            if room is None or needed <= room.bytes - held:
                break
            if not wait or not _in_flight:
                raise _shortage(array, needed, room, held, caller)
            _LEDGER.wait(WAIT_POLL)
        _in_flight[entry] = needed
    try:
        yield Admission(array, caller, entry)
    finally:
        # The ledger of this process: a child forked during the run has its
        # own, without this entry.
        with _LEDGER:
            _in_flight.pop(entry, None)
            _LEDGER.notify_all()
