"""Stacks of images as Dask arrays: each image or volume of a stack is
segmented whole, on its own, by `regions()`, on whatever scheduler computes
the result (threads, processes, a `distributed` cluster).

The last `ndim` axes of a stack are one image (2) or volume (3); any leading
axes (time, channel, position) index the images. Chunks that cut an image are
merged first, since an image must be segmented whole to give the result of
`regions()`; the leading axes keep their chunks, so a chunk of k images is one
task that segments them one after the other.
"""

from __future__ import annotations

import importlib
import math
import numbers
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

try:
    import dask
    import dask.array as da
    from dask.delayed import Delayed
except ImportError:  # pragma: no cover - depends on the installation
    raise ImportError(
        "velk_srm_tools' stacks need Dask: pip install 'dask[array]' "
        "(or, in a clone of velk-srm: pip install '.[dask]')"
    ) from None

from . import DEFAULT_Q, PIXEL_TYPES, regions
from ._checks import q_value

__all__ = ["label_stack", "regions_stack", "StackRegions"]

# NumPy stacks are cut into chunks of whole images of about this many label
# bytes: big enough that scheduling costs little, small enough that two cores
# get work from a short stack.
NUMPY_CHUNK_BYTES = 16 * 2**20

# The columns of a region table, before the per-image index columns.
_TABLE_COLUMNS = ("label", "area", "bbox", "centroid", "intensity_mean", "intensity_min", "intensity_max")


