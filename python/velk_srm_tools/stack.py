"""Stacks of images as Dask arrays: each image or volume of a stack is
segmented whole, on its own, by `regions()`, on whatever scheduler computes
the result (threads, processes, a `distributed` cluster).

The last `ndim` axes of a stack are one image (2) or volume (3); any leading
axes (time, position) index the images. With `channel_axis`, the last
ndim + 1 axes are one image and its channels (the channel axis is one of
them, numbered in the stack's axes), and the leading axes are those before.
Chunks that cut an image or its channels are merged first, since an image
must be segmented whole to give the result of `regions()`; the leading axes
keep their chunks, so a chunk of k images is one task that segments them one
after the other.

Every result's keys are derived from the stack, the mask and every argument:
equal calls share their keys, and results of different calls never mix when
they are computed together.
"""

from __future__ import annotations

import importlib
import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    import dask
    import dask.array as da
    from dask.base import tokenize
    from dask.delayed import Delayed
except ImportError:  # pragma: no cover - depends on the installation
    raise ImportError(
        "velk_srm_tools' stacks need Dask: pip install 'dask[array]' "
        "(or, in a clone of velk-srm: pip install '.[dask]')"
    ) from None

from . import _table
from ._checks import DEFAULT_Q, grid_of, measure_arrays, ndim_value, stack_channel_axis, stack_mask
from ._engine import Images, Settings, adjacency_of, measured, segment_images, settings

__all__ = ["label_stack", "regions_stack", "StackRegions"]

# NumPy stacks are cut into chunks of whole images of about this many label
# bytes: big enough that scheduling costs little, small enough that two cores
# get work from a short stack.
NUMPY_CHUNK_BYTES = 16 * 2**20


@dataclass(frozen=True)
class _Plan:
    """A checked call: the stack chunked by whole images with their channels,
    the mask lined up with it, and the arguments each image is segmented with."""

    array: da.Array
    # The stack's rank, one (broadcast) chunk along the channel axis; along the
    # leading axes the stack's chunks (a mask per image) or one chunk of one.
    mask: da.Array | None
    settings: Settings  # of one image
    axis: int | None  # the channel axis, in the stack's axes from 0
    # Other images measured per region, chunked as the stack along the
    # leading axes, whole along the rest.
    measure: dict[str, da.Array] = field(default_factory=dict)

    @property
    def ndim(self) -> int:
        return self.settings.ndim

    @property
    def lead(self) -> int:
        return int(self.array.ndim) - self.ndim - (self.axis is not None)

    @property
    def channels(self) -> int:
        return 0 if self.axis is None else int(self.array.shape[self.axis])

    @property
    def pixel(self) -> np.dtype[Any]:
        return self.settings.dtype

    @property
    def token(self) -> str:
        s = self.settings
        return str(tokenize(self.array, self.mask, s.q, s.ndim, s.bits, s.min_size, self.axis, s.spacing,
                            sorted(self.measure.items())))


