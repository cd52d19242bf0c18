"""`to_levels()`: any numeric array (floats from a filter, 64-bit integers,
booleans) mapped onto `2**bits` integer levels, for `regions()` and
`segment()`, which take integers only and cast nothing:

    regions(to_levels(x, bits=12), bits=12)

The mapping is linear and rounds to the nearest level, so that the lowest
value becomes 0 and the highest `2**bits - 1`; with bits 8, 16 or 32 it is
what the command line's `--cast` does.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._checks import level_bits, no_level, real_numbers, value_range_pair

__all__ = ["to_levels", "level_type", "luminance", "LUMA"]

# Elements converted at a time, to keep the float64 temporaries small.
_CHUNK = 1 << 20

# ITU-R BT.601 luma weights, as Pillow's own "L" conversion uses.
LUMA = np.array([0.299, 0.587, 0.114])


def level_type(bits: int) -> np.dtype[Any]:
    """The smallest unsigned type that holds ``2**bits`` levels.

    Parameters
    ----------
    bits : int
        1 to 32.

    Returns
    -------
    numpy.dtype
        uint8 up to 8 bits, uint16 up to 16, uint32 up to 32.
    """
    return np.dtype(np.uint8 if bits <= 8 else np.uint16 if bits <= 16 else np.uint32)


def _linear(low: float, high: float, top: float) -> Callable[[np.ndarray], np.ndarray]:
    """The map of low..high onto 0..top, exact at the float range's
    extremes: a span that overflows is taken in halves, a span so small
    (subnormal) that top / span overflows divides first."""
    if not high > low:
        return lambda v: np.zeros_like(v)
    span = high - low
    if math.isinf(span):  # e.g. -1e308..1e308: halving is exact for such values
        half = top / (high / 2 - low / 2)
        return lambda v: (v / 2 - low / 2) * half
    scale = top / span
    if math.isinf(scale):
        return lambda v: (v - low) / span * top
    return lambda v: (v - low) * scale


def to_levels(
    x: ArrayLike,
    bits: int,
    *,
    value_range: tuple[float, float] | None = None,
    mask: ArrayLike | None = None,
) -> NDArray[np.unsignedinteger[Any]]:
    """Map any numeric array linearly onto the integer levels ``0..2**bits - 1``.

    The result has the smallest unsigned type that holds the levels (uint8
    up to 8 bits, uint16 up to 16, uint32 up to 32); pass the same `bits`
    to `regions()`: ``regions(to_levels(x, bits=12), bits=12)``.

    The lowest value becomes 0 and the highest ``2**bits - 1``, each value
    the nearest level of ``(v - low) * (2**bits - 1) / (high - low)`` (ties
    to even); a flat array becomes all 0. The arithmetic is float64, so
    integers beyond ``2**53`` are rounded first. Booleans are the numbers 0
    and 1.

    Parameters
    ----------
    x : array_like
        Real numbers: floats, integers of any width, booleans.
    bits : int
        The number of bits of the levels, 1 to 32.
    value_range : tuple of float or None, optional
        ``(low, high)``, the values mapped onto 0 and ``2**bits - 1``, which
        lets several arrays share one scale and maps values beyond it to 0
        or ``2**bits - 1``. None: the array's smallest and largest values
        (inside `mask`, if given).
    mask : array_like of bool or None, optional
        Booleans that broadcast to x's shape: the pixels to map. Pixels
        outside become 0, and NaN or infinite values there are no fault.

    Returns
    -------
    numpy.ndarray
        x's shape, of uint8, uint16 or uint32.

    Raises
    ------
    TypeError
        For complex or non-numeric arrays, and a `value_range` that is not
        two numbers.
    ValueError
        For `bits` outside 1..32, a `value_range` that is not two finite
        numbers, low below high, and for NaN (and, without `value_range`,
        infinite values) inside the mask.

    Notes
    -----
    NaN has no level: an array holding NaN is refused, unless `mask`
    leaves those pixels out. NaN pixels are then a natural mask for
    `regions()`, where they belong to no region::

        inside = np.isfinite(x)
        regions(to_levels(x, bits=12, mask=inside), bits=12, mask=inside)

    Infinities are refused too, unless a `value_range` is given (they then
    lie beyond it) or the mask leaves them out. For colour, with channels
    last, a pixel is inside where all its channels are:
    ``np.isfinite(x).all(axis=-1)``, and ``mask=inside[..., None]``.

    Examples
    --------
    >>> import numpy as np
    >>> from velk_srm_tools import to_levels
    >>> to_levels(np.array([0.0, 0.25, 1.0]), bits=8)
    array([  0,  64, 255], dtype=uint8)
    >>> to_levels(np.array([0.5, np.nan, 2.0]), bits=4, mask=[True, False, True])
    array([ 0,  0, 15], dtype=uint8)
    """
    b = level_bits(bits)
    array = np.asarray(x)
    real_numbers(array.dtype, "to_levels()")
    if array.dtype.kind == "b":
        array = array.view(np.uint8)
    inside = None if mask is None else np.broadcast_to(np.asarray(mask, dtype=np.bool_), array.shape)
    given = value_range is not None
    if given:
        low, high = value_range_pair(value_range)
    top = float(2**b - 1)
    out = np.zeros(array.shape, dtype=level_type(b))
    if array.size == 0:
        return out
    if array.dtype.kind == "f":
        finite = np.isfinite(array) if inside is None else np.isfinite(array) | ~inside
        if not finite.all():
            bad = array[~finite]
            if np.isnan(bad).any() or not given:
                raise ValueError(no_level(bad.size, bool(np.isnan(bad).any()), b))
    if not given:
        if inside is None:
            low, high = float(array.min()), float(array.max())
        elif inside.any():
            low = float(array.min(where=inside, initial=np.inf))
            high = float(array.max(where=inside, initial=-np.inf))
        else:
            return out
    levels_of = _linear(low, high, top)
    flat_in = array.reshape(-1)
    flat_out = out.reshape(-1)
    flat_inside = None if inside is None else inside.reshape(-1)
    for start in range(0, flat_in.size, _CHUNK):
        part = slice(start, start + _CHUNK)
        with np.errstate(invalid="ignore", over="ignore"):  # infinities beyond a given range; NaN outside the mask
            levels = np.clip(np.rint(levels_of(flat_in[part].astype(np.float64))), 0.0, top)
        if flat_inside is not None:
            levels[~flat_inside[part]] = 0.0
        flat_out[part] = levels
    return out


def luminance(pixels: np.ndarray, axis: int) -> np.ndarray:
    """The luminance (ITU-R 601) of the R, G, B along an axis, in the pixels' own type.

    The one conversion of ``--grey`` and of the napari widget. Integers are
    rounded to the nearest value and kept within their type's range, the
    negative values of signed types included.

    Parameters
    ----------
    pixels : numpy.ndarray
        Integer or float pixels of rank 2 or more, with at least 3 values
        along `axis`: R, G and B first (any further ones, such as alpha,
        are left out).
    axis : int
        The axis that holds the channels.

    Returns
    -------
    numpy.ndarray
        The pixels without `axis`, of the same type.
    """
    rgb = np.moveaxis(pixels, axis, -1)
    grey = np.empty(rgb.shape[:-1], dtype=pixels.dtype)
    bounds = None
    if pixels.dtype.kind in "ui":
        info = np.iinfo(pixels.dtype)
        # The floats nearest the ends within the range: 64-bit types' ends
        # round outward to 2**63 or 2**64, which would wrap.
        low, high = float(info.min), float(info.max)
        if low < info.min:
            low = float(np.nextafter(low, np.inf))
        if high > info.max:
            high = float(np.nextafter(high, -np.inf))
        bounds = (low, high)
    # Plane by plane, to keep the float temporary small.
    for index in range(rgb.shape[0]):
        value = rgb[index, ..., :3].astype(np.float64) @ LUMA
        if bounds is not None:
            value = np.clip(np.rint(value), *bounds)
        grey[index] = value
    return grey
