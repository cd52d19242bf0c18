"""Regions as polygons in a GeoPackage, for QGIS and GeoPandas."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

from ._atomic import write_atomically
from ._common import FileError

#: The coordinate system of polygons in pixel corners (x = column, y = row,
#: downwards), for an image that states none: GIS tools then show the
#: layer as an engineering system instead of guessing a map.
PIXEL_CRS = ('ENGCRS["image pixels",EDATUM["image"],CS[Cartesian,2],'
             'AXIS["x (column)",east,ORDER[1],LENGTHUNIT["unknown",1]],'
             'AXIS["y (row)",south,ORDER[2],LENGTHUNIT["unknown",1]]]')

#: What to install for polygons.
GIS_PACKAGES = ("geopandas", "shapely", "pyproj", "pyogrio")


def require_gis() -> None:
    """Refuse polygons, before any pixel is segmented, when their libraries are missing.

    Raises
    ------
    FileError
        Naming the missing packages and the extra that installs them.
    """
    import importlib.util

    missing = [name for name in GIS_PACKAGES if importlib.util.find_spec(name) is None]
    if missing:
        raise FileError(f"--polygons needs {' and '.join(missing)}, not installed: pip install "
                        f"{' '.join(missing)} (or pip install 'velk-srm[gis]')")


def write_polygons(target: Path, frame: Any) -> None:
    """Write regions' polygons as a GeoPackage of one layer, "regions".

    Parameters
    ----------
    target : Path
        The .gpkg file to write, through `write_atomically`.
    frame : geopandas.GeoDataFrame
        One row per region; without a coordinate system, the pixels'
        (`PIXEL_CRS`).

    Raises
    ------
    FileError
        When the file cannot be written.
    """
    if frame.crs is None:
        frame = frame.set_crs(PIXEL_CRS)

    def save(path: Path) -> None:
        # GDAL makes the database itself, under the name of its format; the
        # name starts as the temporary's, so leftovers are found alike.
        made = path.with_name(path.name + ".gpkg")
        try:
            frame.to_file(made, driver="GPKG", layer="regions", engine="pyogrio")
            os.replace(made, path)
        except OSError:
            raise
        except Exception as error:  # GDAL's errors
            raise FileError(f"cannot write {target}: {error}") from None
        finally:
            made.unlink(missing_ok=True)

    write_atomically(target, save)
