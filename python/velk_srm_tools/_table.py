"""The region table, declared once: its columns and their types as data, and
the few ways of making one (from a run, empty, joined over the images of a
stack, planes lifted into a volume). Every front end builds its tables here,
so a column added to `COLUMNS` reaches them all.

A table is a dict of 1-D arrays named as `skimage.measure.regionprops_table`
names its columns, with its `spacing` semantics: with a spacing, `area` is
the physical area (or volume) and the centroids are in physical units, while
`num_pixels` and the boxes stay in pixels. Row i describes label i + 1.
Other images measured per region (`Measured`) add four columns each, after
the segmented image's own.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Column", "COLUMNS", "MEASURED", "Measured", "INDEX", "ADJACENCY", "names", "dtypes", "from_run", "empty",
           "join", "join_adjacency", "concat", "planes_as_volume"]

Table = dict[str, NDArray[Any]]


@dataclass(frozen=True)
class Column:
    """One measurement of the region table: a row of `COLUMNS`.

    Attributes
    ----------
    name : str
        The column's name, or the stem of its columns' names.
    dtype : str
        A NumPy type name; "pixel" is the image's pixel type, "values" that
        of a measured image, "area" int64 in pixels or float64 with a
        spacing.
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
    Column("area", "area", "region"),
    Column("num_pixels", "int64", "region"),
    Column("bbox", "int64", "bbox"),
    Column("centroid", "float64", "axis"),
    Column("intensity_mean", "float64", "channel"),
    Column("intensity_min", "pixel", "channel"),
    Column("intensity_max", "pixel", "channel"),
    Column("intensity_std", "float64", "channel"),
)

#: The columns of each other image measured per region, named NAME_mean, ...
#: (population standard deviation, as regionprops_table's intensity_std).
MEASURED: tuple[Column, ...] = (
    Column("mean", "float64", "channel"),
    Column("min", "values", "channel"),
    Column("max", "values", "channel"),
    Column("std", "float64", "channel"),
)


@dataclass(frozen=True)
class Measured:
    """Another image measured per region: what its columns need.

    Attributes
    ----------
    name : str
        The stem of its columns' names: NAME_mean, NAME_min, ...
    channels : int
        Its number of channels; 0 for one value per pixel.
    dtype : numpy.dtype
        Its values' type, that of its min and max columns.
    """

    name: str
    channels: int
    dtype: np.dtype[Any]

# The columns a stack's table puts first: the image's flat index over the
# leading axes (C order), then its index along each of them.
INDEX = "image"


def _names_of(column: Column, ndim: int, channels: int, stem: str = "") -> list[str]:
    name = f"{stem}_{column.name}" if stem else column.name
    if column.per == "region" or (column.per == "channel" and not channels):
        return [name]
    count = {"axis": ndim, "bbox": 2 * ndim, "channel": channels}[column.per]
    return [f"{name}-{k}" for k in range(count)]


def _columns(ndim: int, channels: int, measured: Sequence[Measured]) -> list[tuple[Column, list[str], Measured | None]]:
    """Every column of a table, with its names and the measured image it belongs to."""
    found: list[tuple[Column, list[str], Measured | None]] = [
        (column, _names_of(column, ndim, channels), None) for column in COLUMNS]
    found += [(column, _names_of(column, ndim, other.channels, other.name), other)
              for other in measured for column in MEASURED]
    return found


def names(ndim: int, channels: int = 0, measured: Sequence[Measured] = ()) -> list[str]:
    """The column names of the table of a grid.

    Parameters
    ----------
    ndim : int
        The grid's rank.
    channels : int
        The number of channels; 0 for greyscale.
    measured : sequence of Measured
        The other images measured per region, in order.

    Returns
    -------
    list of str
        The names, in the table's order.
    """
    return [name for _, columns, _ in _columns(ndim, channels, measured) for name in columns]


