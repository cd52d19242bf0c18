"""Tools around the velk_srm extension: `segment()` for the mean image,
`regions()` for labels, means and a region table from one run,
`label_stack()` and `regions_stack()` for stacks as Dask arrays, the
`velk-srm` command line for image files and OME-Zarr images, the napari
plugin, and the demo.

Both functions pick the segmenter from the array's rank and pixel type.
Unlike the classes, which cast any input to their pixel type, they refuse
what they cannot take as it is: 8-, 16- and 32-bit integers of either sign
are taken exactly; `to_levels()` maps floats onto integer levels.
"""

from __future__ import annotations

import importlib
import importlib.metadata
from typing import TYPE_CHECKING, Any

from ._checks import DEFAULT_Q, PIXEL_TYPES
from ._core import ChannelAxisWarning, CollapseWarning, Regions, regions, segment
from .convert import to_levels

if TYPE_CHECKING:
    from .stack import StackRegions, label_stack, regions_stack

__all__ = [
    "segment", "regions", "Regions", "CollapseWarning", "ChannelAxisWarning", "to_levels", "PIXEL_TYPES", "DEFAULT_Q",
    "label_stack", "regions_stack", "StackRegions",
]

__version__ = importlib.metadata.version("velk-srm")

# Stacks need Dask, an optional dependency: imported on first use.
_LAZY = {"label_stack", "regions_stack", "StackRegions"}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        return getattr(importlib.import_module(".stack", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY})