def _prepared(stack: Any, Q: Any, ndim: Any, bits: Any, min_size: Any, channel_axis: Any, mask: Any,
              caller: str, spacing: Any = None, measure: Any = None) -> _Plan:
    """Refuses at once what every image would refuse, so that a mistake is
    not found at compute time."""
    rank = ndim_value(ndim)
    array = stack if isinstance(stack, da.Array) else np.asarray(stack)
    axis = stack_channel_axis(channel_axis, array.shape, rank, caller)
    lead = array.ndim - rank - (axis is not None)
    checked = settings(tuple(array.shape[lead:]), array.dtype, Q, bits=bits, min_size=min_size,
                       channel_axis=None if axis is None else axis - lead, caller=caller, spacing=spacing)
    grid = grid_of(array.shape, axis)[lead:]
    whole = (-1,) * (array.ndim - lead)  # an image and its channels
    if isinstance(array, np.ndarray):
        per_chunk = max(1, NUMPY_CHUNK_BYTES // max(1, 4 * math.prod(grid)))
        # Images per chunk along the last leading axis; one along the others.
        leading = (1,) * (lead - 1) + ((per_chunk,) if lead else ())
        array = da.from_array(array, chunks=leading + whole)
    elif any(len(chunks) > 1 for chunks in array.chunks[lead:]):
        array = array.rechunk(array.chunks[:lead] + whole)
    lined = None if mask is None else _lined_up(mask, array, lead, grid, axis, caller)
    others = {}
    for name, values in measure_arrays(measure, tuple(array.shape[:lead]) + grid).items():
        lazy = values if isinstance(values, da.Array) else da.from_array(np.asarray(values))
        others[name] = lazy.rechunk(array.chunks[:lead] + (-1,) * (lazy.ndim - lead))
    return _Plan(array, lined, checked, axis, others)


def _lined_up(mask: ArrayLike, array: da.Array, lead: int, grid: tuple[int, ...], axis: int | None,
              caller: str) -> da.Array:
    """The mask as a Dask array of the stack's rank whose blocks meet the
    stack's: one mask per image is chunked as the stack along the leading
    axes; one mask for every image is a single block, broadcast to them all."""
    lazy = mask if isinstance(mask, da.Array) else np.asarray(mask)
    per_image = stack_mask(lazy.shape, lazy.dtype, grid, array.shape[:lead], caller)
    chunks = (array.chunks[:lead] if per_image else ()) + (-1,) * len(grid)
    lined: da.Array = lazy.rechunk(chunks) if isinstance(lazy, da.Array) else da.from_array(lazy, chunks=chunks)
    if not per_image:
        lined = lined[(None,) * lead]
    if axis is not None:
        lined = da.expand_dims(lined, axis)
    return lined


def _channel_axis_of(block: np.ndarray, settings: Settings) -> int | None:
    """The channel axis of a block (leading axes, then one image), or None."""
    if settings.channel_axis is None:
        return None
    return block.ndim - settings.ndim - 1 + settings.channel_axis


def _images(block: np.ndarray, mask: np.ndarray | None, settings: Settings, means: bool,
            measure: dict[str, np.ndarray] | None = None) -> Images:
    """Each image of a block segmented; the collapse warnings are raised here,
    in the task, where Dask's scheduler runs it."""
    axis = _channel_axis_of(block, settings)
    if mask is not None:
        if axis is not None:
            mask = np.squeeze(mask, axis)
        mask = np.broadcast_to(mask != 0, grid_of(block.shape, axis))
    found = segment_images(settings, block, mask, means=means, measure=measure)
    for collapse in found.collapses:
        warnings.warn(collapse, stacklevel=2)
    return found


def _labels_block(block: np.ndarray, mask: np.ndarray | None, settings: Settings) -> NDArray[np.uint32]:
    labels = _images(block, mask, settings, means=False).labels
    assert labels is not None
    return labels


def label_stack(
    stack: Any,
    Q: float = DEFAULT_Q,
    *,
    ndim: int = 2,
    bits: int | Literal["auto"] | None = "auto",
    min_size: int = 1,
    channel_axis: int | None = None,
    mask: ArrayLike | None = None,
) -> da.Array:
    """The labels of every image of a stack, as a lazy Dask array.

    Each image is numbered 1..R on its own, exactly as ``regions(image, Q,
    bits=bits, min_size=min_size, channel_axis=..., mask=...).labels``
    numbers it. Nothing runs until the result is computed, on any Dask
    scheduler. A chunk that cuts an image or its channels is merged with its
    neighbours, so that every image is segmented whole; the leading axes
    keep their chunks. A NumPy stack is cut into chunks of whole images.

    Parameters
    ----------
    stack : numpy.ndarray or dask.array.Array
        Integer pixels (uint8, uint16, uint32, int8, int16, int32) whose
        last `ndim` axes are one image (2) or volume (3), with any leading
        axes (time, position).
    Q : float, optional
        The merge test's Q, as `regions()` takes it.
    ndim : int, optional
        The rank of one image: 2 for images, 3 for volumes.
    bits : int or "auto" or None, optional
        As `regions()` takes it: "auto" (the default) shifts each image by
        its own minimum and measures it against its own span.
    min_size : int, optional
        Regions of fewer pixels are merged into a neighbour.
    channel_axis : int or None, optional
        Axis k of the stack (negative: from the end) holds the channels of
        each image, segmented together as `regions()` does; it must be one
        of the last ndim + 1 axes, which then are one image and its
        channels. The labels have the stack's shape without that axis.
    mask : array_like or dask.array.Array or None, optional
        Boolean (or integers, nonzero inside), either of the grid's shape
        (one image's shape without channels), one mask for every image, or
        of the stack's shape without its channel axis, one mask per image.
        Pixels outside are labelled 0.

    Returns
    -------
    dask.array.Array
        uint32 labels of the stack's shape (without its channel axis).

    Raises
    ------
    TypeError
        At once, for a pixel type or a mask type `regions()` does not take.
    ValueError
        At once, for what `regions()` would refuse for any image (Q, `bits`
        out of the type's range, `min_size`, `channel_axis`, the mask's
        shape) and an `ndim` other than 2 or 3. A value at or above
        ``2**bits`` is found, and raised, when the result is computed.

    Warns
    -----
    CollapseWarning
        When the result is computed, in the task, for each image that became
        one region as `regions()` warns.

    Examples
    --------
    >>> import numpy as np
    >>> from velk_srm_tools import label_stack
    >>> stack = np.zeros((3, 32, 32), dtype=np.uint8)
    >>> stack[:, :, 16:] = 100
    >>> labels = label_stack(stack)
    >>> labels.compute().max(axis=(1, 2)).tolist()
    [2, 2, 2]
    """
    plan = _prepared(stack, Q, ndim, bits, min_size, channel_axis, mask, "label_stack()")
    drop = [] if plan.axis is None else [plan.axis]
    rank = plan.array.ndim - len(drop)
    labels: da.Array = da.map_blocks(
        _labels_block, plan.array, plan.mask, drop_axis=drop, dtype=np.uint32,
        meta=np.empty((0,) * rank, dtype=np.uint32), name="velk-srm-labels-" + plan.token, settings=plan.settings,
    )
    return labels


def _regions_block(
    block: np.ndarray, mask: np.ndarray | None, start: tuple[int, ...], leading: tuple[int, ...], settings: Settings,
    measure: dict[str, np.ndarray],
) -> tuple[NDArray[np.uint32], np.ndarray, dict[str, NDArray[Any]]]:
    found = _images(block, mask, settings, means=True, measure=measure)
    assert found.labels is not None and found.means is not None
    parts = [(tuple(s + i for s, i in zip(start, index, strict=True)), table) for index, table in found.tables]
    axis = _channel_axis_of(block, settings)
    channels = 0 if axis is None else block.shape[axis]
    return found.labels, found.means, _table.join(parts, leading, settings.ndim, channels, settings.dtype,
                                                  spacing=found.spacing, measured=found.measured)


def _adjacency_block(labels: NDArray[np.uint32], start: tuple[int, ...], leading: tuple[int, ...],
                     ndim: int) -> dict[str, NDArray[Any]]:
    """The adjacency of each image of a block of labels, after its index."""
    parts = []
    for index in np.ndindex(*labels.shape[: labels.ndim - ndim]):
        where = tuple(s + i for s, i in zip(start, index, strict=True))
        parts.append((where, adjacency_of(labels[index])))
    return _table.join_adjacency(parts, leading)


def _frame(tables: list[dict[str, NDArray[Any]]], none: dict[str, NDArray[Any]]) -> Any:
    pd: Any = importlib.import_module("pandas")  # needed only here; no type stubs

    return pd.DataFrame(_table.concat(tables, none))


@dataclass(frozen=True)
class StackRegions:
    """The outcome of `regions_stack()`: labels, means and table of a stack, lazily.

    The three are computed together by one segmentation of each image:
    ``dask.compute(r.labels, r.means, r.table)``.

    Attributes
    ----------
    labels : dask.array.Array
        uint32, the stack's shape without its channel axis; each image
        numbered 1..R on its own.
    means : dask.array.Array
        The stack's shape (with its channel axis) and pixel type; each pixel
        holds its region's mean.
    table : dask.delayed.Delayed
        Computes to one pandas DataFrame of all images' regions: ``image``
        (the image's flat index over the leading axes, in C order),
        ``image-0``.. (its index along each leading axis), then the columns
        of ``regions().table``.
    adjacency : dask.delayed.Delayed
        Computes to one pandas DataFrame of each image's
        ``Regions.adjacency()``: the image's index columns, as in `table`,
        then ``label_a``, ``label_b`` and ``pairs``. Read from the labels:
        computed with them, it segments nothing again.
    """

    labels: da.Array
    means: da.Array
    table: Delayed
    adjacency: Delayed


def regions_stack(
    stack: Any,
    Q: float = DEFAULT_Q,
    *,
    ndim: int = 2,
    bits: int | Literal["auto"] | None = "auto",
    min_size: int = 1,
    channel_axis: int | None = None,
    mask: ArrayLike | None = None,
    spacing: Any = None,
    measure: Any = None,
) -> StackRegions:
    """Labels, means and one region table for every image of a stack, lazily.

    Takes what `label_stack()` takes. Each image is segmented once however
    many of the three are computed, as long as they are computed together;
    the table needs pandas.

    Parameters
    ----------
    stack : numpy.ndarray or dask.array.Array
        Integer pixels whose last `ndim` axes are one image, with any
        leading axes; as for `label_stack()`.
    Q : float, optional
        The merge test's Q.
    ndim : int, optional
        The rank of one image: 2 for images, 3 for volumes.
    bits : int or "auto" or None, optional
        As for `label_stack()`.
    min_size : int, optional
        Regions of fewer pixels are merged into a neighbour.
    channel_axis : int or None, optional
        The stack's axis that holds each image's channels; as for
        `label_stack()`.
    mask : array_like or dask.array.Array or None, optional
        One mask for every image or one per image; as for `label_stack()`.
    spacing : sequence of float or None, optional
        The size of a pixel along each axis of one image; as for
        `regions()`.
    measure : mapping of str to array_like or dask.array.Array, or None, optional
        Other images measured per region, as for `regions()`: each of the
        stack's shape without its channel axis (the leading axes and the
        grid), optionally with a channel axis of its own last.

    Returns
    -------
    StackRegions
        The lazy labels, means and table.

    Raises
    ------
    TypeError, ValueError
        At once, as `label_stack()` raises them.

    Warns
    -----
    CollapseWarning
        When the result is computed, as for `label_stack()`.

    Examples
    --------
    >>> import dask
    >>> import numpy as np
    >>> from velk_srm_tools import regions_stack
    >>> stack = np.zeros((2, 32, 32), dtype=np.uint8)
    >>> stack[:, :, 16:] = 100
    >>> found = regions_stack(stack)
    >>> labels, means, table = dask.compute(found.labels, found.means, found.table)
    >>> table[["image", "label", "area"]].values.tolist()
    [[0, 1, 512], [0, 2, 512], [1, 1, 512], [1, 2, 512]]
    """
    plan = _prepared(stack, Q, ndim, bits, min_size, channel_axis, mask, "regions_stack()", spacing, measure)
    array, lead, token = plan.array, plan.lead, plan.token
    leading = tuple(int(n) for n in array.shape[:lead])
    offsets = [np.cumsum((0, *chunks[:-1])) for chunks in array.chunks[:lead]]
    blocks = array.to_delayed()
    masks = None if plan.mask is None else plan.mask.to_delayed()
    others = {name: values.to_delayed() for name, values in plan.measure.items()}
    label_parts = np.empty(blocks.shape, dtype=object)
    mean_parts = np.empty(blocks.shape, dtype=object)
    tables, adjacencies = [], []
    run = dask.delayed(_regions_block, nout=3, pure=True)
    touching = dask.delayed(_adjacency_block, pure=True)
    for where in np.ndindex(*blocks.shape):
        start = tuple(int(offsets[k][where[k]]) for k in range(lead))
        shape = tuple(int(array.chunks[k][at]) for k, at in enumerate(where))
        # A mask of one block along an axis serves every block along it.
        mask = None if masks is None else masks[tuple(min(at, n - 1) for at, n in zip(where, masks.shape))]
        measure_blocks = {name: parts[where[:lead] + (0,) * (parts.ndim - lead)] for name, parts in others.items()}
        name = f"velk-srm-regions-{token}-" + "-".join(map(str, where))
        labels, means, table = run(blocks[where], mask, start, leading, plan.settings, measure_blocks,
                                   dask_key_name=name)
        label_parts[where] = da.from_delayed(labels, grid_of(shape, plan.axis), dtype=np.uint32)
        mean_parts[where] = da.from_delayed(means, shape, dtype=plan.pixel)
        tables.append(table)
        adjacencies.append(touching(labels, start, leading, plan.ndim,
                                    dask_key_name=f"velk-srm-adjacency-{token}-" + "-".join(map(str, where))))
    if plan.axis is not None:
        label_parts = label_parts.squeeze(plan.axis)  # the channels are one block
    none = _table.empty(plan.ndim, plan.channels, plan.pixel, lead=lead, spacing=plan.settings.spacing is not None,
                        measured=measured(plan.measure, lead + plan.ndim))
    frame = dask.delayed(_frame, pure=True)(tables, none, dask_key_name=f"velk-srm-table-{token}")
    nothing = _table.join_adjacency([], leading)
    adjacency = dask.delayed(_frame, pure=True)(adjacencies, nothing, dask_key_name=f"velk-srm-adjacency-{token}")
    return StackRegions(
        labels=da.block(label_parts.tolist()),
        means=da.block(mean_parts.tolist()),
        table=frame,
        adjacency=adjacency,
    )
