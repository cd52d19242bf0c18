"""Regions as polygons for GIS: the outline rings the native pass walks along
the pixels' edges, made into one shapely geometry per region, in the
image's coordinates, with the region table as attributes.

The rings' corners are integers, so every polygon is exact: its area is its
pixel count times the area of a pixel.
"""

from __future__ import annotations

import importlib
import math
import numbers
from typing import Any

import numpy as np

from . import _regions

__all__ = ["polygons", "affine_values", "GIS_HINT"]

#: What to install when the GIS libraries are missing.
GIS_HINT = 'pip install "velk-srm[gis]"'


def _require_geopandas() -> tuple[Any, Any]:
    # Imported by name: optional, and without type stubs.
    try:
        geopandas = importlib.import_module("geopandas")
        shapely = importlib.import_module("shapely")
    except ImportError as error:
        raise ImportError(f"polygons need geopandas and shapely, which are not installed ({error.name}); "
                          f"{GIS_HINT} installs them") from None
    return geopandas, shapely


def affine_values(transform: Any, name: str = "transform") -> tuple[float, ...]:
    """An affine map as its six numbers (a, b, c, d, e, f).

    Parameters
    ----------
    transform : affine.Affine or sequence of 6 numbers or None
        x' = a x + b y + c, y' = d x + e y + f; an object with attributes
        ``a`` .. ``f`` (``affine.Affine``, rasterio's transforms) or the six
        numbers in that order. None: the identity.
    name : str
        How the refusal names it.

    Returns
    -------
    tuple of float
        (a, b, c, d, e, f).

    Raises
    ------
    ValueError
        For anything but six finite numbers of an invertible map.
    """
    if transform is None:
        return (1.0, 0.0, 0.0, 0.0, 1.0, 0.0)
    if all(hasattr(transform, key) for key in "abcdef"):
        values = [getattr(transform, key) for key in "abcdef"]
    else:
        try:
            values = list(transform)
        except TypeError:
            raise ValueError(f"{name} must be an affine map (a, b, c, d, e, f), got {transform!r}") from None
    if len(values) != 6 or not all(isinstance(v, numbers.Real) and not isinstance(v, bool) and math.isfinite(v)
                                   for v in values):
        raise ValueError(f"{name} must be six finite numbers (a, b, c, d, e, f), got {tuple(values)!r}")
    a, b, c, d, e, f = (float(v) for v in values)
    if a * e - b * d == 0:
        raise ValueError(f"{name} maps the image onto a line (a*e - b*d is 0): {(a, b, c, d, e, f)}")
    return (a, b, c, d, e, f)


def polygons(labels: np.ndarray, table: dict[str, np.ndarray], transform: Any = None, crs: Any = None) -> Any:
    """One polygon per region of a 2-D label image, with its table's columns.

    Parameters
    ----------
    labels : numpy.ndarray of uint32
        2-D, regions 1..R (0: no region).
    table : dict of str to numpy.ndarray
        The region table, row i of label i + 1.
    transform : affine.Affine or sequence of 6 floats or None
        From pixel corners (x = column, y = row) to the image's coordinates;
        see `affine_values`.
    crs : object or None
        The coordinates' reference system, as geopandas takes it.

    Returns
    -------
    geopandas.GeoDataFrame
        The table's columns and each region's geometry.

    Raises
    ------
    ValueError
        For labels that are not 2-D, or a wrong transform.
    ImportError
        When geopandas or shapely is missing.
    """
    if labels.ndim != 2:
        raise ValueError(f"polygons are made of 2-D labels; these are {labels.ndim}-D (take one plane, "
                         "labels[k], and its table's rows)")
    a, b, c, d, e, f = affine_values(transform)
    geopandas, shapely = _require_geopandas()
    count = len(table["label"])
    ring_label, start, x, y = _regions.rings(np.ascontiguousarray(labels, dtype=np.uint32))
    rings = len(ring_label)
    lengths = np.diff(start)
    owner = np.repeat(np.arange(rings), lengths)
    # The shoelace areas in pixel corners, exact in float64: outer rings are
    # positive, holes negative.
    xs, ys = x.astype(np.float64), y.astype(np.float64)
    following = np.arange(len(xs)) + 1
    following[start[1:] - 1] = start[:-1]
    signed = np.zeros(rings)
    np.add.at(signed, owner, xs * ys[following] - xs[following] * ys)
    outer = signed > 0
    coords = np.column_stack([a * xs + b * ys + c, d * xs + e * ys + f])
    ring_geometries = shapely.linearrings(coords, indices=owner)
    # A region's outer ring comes first (it holds its first pixel's top
    # edge), its holes after; one outer ring per region for the regions of
    # a run, which are 4-connected.
    order = np.lexsort((~outer, ring_label))
    by_region = ring_label[order]
    shells = np.bincount(ring_label[outer], minlength=count + 1)[1:]
    geometries = np.empty(count, dtype=object)
    simple = np.flatnonzero(shells == 1) + 1
    keep = np.isin(by_region, simple)
    made = shapely.polygons(ring_geometries[order[keep]], indices=np.searchsorted(simple, by_region[keep]))
    geometries[simple - 1] = made
    for label in np.flatnonzero(shells > 1) + 1:
        # Parts that meet at corners only: each outer ring less the holes.
        mine = ring_label == label
        parts = shapely.polygons(ring_geometries[mine & outer])
        holes = shapely.polygons(ring_geometries[mine & ~outer])
        geometries[label - 1] = shapely.difference(shapely.union_all(parts), shapely.union_all(holes))
    return geopandas.GeoDataFrame(dict(table), geometry=list(geometries), crs=crs)