def _prepared(stack: Any, Q: Any, ndim: Any, bits: Any, min_size: Any) -> tuple[da.Array, float]:
    """The stack as a Dask array chunked by whole images; refuses at once what
    every image would refuse, so that a mistake is not found at compute time."""
    q = q_value(Q)
    if isinstance(ndim, bool) or ndim not in (2, 3):
        raise ValueError(f"ndim must be 2 (images) or 3 (volumes), got {ndim!r}")
    if isinstance(min_size, bool) or not isinstance(min_size, numbers.Integral):
        raise TypeError(f"min_size must be a whole number, got {type(min_size).__name__}")
    if min_size < 1:
        raise ValueError(f"min_size must be 1 or more, got {min_size}")
    array = stack if isinstance(stack, da.Array) else np.asarray(stack)
    if array.ndim < ndim:
        raise ValueError(
            f"the last {ndim} axes of the stack are one {'image' if ndim == 2 else 'volume'}, "
            f"but it has rank {array.ndim} (shape {array.shape})"
        )
    dtype = np.dtype(array.dtype)
    if dtype.newbyteorder("=") not in PIXEL_TYPES:
        raise TypeError(
            f"label_stack() takes uint8, uint16 or uint32 pixels, got {dtype}; "
            "convert explicitly first (nothing is cast here)"
        )
    type_bits = dtype.itemsize * 8
    if bits is not None:
        if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
            raise TypeError(f"bits must be a whole number, got {type(bits).__name__}")
        if not 1 <= int(bits) <= type_bits:
            raise ValueError(f"bits must be 1..{type_bits} for {dtype} pixels, got {bits}")
    lead = array.ndim - ndim
    if isinstance(array, np.ndarray):
        image_bytes = 4 * math.prod(array.shape[lead:])
        per_chunk = max(1, NUMPY_CHUNK_BYTES // max(1, image_bytes))
        # Images per chunk along the last leading axis; one along the others.
        leading = tuple(1 for _ in range(lead - 1)) + ((per_chunk,) if lead else ())
        return da.from_array(array, chunks=leading + (-1,) * ndim), q
    whole = {axis: -1 for axis in range(lead, array.ndim)}
    if any(len(array.chunks[axis]) > 1 for axis in whole):
        array = array.rechunk(whole)
    return array, q


def _segment_images(block: np.ndarray, q: float, ndim: int, bits: int | None, min_size: int) -> NDArray[np.uint32]:
    labels = np.empty(block.shape, dtype=np.uint32)
    for index in np.ndindex(*block.shape[: block.ndim - ndim]):
        labels[index] = regions(block[index], q, bits=bits, min_size=min_size).labels
    return labels


def label_stack(
    stack: Any,
    Q: float = DEFAULT_Q,
    *,
    ndim: int = 2,
    bits: int | None = None,
    min_size: int = 1,
) -> da.Array:
    """The labels of every image of a stack, as a lazy Dask array.

    `stack` is a NumPy or Dask array of uint8, uint16 or uint32 pixels whose
    last `ndim` axes are one image (2) or volume (3), with any leading axes.
    The result has the stack's shape and uint32 labels; each image is
    numbered 1..R on its own, exactly as `regions(image, Q, bits=bits,
    min_size=min_size).labels` numbers it. Nothing runs until the result is
    computed, on any Dask scheduler.

    A chunk that cuts an image is merged with its neighbours, so that every
    image is segmented whole; the leading axes keep their chunks. A NumPy
    stack is cut into chunks of whole images.

    Raises at once what `regions()` would raise for any image (pixel type,
    Q, bits out of the type's range, min_size); a value at or above 2**bits
    is found, and raised, when the result is computed.
    """
    array, q = _prepared(stack, Q, ndim, bits, min_size)
    labels: da.Array = da.map_blocks(
        _segment_images, array, q, ndim, bits, int(min_size), dtype=np.uint32, name="velk-srm-labels",
    )
    return labels


def _regions_block(
    block: np.ndarray, q: float, ndim: int, bits: int | None, min_size: int,
    start: tuple[int, ...], leading: tuple[int, ...],
) -> tuple[NDArray[np.uint32], np.ndarray, dict[str, NDArray[Any]]]:
    labels = np.empty(block.shape, dtype=np.uint32)
    means = np.empty(block.shape, dtype=block.dtype.newbyteorder("="))
    parts: list[dict[str, NDArray[Any]]] = []
    for index in np.ndindex(*block.shape[: block.ndim - ndim]):
        found = regions(block[index], q, bits=bits, min_size=min_size)
        labels[index] = found.labels
        means[index] = found.means
        where = tuple(s + i for s, i in zip(start, index))
        flat = int(np.ravel_multi_index(where, leading)) if leading else 0
        count = found.count
        part: dict[str, NDArray[Any]] = {"image": np.full(count, flat, dtype=np.int64)}
        part.update((f"image-{axis}", np.full(count, at, dtype=np.int64)) for axis, at in enumerate(where))
        part.update(found.table)
        parts.append(part)
    table = {name: np.concatenate([p[name] for p in parts]) for name in parts[0]} if parts else {}
    return labels, means, table


def _empty_table(ndim: int, lead: int, dtype: np.dtype[Any]) -> dict[str, NDArray[Any]]:
    probe = regions(np.zeros((1,) * ndim, dtype=dtype.newbyteorder("=")))
    table: dict[str, NDArray[Any]] = {"image": np.zeros(0, np.int64)}
    table.update((f"image-{axis}", np.zeros(0, np.int64)) for axis in range(lead))
    table.update((name, column[:0]) for name, column in probe.table.items())
    return table


def _frame(tables: list[dict[str, NDArray[Any]]], empty: dict[str, NDArray[Any]]) -> Any:
    pd: Any = importlib.import_module("pandas")  # needed only here; no type stubs

    filled = [t for t in tables if t]
    if not filled:
        return pd.DataFrame(empty)
    return pd.DataFrame({name: np.concatenate([t[name] for t in filled]) for name in filled[0]})


@dataclass(frozen=True)
class StackRegions:
    """The outcome of `regions_stack()`: lazy, and computed together by one
    segmentation of each image (`dask.compute(r.labels, r.means, r.table)`).

    - `labels`: uint32, the stack's shape; each image numbered 1..R on its own.
    - `means`: the stack's shape and pixel type; each pixel holds its region's mean.
    - `table`: a Dask Delayed that computes to one pandas DataFrame of all
      images' regions: `image` (the image's flat index over the leading axes,
      in C order), `image-0`.. (its index along each leading axis), then the
      columns of `regions().table`.
    """

    labels: da.Array
    means: da.Array
    table: Delayed


def regions_stack(
    stack: Any,
    Q: float = DEFAULT_Q,
    *,
    ndim: int = 2,
    bits: int | None = None,
    min_size: int = 1,
) -> StackRegions:
    """Labels, means and one region table for every image of a stack, lazily.

    Takes what `label_stack()` takes. Each image is segmented once however
    many of the three are computed, as long as they are computed together;
    the table needs pandas.
    """
    array, q = _prepared(stack, Q, ndim, bits, min_size)
    lead = array.ndim - ndim
    leading = tuple(int(n) for n in array.shape[:lead])
    offsets = [np.cumsum((0, *chunks[:-1])) for chunks in array.chunks[:lead]]
    blocks = array.to_delayed()
    label_parts = np.empty(blocks.shape, dtype=object)
    mean_parts = np.empty(blocks.shape, dtype=object)
    tables = []
    means_dtype = np.dtype(array.dtype).newbyteorder("=")
    run = dask.delayed(_regions_block, nout=3, pure=True)
    for where in np.ndindex(*blocks.shape):
        start = tuple(int(offsets[axis][where[axis]]) for axis in range(lead))
        shape = tuple(int(array.chunks[axis][where[axis]]) for axis in range(array.ndim))
        labels, means, table = run(blocks[where], q, ndim, bits, int(min_size), start, leading)
        label_parts[where] = da.from_delayed(labels, shape, dtype=np.uint32)
        mean_parts[where] = da.from_delayed(means, shape, dtype=means_dtype)
        tables.append(table)
    empty = _empty_table(ndim, lead, np.dtype(array.dtype))
    return StackRegions(
        labels=da.block(label_parts.tolist()),
        means=da.block(mean_parts.tolist()),
        table=dask.delayed(_frame, pure=True)(tables, empty),
    )
