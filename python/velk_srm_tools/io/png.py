"""PNG files, through Pillow (imported only when a PNG is read or written):
greyscale of 1 to 16 bits, palette, RGB, with alpha dropped; results are 8-
or 16-bit images that carry Q in their text chunks."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from ._atomic import write_atomically
from ._common import SOFTWARE, FileError, Image, check_size, description, require

# The pixel type of each Pillow mode velk-srm reads, as the array holds it.
PNG_TYPES = {"1": "bool", "L": "uint8", "LA": "uint8", "La": "uint8", "P": "uint8", "PA": "uint8", "RGB": "uint8",
             "RGBA": "uint8", "RGBX": "uint8", "RGBa": "uint8", "I": "uint16", "I;16": "uint16", "I;16B": "uint16",
             "I;16L": "uint16", "F": "float32"}


def read(path: Path, max_pixels: int, header: dict[str, Any]) -> Image:
    """The pixels of a PNG file, its size checked from its header first.

    Parameters
    ----------
    path : Path
        A regular file.
    max_pixels : int
        The most values read (see `check_size`).
    header : dict
        Filled with the ``shape`` and ``dtype`` the header declares, as soon
        as it is read.

    Returns
    -------
    Image
        Greyscale as a 2-D array; palette and RGB(A) as RGB along axis 2,
        alpha dropped. Format ``"png"``.

    Raises
    ------
    FileError
        When Pillow is missing, the file is not a PNG (whatever else it
        is), is larger than `max_pixels`, or has a mode velk-srm does not
        read.
    Exception
        Whatever Pillow raises for a damaged file.
    """
    require("PIL", "Pillow")
    from PIL import Image as PILImage
    from PIL import UnidentifiedImageError

    # Pillow's own limit is replaced by ours, checked below from the header,
    # so a large image is one message whichever limit it passes.
    saved = PILImage.MAX_IMAGE_PIXELS
    PILImage.MAX_IMAGE_PIXELS = None
    try:
        # Only the PNG reader: content of another format (JPEG, PostScript...)
        # in a file named .png is refused, never decoded by its own reader.
        im = PILImage.open(path, formats=["PNG"])
    except UnidentifiedImageError:
        raise FileError("is not a PNG file") from None
    finally:
        PILImage.MAX_IMAGE_PIXELS = saved
    with im:
        colour = im.mode in ("P", "PA", "RGB", "RGBA", "RGBX", "RGBa")
        header.update(shape=(im.height, im.width, 3) if colour else (im.height, im.width),
                      dtype=PNG_TYPES.get(im.mode, im.mode))
        check_size((im.height, im.width), max_pixels, len(im.getbands()))
        im.load()
        mode = im.mode
        # Alpha is dropped: transparency is not part of what is segmented.
        if mode in ("P", "PA"):
            return Image(np.asarray(im.convert("RGB")), "png", colour="palette (indexed colour)", channel_axis=2)
        if mode in ("LA", "La"):
            return Image(np.ascontiguousarray(np.asarray(im.convert("LA"))[..., 0]), "png")
        if mode in ("RGB", "RGBA", "RGBX", "RGBa"):
            return Image(np.asarray(im.convert("RGB")), "png", colour=mode.upper(), channel_axis=2)
        if mode not in ("L", "1", "I", "I;16", "I;16B", "I;16L", "F"):
            raise FileError(f"has Pillow mode {mode}, which velk-srm does not read")
        pixels = np.asarray(im)
    if mode == "I":
        # Older Pillow opens 16-bit PNGs as 32-bit signed: a PNG holds at most 16 bits.
        pixels = pixels.astype(np.uint16)
    elif pixels.dtype.kind == "u" and not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    return Image(np.ascontiguousarray(pixels), "png")


def software(path: Path) -> str:
    """The Software text of a PNG file, read from its header only.

    Parameters
    ----------
    path : Path
        The file.

    Returns
    -------
    str
        The text; empty when the file has none.

    Raises
    ------
    Exception
        Whatever importing Pillow or opening the file raises.
    """
    from PIL import Image as PILImage

    with PILImage.open(path, formats=["PNG"]) as im:
        return str(im.info.get("Software", ""))


def check_writable(result_dtype: np.dtype[Any], ndim: int) -> None:
    """Refuse, before segmenting, a result that a PNG cannot hold.

    Parameters
    ----------
    result_dtype : numpy.dtype
        The pixel type of the result.
    ndim : int
        The rank of the grid, without a channel axis.

    Raises
    ------
    FileError
        For pixels of other than 8 or 16 bits, and for a volume.
    """
    if result_dtype not in (np.uint8, np.uint16):
        raise FileError(f"a PNG holds 8 or 16 bits per pixel, not {result_dtype}; use --cast uint8 or uint16")
    if ndim != 2:
        raise FileError("a PNG holds a 2-D image, not a volume")


def write(target: Path, pixels: np.ndarray, q: float) -> None:
    """Write a result as a PNG file that names this program and Q.

    Parameters
    ----------
    target : Path
        The file to write, through `write_atomically`.
    pixels : numpy.ndarray
        8- or 16-bit greyscale, or 8-bit RGB along the last axis.
    q : float
        The Q the result was segmented with, written in its Description.

    Raises
    ------
    FileError
        When Pillow is missing or the file cannot be written.
    """
    require("PIL", "Pillow")
    from PIL import Image as PILImage
    from PIL import PngImagePlugin

    info = PngImagePlugin.PngInfo()
    info.add_text("Software", SOFTWARE)
    info.add_text("Description", description(q))

    def save(path: Path) -> None:
        PILImage.fromarray(pixels).save(path, format="PNG", pnginfo=info)

    write_atomically(target, save)