def dtypes(ndim: int, channels: int, pixel: Any, *, spacing: bool = False,
           measured: Sequence[Measured] = ()) -> dict[str, np.dtype[Any]]:
    """Each column's type, in order.

    Parameters
    ----------
    ndim : int
        The grid's rank.
    channels : int
        The number of channels; 0 for greyscale.
    pixel : dtype-like
        The image's pixel type, of the "pixel" columns.
    spacing : bool
        Whether the table is in physical units (`area` in float64).
    measured : sequence of Measured
        The other images measured per region, in order.

    Returns
    -------
    dict of str to numpy.dtype
        The types by column name, in the table's order.
    """
    def dtype(column: Column, other: Measured | None) -> np.dtype[Any]:
        if column.dtype == "pixel":
            return np.dtype(pixel)
        if column.dtype == "values":
            assert other is not None
            return np.dtype(other.dtype)
        if column.dtype == "area":
            return np.dtype(np.float64 if spacing else np.int64)
        return np.dtype(column.dtype)

    return {name: dtype(column, other) for column, columns, other in _columns(ndim, channels, measured)
            for name in columns}


def from_run(values: dict[str, Any], ndim: int, channels: int, *, spacing: Sequence[float] | None = None,
             measured: dict[Measured, dict[str, Any]] | None = None) -> Table:
    """The table of one run.

    Parameters
    ----------
    values : dict
        For each column of `COLUMNS` but the label and `num_pixels`: one
        array ("region"; "area" holds the pixel counts), a list of arrays
        ("axis", "bbox"; centroids in pixels), or an array of C values per
        region, region-major ("channel").
    ndim : int
        The grid's rank.
    channels : int
        The number of channels C; 0 for greyscale.
    spacing : sequence of float or None
        The size of a pixel along each grid axis: `area` becomes the
        physical area and the centroids are scaled; None: pixels.
    measured : dict or None
        For each other image measured, its values of each column of
        `MEASURED`, region-major as a "channel" column.

    Returns
    -------
    dict of str to numpy.ndarray
        The table; a channel's column is a strided view of the run's rows.
    """
    count = len(values["area"])
    others = measured or {}
    columns = {**values, "num_pixels": values["area"]}
    if spacing is not None:
        columns["area"] = values["area"] * float(np.prod(np.asarray(spacing, np.float64)))
        columns["centroid"] = [np.asarray(c, np.float64) * float(s) for c, s in zip(values["centroid"], spacing,
                                                                                    strict=True)]
    table: Table = {}
    for column, names_, other in _columns(ndim, channels, list(others)):
        source = columns if other is None else others[other]
        width = channels if other is None else other.channels
        if column.name == "label":
            table["label"] = np.arange(1, count + 1, dtype=np.int64)
        elif column.per == "channel" and width:
            # One column per channel; a column is a strided view of the run's rows.
            rows = np.asarray(source[column.name]).reshape(count, width)
            table.update((name, rows[:, c]) for c, name in enumerate(names_))
        elif column.per in ("axis", "bbox"):
            table.update(zip(names_, source[column.name], strict=True))
        else:
            table[names_[0]] = source[column.name]
    return table


