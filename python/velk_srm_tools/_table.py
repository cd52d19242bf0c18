"""The region table, declared once: its columns and their types as data, and
the few ways of making one (from a run, empty, joined over the images of a
stack, planes lifted into a volume). Every front end builds its tables here,
so a column added to `COLUMNS` reaches them all.

A table is a dict of 1-D arrays named as `skimage.measure.regionprops_table`
names its columns; row i describes label i + 1.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Column", "COLUMNS", "INDEX", "names", "dtypes", "from_run", "empty", "join", "concat",
           "planes_as_volume"]

Table = dict[str, NDArray[Any]]


@dataclass(frozen=True)
class Column:
    """One measurement of the region table: a row of `COLUMNS`.

    Attributes
    ----------
    name : str
        The column's name, or the stem of its columns' names.
    dtype : str
        A NumPy type name; "pixel" is the image's pixel type.
    per : str
        How many columns it makes: "region" one, "axis" one per axis of the
        grid (name-0, ...), "bbox" two per axis (the lows, then the highs,
        exclusive), "channel" one, or one per channel (name-0, ...) when
        the image has a channel axis.
    """

    name: str
    dtype: str
    per: str


COLUMNS: tuple[Column, ...] = (
    Column("label", "int64", "region"),
    Column("area", "int64", "region"),
    Column("bbox", "int64", "bbox"),
    Column("centroid", "float64", "axis"),
    Column("intensity_mean", "float64", "channel"),
    Column("intensity_min", "pixel", "channel"),
    Column("intensity_max", "pixel", "channel"),
)

# The columns a stack's table puts first: the image's flat index over the
# leading axes (C order), then its index along each of them.
INDEX = "image"


def _names_of(column: Column, ndim: int, channels: int) -> list[str]:
    if column.per == "region" or (column.per == "channel" and not channels):
        return [column.name]
    count = {"axis": ndim, "bbox": 2 * ndim, "channel": channels}[column.per]
    return [f"{column.name}-{k}" for k in range(count)]


def names(ndim: int, channels: int = 0) -> list[str]:
    """The column names of the table of a grid.

    Parameters
    ----------
    ndim : int
        The grid's rank.
    channels : int
        The number of channels; 0 for greyscale.

    Returns
    -------
    list of str
        The names, in the table's order.
    """
    return [name for column in COLUMNS for name in _names_of(column, ndim, channels)]


def dtypes(ndim: int, channels: int, pixel: Any) -> dict[str, np.dtype[Any]]:
    """Each column's type, in order.

    Parameters
    ----------
    ndim : int
        The grid's rank.
    channels : int
        The number of channels; 0 for greyscale.
    pixel : dtype-like
        The image's pixel type, of the "pixel" columns.

    Returns
    -------
    dict of str to numpy.dtype
        The types by column name, in the table's order.
    """
    return {
        name: np.dtype(pixel if column.dtype == "pixel" else column.dtype)
        for column in COLUMNS
        for name in _names_of(column, ndim, channels)
    }


def from_run(values: dict[str, Any], ndim: int, channels: int) -> Table:
    """The table of one run.

    Parameters
    ----------
    values : dict
        For each column of `COLUMNS` but the label: one array ("region"), a
        list of arrays ("axis", "bbox"), or an array of C values per
        region, region-major ("channel").
    ndim : int
        The grid's rank.
    channels : int
        The number of channels C; 0 for greyscale.

    Returns
    -------
    dict of str to numpy.ndarray
        The table; a channel's column is a strided view of the run's rows.
    """
    count = len(values["area"])
    table: Table = {}
    for column in COLUMNS:
        columns = _names_of(column, ndim, channels)
        if column.name == "label":
            table["label"] = np.arange(1, count + 1, dtype=np.int64)
        elif column.per == "channel" and channels:
            # One column per channel; a column is a strided view of the run's rows.
            rows = np.asarray(values[column.name]).reshape(count, channels)
            table.update((name, rows[:, c]) for c, name in enumerate(columns))
        elif column.per in ("axis", "bbox"):
            table.update(zip(columns, values[column.name], strict=True))
        else:
            table[column.name] = values[column.name]
    return table


def empty(ndim: int, channels: int, pixel: Any, lead: int | None = None) -> Table:
    """A table of no region.

    Parameters
    ----------
    ndim : int
        The grid's rank.
    channels : int
        The number of channels; 0 for greyscale.
    pixel : dtype-like
        The image's pixel type.
    lead : int or None
        The number of leading axes of a stack, whose index columns come
        first; None for one image.

    Returns
    -------
    dict of str to numpy.ndarray
        Every column, of length 0.
    """
    table: Table = {} if lead is None else _index_columns(lead, 0, ())
    table.update((name, np.zeros(0, dtype)) for name, dtype in dtypes(ndim, channels, pixel).items())
    return table


def _index_columns(lead: int, count: int, where: tuple[int, ...], flat: int = 0) -> Table:
    columns: Table = {INDEX: np.full(count, flat, dtype=np.int64)}
    columns.update((f"{INDEX}-{axis}", np.full(count, at, dtype=np.int64)) for axis, at in enumerate(where))
    if not where:
        columns.update((f"{INDEX}-{axis}", np.zeros(count, np.int64)) for axis in range(lead))
    return columns


def join(parts: Sequence[tuple[tuple[int, ...], Table]], leading: tuple[int, ...], ndim: int, channels: int,
         pixel: Any) -> Table:
    """One table of the images of a stack.

    Parameters
    ----------
    parts : sequence of (tuple of int, dict)
        Each image's index along the leading axes and its table.
    leading : tuple of int
        The shape of the leading axes.
    ndim : int
        The grid's rank.
    channels : int
        The number of channels; 0 for greyscale.
    pixel : dtype-like
        The image's pixel type, for a table of no part.

    Returns
    -------
    dict of str to numpy.ndarray
        The rows of every part, each with its image's index as columns
        (`INDEX`, then one per leading axis) before the image's own.
    """
    tables = []
    for where, table in parts:
        flat = int(np.ravel_multi_index(where, leading)) if leading else 0
        rows = _index_columns(len(leading), len(table["label"]), tuple(where), flat)
        rows.update(table)
        tables.append(rows)
    return concat(tables, empty(ndim, channels, pixel, lead=len(leading)))


def concat(tables: Sequence[Table], none: Table) -> Table:
    """The rows of several tables of the same columns, one after the other.

    Parameters
    ----------
    tables : sequence of dict
        Tables of the same columns.
    none : dict
        The table to give when there is no table.

    Returns
    -------
    dict of str to numpy.ndarray
        The joined table; a copy of `none` when `tables` is empty.
    """
    if not tables:
        return dict(none)
    return {name: np.concatenate([table[name] for table in tables]) for name in tables[0]}


def planes_as_volume(tables: Sequence[Table], channels: int, pixel: Any) -> Table:
    """The tables of the planes of a volume as one table of the volume.

    Parameters
    ----------
    tables : sequence of dict
        The table of each plane, in order, each numbered 1..R on its own.
    channels : int
        The number of channels; 0 for greyscale.
    pixel : dtype-like
        The image's pixel type.

    Returns
    -------
    dict of str to numpy.ndarray
        The volume's table: labels continue from plane to plane, the
        plane's index becomes axis 0 of the boxes and centroids.
    """
    lifted: list[Table] = []
    offset = 0
    for k, table in enumerate(tables):
        count = len(table["label"])
        plane = np.full(count, k, dtype=np.int64)
        rows: Table = {}
        for column in COLUMNS:
            inner = _names_of(column, 2, channels)
            outer = _names_of(column, 3, channels)
            if column.name == "label":
                rows["label"] = table["label"] + offset
            elif column.per == "bbox":
                values = [plane, table[inner[0]], table[inner[1]], plane + 1, table[inner[2]], table[inner[3]]]
                rows.update(zip(outer, values, strict=True))
            elif column.per == "axis":
                dtype = np.dtype(column.dtype)
                rows.update(zip(outer, [plane.astype(dtype), *(table[name] for name in inner)], strict=True))
            else:
                rows.update((name, table[name]) for name in outer)
        lifted.append(rows)
        offset += count
    return concat(lifted, empty(3, channels, pixel))
