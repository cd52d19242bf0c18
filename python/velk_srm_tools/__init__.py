"""Tools around the velk_srm extension: a one-call `segment()`, the `velk-srm`
command line for image files, and the demo.

`segment(image, Q)` picks the segmenter class from the array's rank and pixel
type. Unlike the classes, which cast any input to their pixel type, it refuses
what it cannot take as it is.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, TypeVar

import numpy as np
from numpy.typing import NDArray

import velk_srm

__all__ = ["segment", "PIXEL_TYPES", "DEFAULT_Q"]

__version__ = "0.1.0"

DEFAULT_Q = 32.0

#: The pixel types the segmenters take, in order of width.
PIXEL_TYPES: tuple[np.dtype[Any], ...] = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))

# The result has the pixel type of the image; type checkers flag other types.
_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.uint32)

_CLASSES: dict[tuple[int, np.dtype[Any]], Any] = {
    (2, np.dtype(np.uint8)): velk_srm.SRM2D_u8,
    (2, np.dtype(np.uint16)): velk_srm.SRM2D_u16,
    (2, np.dtype(np.uint32)): velk_srm.SRM2D_u32,
    (3, np.dtype(np.uint8)): velk_srm.SRM3D_u8,
    (3, np.dtype(np.uint16)): velk_srm.SRM3D_u16,
    (3, np.dtype(np.uint32)): velk_srm.SRM3D_u32,
}


def segment(image: NDArray[_Pixel], Q: float = DEFAULT_Q) -> NDArray[_Pixel]:
    """Segment a 2-D image or a 3-D volume of uint8, uint16 or uint32 pixels.

    Returns a new array of the same shape and pixel type in which every pixel
    holds the mean of its region, truncated. The larger `Q`, the more (and
    smaller) regions remain.

    Raises ValueError for a rank other than 2 or 3 and for a `Q` that is not a
    positive finite number, and TypeError for any other pixel type: convert
    explicitly first (for example rescale floats), nothing is cast here.
    """
    if isinstance(Q, bool) or not isinstance(Q, numbers.Real):
        raise TypeError(f"Q must be a number, got {type(Q).__name__}")
    q = float(Q)
    if not (math.isfinite(q) and q > 0):
        raise ValueError(f"Q must be a positive finite number, got {q!r}")
    array = np.asarray(image)
    if array.ndim not in (2, 3):
        raise ValueError(
            f"segment() takes a 2-D image or a 3-D volume, got an array of rank {array.ndim} "
            f"(shape {array.shape})"
        )
    dtype = array.dtype
    if dtype.kind == "u" and not dtype.isnative:
        # A byte-swapped array (from a big-endian file) holds the same values.
        dtype = dtype.newbyteorder("=")
        array = array.astype(dtype)
    cls = _CLASSES.get((array.ndim, dtype))
    if cls is None:
        raise TypeError(
            f"segment() takes uint8, uint16 or uint32 pixels, got {array.dtype}; "
            "convert explicitly first (nothing is cast here)"
        )
    segmenter = cls(array, q)
    segmenter.segment()
    result: NDArray[_Pixel] = segmenter.get_result()
    return result