def empty(ndim: int, channels: int, pixel: Any, lead: int | None = None, *, spacing: bool = False,
          measured: Sequence[Measured] = ()) -> Table:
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
    spacing : bool
        Whether the table is in physical units.
    measured : sequence of Measured
        The other images measured per region.

    Returns
    -------
    dict of str to numpy.ndarray
        Every column, of length 0.
    """
    table: Table = {} if lead is None else _index_columns(lead, 0, ())
    table.update((name, np.zeros(0, dtype)) for name, dtype in
                 dtypes(ndim, channels, pixel, spacing=spacing, measured=measured).items())
    return table


def _index_columns(lead: int, count: int, where: tuple[int, ...], flat: int = 0) -> Table:
    columns: Table = {INDEX: np.full(count, flat, dtype=np.int64)}
    columns.update((f"{INDEX}-{axis}", np.full(count, at, dtype=np.int64)) for axis, at in enumerate(where))
    if not where:
        columns.update((f"{INDEX}-{axis}", np.zeros(count, np.int64)) for axis in range(lead))
    return columns


def _indexed(parts: Sequence[tuple[tuple[int, ...], Table]], leading: tuple[int, ...]) -> list[Table]:
    """Each part's rows after its image's index columns."""
    tables = []
    for where, table in parts:
        flat = int(np.ravel_multi_index(where, leading)) if leading else 0
        rows = _index_columns(len(leading), len(next(iter(table.values()))), tuple(where), flat)
        rows.update(table)
        tables.append(rows)
    return tables


def join(parts: Sequence[tuple[tuple[int, ...], Table]], leading: tuple[int, ...], ndim: int, channels: int,
         pixel: Any, *, spacing: bool = False, measured: Sequence[Measured] = ()) -> Table:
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
    spacing : bool
        Whether the tables are in physical units, for a table of no part.
    measured : sequence of Measured
        The other images measured per region, for a table of no part.

    Returns
    -------
    dict of str to numpy.ndarray
        The rows of every part, each with its image's index as columns
        (`INDEX`, then one per leading axis) before the image's own.
    """
    return concat(_indexed(parts, leading), empty(ndim, channels, pixel, lead=len(leading), spacing=spacing, measured=measured))


#: The columns of an adjacency table: a pair of touching regions, and the
#: number of neighbour pixel pairs between them.
ADJACENCY: tuple[str, ...] = ("label_a", "label_b", "pairs")


def join_adjacency(parts: Sequence[tuple[tuple[int, ...], Table]], leading: tuple[int, ...]) -> Table:
    """One adjacency table of the images of a stack.

    Parameters
    ----------
    parts : sequence of (tuple of int, dict)
        Each image's index along the leading axes and its adjacency.
    leading : tuple of int
        The shape of the leading axes.

    Returns
    -------
    dict of str to numpy.ndarray
        The rows of every part after its image's index columns, as `join`
        puts them.
    """
    tables = _indexed(parts, leading)
    none = _index_columns(len(leading), 0, ())
    none.update((name, np.zeros(0, np.int64)) for name in ADJACENCY)
    return concat(tables, none)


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


def planes_as_volume(tables: Sequence[Table], channels: int, pixel: Any, *, spacing: Sequence[float] | None = None,
                     measured: Sequence[Measured] = ()) -> Table:
    """The tables of the planes of a volume as one table of the volume.

    Parameters
    ----------
    tables : sequence of dict
        The table of each plane, in order, each numbered 1..R on its own,
        with the spacing of the plane's two axes if `spacing` is given.
    channels : int
        The number of channels; 0 for greyscale.
    pixel : dtype-like
        The image's pixel type.
    spacing : sequence of float or None
        The volume's spacing, three values: the plane step first.
    measured : sequence of Measured
        The other images measured per region.

    Returns
    -------
    dict of str to numpy.ndarray
        The volume's table: labels continue from plane to plane, the
        plane's index becomes axis 0 of the boxes and centroids (times the
        plane step, with a spacing), and an area is a volume.
    """
    lifted: list[Table] = []
    offset = 0
    step = 1.0 if spacing is None else float(spacing[0])
    for k, table in enumerate(tables):
        count = len(table["label"])
        plane = np.full(count, k, dtype=np.int64)
        rows: Table = {}
        for (column, inner, _), (_, outer, _) in zip(_columns(2, channels, measured), _columns(3, channels, measured),
                                                     strict=True):
            if column.name == "label":
                rows["label"] = table["label"] + offset
            elif column.name == "area" and spacing is not None:
                rows["area"] = table["num_pixels"] * float(np.prod(np.asarray(spacing, np.float64)))
            elif column.per == "bbox":
                values = [plane, table[inner[0]], table[inner[1]], plane + 1, table[inner[2]], table[inner[3]]]
                rows.update(zip(outer, values, strict=True))
            elif column.per == "axis":
                rows.update(zip(outer, [plane * step, *(table[name] for name in inner)], strict=True))
            else:
                rows.update((name, table[name]) for name in outer)
        lifted.append(rows)
        offset += count
    return concat(lifted, empty(3, channels, pixel, spacing=spacing is not None, measured=measured))
