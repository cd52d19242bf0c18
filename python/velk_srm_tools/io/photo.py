"""JPEG, BMP and WebP files, through Pillow (imported only when one is read):
8-bit greyscale or colour, palette images as RGB, alpha dropped. Their
results are written as PNG: a JPEG or WebP result would be lossy, and a
label image must never be."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from ._common import FileError, Image, check_size, require

# Pillow's name of each format, by velk-srm's.
PILLOW_FORMATS = {"jpeg": "JPEG", "bmp": "BMP", "webp": "WEBP"}

# What each format is called in messages.
NAMES = {"jpeg": "JPEG", "bmp": "BMP", "webp": "WebP"}

# The Pillow modes read: greyscale, and colour (alpha dropped, palette as RGB).
GREY_MODES = ("L", "LA", "La")
COLOUR_MODES = ("RGB", "RGBA", "RGBX", "RGBa", "P", "PA")


def read(path: Path, fmt: str, max_pixels: int, header: dict[str, Any]) -> Image:
    """The pixels of a JPEG, BMP or WebP file, its size checked from its header first.

    A JPEG's EXIF orientation is applied, so that the pixels (and the
    result) stand as viewers show the photograph.

    Parameters
    ----------
    path : Path
        A regular file.
    fmt : str
        ``"jpeg"``, ``"bmp"`` or ``"webp"``: the only reader tried.
    max_pixels : int
        The most values read (see `check_size`).
    header : dict
        Filled with the ``shape`` and ``dtype`` the header declares, as soon
        as it is read.

    Returns
    -------
    Image
        uint8 pixels: greyscale as a 2-D array, colour as RGB along axis 2.
        Its format is `fmt`.

    Raises
    ------
    FileError
        When Pillow is missing, the file is not of format `fmt`, holds
        several frames, is larger than `max_pixels`, or has a mode other
        than 8-bit greyscale, colour or palette (CMYK, 1-bit, 16-bit...).
    Exception
        Whatever Pillow raises for a damaged file.
    """
    require("PIL", "Pillow")
    from PIL import Image as PILImage
    from PIL import ImageOps, UnidentifiedImageError

    name = NAMES[fmt]
    saved = PILImage.MAX_IMAGE_PIXELS
    PILImage.MAX_IMAGE_PIXELS = None  # ours is checked below, from the header
    try:
        im = PILImage.open(path, formats=[PILLOW_FORMATS[fmt]])
    except UnidentifiedImageError:
        raise FileError(f"is not a {name} file") from None
    finally:
        PILImage.MAX_IMAGE_PIXELS = saved
    with im:
        mode = im.mode
        colour = mode in COLOUR_MODES
        taken = colour or mode in GREY_MODES
        header.update(shape=(im.height, im.width, 3) if colour else (im.height, im.width),
                      dtype="uint8" if taken else mode)
        frames = int(getattr(im, "n_frames", 1))
        if frames > 1:
            raise FileError(f"holds {frames} frames (an animation); velk-srm reads one image")
        if not taken:
            raise FileError(f"has Pillow mode {mode}; velk-srm reads 8-bit greyscale, colour or palette {name} files")
        check_size((im.height, im.width), max_pixels, 3 if colour else 1)
        im.load()
        upright = ImageOps.exif_transpose(im) if fmt == "jpeg" else im
        # Alpha is dropped: transparency is not part of what is segmented.
        if colour:
            described = "palette (indexed colour)" if mode in ("P", "PA") else mode.upper()
            return Image(np.asarray(upright.convert("RGB")), fmt, colour=described, channel_axis=2)
        return Image(np.ascontiguousarray(np.asarray(upright.convert("L"))), fmt)
