"""NumPy's .npy files: one array, read with NumPy alone and written as it is
(.npy has no place for metadata)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from .._checks import no_such_axis
from ._atomic import write_atomically
from ._common import FileError, Image, check_size


def read(path: Path, max_pixels: int, channel_axis: int | str | None, header: dict[str, Any]) -> Image:
    """The array of a .npy file, its size checked from its header first.

    Parameters
    ----------
    path : Path
        A regular file.
    max_pixels : int
        The most values read (see `check_size`).
    channel_axis : int, str or None
        The axis that holds channels; ``"none"`` for none. None guesses: a
        rank-3 array of 3 or 4 values along its last axis is a colour
        picture, and the image says so in its notice.
    header : dict
        Filled with the ``shape`` and ``dtype`` the header declares, as soon
        as it is read.

    Returns
    -------
    Image
        The array in this machine's byte order, format ``"npy"``.

    Raises
    ------
    FileError
        For a file that is not .npy, holds Python objects or records, has
        no axis `channel_axis`, or is larger than `max_pixels`.
    ValueError, OSError
        As NumPy raises them for a damaged file.
    """
    with open(path, "rb") as stream:
        if stream.read(6) != b"\x93NUMPY":
            raise FileError("is not a .npy file")
        stream.seek(0)
        version = np.lib.format.read_magic(stream)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(stream)
        else:
            shape, _, dtype = np.lib.format.read_array_header_2_0(stream)
    header.update(shape=shape, dtype=dtype.newbyteorder("=") if dtype.byteorder in "<>" else dtype)
    notice = None
    if channel_axis is None:
        # A 3-D array of 3 or 4 values along its last axis is an RGB picture
        # or a few bands far more often than a volume that thin.
        if len(shape) == 3 and shape[-1] in (3, 4) and dtype.fields is None:
            channel_axis = -1
            notice = (f"read as an image of {shape[-1]} channels (rows, columns, channels); "
                      "--channel-axis none reads it as a volume")
    elif channel_axis == "none":
        channel_axis = None
    elif not -len(shape) <= int(channel_axis) < len(shape):
        raise FileError(no_such_axis(channel_axis, shape))
    if channel_axis is None:
        check_size(shape, max_pixels)
    else:
        axis = int(channel_axis) % len(shape)
        check_size(tuple(n for k, n in enumerate(shape) if k != axis), max_pixels, shape[axis])
    try:
        pixels = np.load(path, allow_pickle=False)
    except ValueError as error:
        if "allow_pickle" in str(error):
            raise FileError("holds Python objects, not pixels") from None
        raise
    if not isinstance(pixels, np.ndarray):
        raise FileError("is not a single array")
    if pixels.dtype.fields is not None:
        raise FileError(f"holds records ({pixels.dtype}), not pixels")
    if not pixels.dtype.isnative:
        # Written on a big-endian machine: the same values, in this machine's order.
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    if channel_axis is not None:
        axis = int(channel_axis) % pixels.ndim
        count = pixels.shape[axis]
        return Image(pixels, "npy", colour=f"{count} channels along axis {axis}", channel_axis=axis, notice=notice)
    return Image(pixels, "npy")


def write(target: Path, array: np.ndarray) -> None:
    """Write an array as a .npy file, through `write_atomically`.

    Parameters
    ----------
    target : Path
        The file to write.
    array : numpy.ndarray
        The result or the labels, written as they are.

    Raises
    ------
    FileError
        When it cannot be written.
    """

    def save(path: Path) -> None:
        with open(path, "wb") as stream:
            np.save(stream, array, allow_pickle=False)

    write_atomically(target, save)
