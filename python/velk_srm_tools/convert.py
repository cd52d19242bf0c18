"""`to_levels()`: any numeric array (floats from a filter, 64-bit integers,
booleans) mapped onto `2**bits` integer levels, for `regions()` and
`segment()`, which take integers only and cast nothing:

    regions(to_levels(x, bits=12), bits=12)

The mapping is linear and rounds to the nearest level, so that the lowest
value becomes 0 and the highest `2**bits - 1`; with bits 8, 16 or 32 it is
what the command line's `--cast` does.

`luminance()` is the command line's `--grey`, and the napari widget's
conversion of colour layers: RGB to greyscale in the pixels' own type.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["to_levels", "level_type", "luminance", "LUMA"]

# Elements converted at a time, to keep the float64 temporaries small.
_CHUNK = 1 << 20

# ITU-R BT.601 luma weights, as Pillow's own "L" conversion uses.
LUMA = np.array([0.299, 0.587, 0.114])


def level_type(bits: int) -> np.dtype[Any]:
    """The smallest unsigned type that holds 2**bits levels (bits 1..32)."""
    return np.dtype(np.uint8 if bits <= 8 else np.uint16 if bits <= 16 else np.uint32)


def _bits(bits: Any) -> int:
    if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
        raise TypeError(f"bits must be a whole number, got {type(bits).__name__}")
    if not 1 <= int(bits) <= 32:
        raise ValueError(f"bits must be 1..32, got {bits}")
    return int(bits)


def _range(value_range: Any) -> tuple[float, float]:
    try:
        low, high = (float(v) for v in value_range)
    except (TypeError, ValueError):
        raise TypeError(f"value_range must be two numbers (low, high), got {value_range!r}") from None
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(f"value_range must be two finite numbers, low below high, got {value_range!r}")
    return low, high


def to_levels(
    x: ArrayLike,
    bits: int,
    *,
    value_range: tuple[float, float] | None = None,
    mask: ArrayLike | None = None,
) -> NDArray[np.unsignedinteger[Any]]:
    """`x` mapped linearly onto the levels `0..2**bits - 1`, in the smallest
    unsigned type that holds them (uint8 up to 8 bits, uint16 up to 16,
    uint32 up to 32); pass the same `bits` to `regions()`:

        regions(to_levels(x, bits=12), bits=12)

    The lowest value becomes 0 and the highest `2**bits - 1`, each value the
    nearest level of `(v - low) * (2**bits - 1) / (high - low)` (ties to
    even); a flat array becomes all 0. `low` and `high` are the array's
    smallest and largest values (inside `mask`, if given), or
    `value_range=(low, high)`, which lets several arrays share one scale and
    maps values beyond it to 0 or `2**bits - 1`. The arithmetic is float64, so
    integers beyond `2**53` are rounded first. Booleans are the numbers 0 and 1.

    NaN has no level: an array holding NaN is refused, unless `mask` (an
    array of booleans that broadcasts to x's shape) leaves those pixels out.
    NaN pixels are then a natural mask for `regions()`, where they belong to
    no region:

        inside = np.isfinite(x)
        regions(to_levels(x, bits=12, mask=inside), bits=12, mask=inside)

    Pixels outside the mask become 0. Infinities are refused too, unless a
    `value_range` is given (they then lie beyond it) or the mask leaves them
    out. (For colour, with channels last, a pixel is inside where all its
    channels are: `np.isfinite(x).all(axis=-1)`, and `mask=inside[..., None]`.)

    TypeError for complex or non-numeric arrays; ValueError for bits outside
    1..32 and for a bad `value_range`.
    """
    b = _bits(bits)
    array = np.asarray(x)
    if array.dtype.kind not in "biuf":
        what = "complex values have no order" if array.dtype.kind == "c" else "it is not numeric"
        raise TypeError(f"to_levels() takes real numbers, got {array.dtype}: {what}")
    if array.dtype.kind == "b":
        array = array.view(np.uint8)
    inside = None if mask is None else np.broadcast_to(np.asarray(mask, dtype=np.bool_), array.shape)
    given = value_range is not None
    if given:
        low, high = _range(value_range)
    top = float(2**b - 1)
    out = np.zeros(array.shape, dtype=level_type(b))
    if array.size == 0:
        return out
    if array.dtype.kind == "f":
        finite = np.isfinite(array) if inside is None else np.isfinite(array) | ~inside
        if not finite.all():
            bad = array[~finite]
            if np.isnan(bad).any() or not given:
                kind = "NaN" if np.isnan(bad).any() else "infinite values"
                raise ValueError(
                    f"to_levels(): x holds {bad.size} NaN or infinite values ({kind} have no level); "
                    f"pass mask=np.isfinite(x) to map the others (the pixels outside become 0) and the same "
                    f"mask to regions(): inside = np.isfinite(x); "
                    f"regions(to_levels(x, bits={b}, mask=inside), bits={b}, mask=inside)"
                )
    if not given:
        if inside is None:
            low, high = float(array.min()), float(array.max())
        elif inside.any():
            low = float(array.min(where=inside, initial=np.inf))
            high = float(array.max(where=inside, initial=-np.inf))
        else:
            return out
    scale = top / (high - low) if high > low else 0.0
    flat_in = array.reshape(-1)
    flat_out = out.reshape(-1)
    flat_inside = None if inside is None else inside.reshape(-1)
    for start in range(0, flat_in.size, _CHUNK):
        part = slice(start, start + _CHUNK)
        with np.errstate(invalid="ignore"):  # infinities beyond a given range; NaN outside the mask
            levels = np.clip(np.rint((flat_in[part].astype(np.float64) - low) * scale), 0.0, top)
        if flat_inside is not None:
            levels[~flat_inside[part]] = 0.0
        flat_out[part] = levels
    return out


def luminance(pixels: np.ndarray, axis: int) -> np.ndarray:
    """The luminance (ITU-R 601) of the R, G, B along an axis, in the pixels' own type.

    The one conversion of ``--grey`` and of the napari widget. Integers are
    rounded to the nearest value and kept within their type's range.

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
    limit = np.iinfo(pixels.dtype).max if pixels.dtype.kind in "ui" else None
    # Plane by plane, to keep the float temporary small.
    for index in range(rgb.shape[0]):
        value = rgb[index, ..., :3].astype(np.float64) @ LUMA
        if limit is not None:
            value = np.clip(np.rint(value), 0, limit)
        grey[index] = value
    return grey
