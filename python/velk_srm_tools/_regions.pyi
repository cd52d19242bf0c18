"""Labels, means and region table from one segmentation run (private: use velk_srm_tools.regions)."""

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Each returns (labels, means, area, bbox lows per axis, bbox highs per axis,
# centroid per axis, intensity mean, intensity min, intensity max).

def regions2d_uint8(
    image: ArrayLike, Q: float, levels: int, min_size: int, progress: object
) -> tuple[
    NDArray[np.uint32], NDArray[np.uint8], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[np.uint8], NDArray[np.uint8]
]: ...
def regions2d_uint16(
    image: ArrayLike, Q: float, levels: int, min_size: int, progress: object
) -> tuple[
    NDArray[np.uint32], NDArray[np.uint16], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[np.uint16], NDArray[np.uint16]
]: ...
def regions2d_uint32(
    image: ArrayLike, Q: float, levels: int, min_size: int, progress: object
) -> tuple[
    NDArray[np.uint32], NDArray[np.uint32], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[np.uint32], NDArray[np.uint32]
]: ...
def regions3d_uint8(
    image: ArrayLike, Q: float, levels: int, min_size: int, progress: object
) -> tuple[
    NDArray[np.uint32], NDArray[np.uint8], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[np.uint8], NDArray[np.uint8]
]: ...
def regions3d_uint16(
    image: ArrayLike, Q: float, levels: int, min_size: int, progress: object
) -> tuple[
    NDArray[np.uint32], NDArray[np.uint16], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[np.uint16], NDArray[np.uint16]
]: ...
def regions3d_uint32(
    image: ArrayLike, Q: float, levels: int, min_size: int, progress: object
) -> tuple[
    NDArray[np.uint32], NDArray[np.uint32], NDArray[np.int64], list[NDArray[np.int64]], list[NDArray[np.int64]],
    list[NDArray[np.float64]], NDArray[np.float64], NDArray[np.uint32], NDArray[np.uint32]
]: ...
