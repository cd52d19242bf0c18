"""Labels, means and region table from one segmentation run (private: use velk_srm_tools.regions)."""

from typing import TypeAlias, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

_T = TypeVar("_T", np.uint8, np.uint16, np.uint32)

# channels 0: the image is the grid; C > 0: its last axis holds C channels.
# storage: "auto", or "narrow" (32-bit) or "wide" (64-bit) region state forced, for tests.
# labels, means, area, bbox lows per axis, bbox highs per axis, centroid per axis,
# intensity mean, intensity min, intensity max (region-major, C per region)
_Run: TypeAlias = tuple[
    NDArray[np.uint32], NDArray[_T], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[_T], NDArray[_T],
]

def regions2d_uint8(image: ArrayLike, Q: float, levels: int, min_size: int, progress: object, channels: int = 0, mask: NDArray[np.uint8] | None = None, storage: str = "auto") -> _Run[np.uint8]: ...
def regions2d_uint16(image: ArrayLike, Q: float, levels: int, min_size: int, progress: object, channels: int = 0, mask: NDArray[np.uint8] | None = None, storage: str = "auto") -> _Run[np.uint16]: ...
def regions2d_uint32(image: ArrayLike, Q: float, levels: int, min_size: int, progress: object, channels: int = 0, mask: NDArray[np.uint8] | None = None, storage: str = "auto") -> _Run[np.uint32]: ...
def regions3d_uint8(image: ArrayLike, Q: float, levels: int, min_size: int, progress: object, channels: int = 0, mask: NDArray[np.uint8] | None = None, storage: str = "auto") -> _Run[np.uint8]: ...
def regions3d_uint16(image: ArrayLike, Q: float, levels: int, min_size: int, progress: object, channels: int = 0, mask: NDArray[np.uint8] | None = None, storage: str = "auto") -> _Run[np.uint16]: ...
def regions3d_uint32(image: ArrayLike, Q: float, levels: int, min_size: int, progress: object, channels: int = 0, mask: NDArray[np.uint8] | None = None, storage: str = "auto") -> _Run[np.uint32]: ...
