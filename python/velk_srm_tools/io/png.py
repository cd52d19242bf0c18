"""PNG files, through Pillow (imported only when a PNG is read or written):
greyscale of 1 to 16 bits, palette, RGB, with alpha dropped; results are 8-
or 16-bit images that carry Q in their text chunks. Pillow holds colour and
grey+alpha in 8 bits only, so 16-bit ones are read and written through
imagecodecs instead, never narrowed."""

from __future__ import annotations

import struct
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from ._atomic import write_atomically
from ._common import SOFTWARE, FileError, Image, check_size, description, require

# The pixel type of each Pillow mode velk-srm reads, as the array holds it.
PNG_TYPES = {"1": "bool", "L": "uint8", "LA": "uint8", "La": "uint8", "P": "uint8", "PA": "uint8", "RGB": "uint8",
             "RGBA": "uint8", "RGBX": "uint8", "RGBa": "uint8", "I": "uint16", "I;16": "uint16", "I;16B": "uint16",
             "I;16L": "uint16", "F": "float32"}

# The PNG colour types whose 16-bit samples Pillow cuts to 8 bits (grey+alpha
# opens as RGBA): RGB, grey+alpha and RGBA, with their samples per pixel.
WIDE = {2: 3, 4: 2, 6: 4}

# The end of the IHDR chunk, which comes first after the signature.
IHDR_END = 8 + 4 + 4 + 13 + 4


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
        alpha dropped; 16-bit samples as uint16. Format ``"png"``.

    Raises
    ------
    FileError
        When Pillow is missing (or imagecodecs, for 16-bit colour or
        grey+alpha), the file is not a PNG (whatever else it is), is larger
        than `max_pixels`, or has a mode velk-srm does not read.
    Exception
        Whatever Pillow or imagecodecs raises for a damaged file.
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
        depth, colour_type = _declared(path)
        if depth == 16 and colour_type in WIDE:
            return _read_wide(path, im.height, im.width, colour_type, max_pixels, header)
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


def _declared(path: Path) -> tuple[int, int]:
    """The bit depth and colour type in the IHDR chunk of a PNG file."""
    with open(path, "rb") as stream:
        head = stream.read(IHDR_END)
    if len(head) < IHDR_END or head[12:16] != b"IHDR":
        raise FileError("is damaged: a PNG file starts with its IHDR chunk")
    return head[24], head[25]


def _read_wide(path: Path, height: int, width: int, colour_type: int, max_pixels: int,
               header: dict[str, Any]) -> Image:
    """A 16-bit PNG of colour or grey+alpha, decoded whole by imagecodecs.

    Parameters
    ----------
    path : Path
        The file.
    height, width : int
        Its size, as its header declares it.
    colour_type : int
        Its PNG colour type, one of `WIDE`.
    max_pixels : int
        The most values read (see `check_size`).
    header : dict
        Filled with the ``shape`` and ``dtype`` the header declares.

    Returns
    -------
    Image
        uint16 pixels: grey as a 2-D array, RGB along axis 2; alpha dropped.

    Raises
    ------
    FileError
        When imagecodecs is missing or the file is larger than `max_pixels`.
    """
    colour = colour_type != 4
    header.update(shape=(height, width, 3) if colour else (height, width), dtype="uint16")
    check_size((height, width), max_pixels, WIDE[colour_type])
    imagecodecs = require("imagecodecs", "imagecodecs")
    # Alpha is dropped, also the alpha that a tRNS chunk adds to RGB.
    samples = imagecodecs.png_decode(path.read_bytes())
    if colour:
        name = "RGBA" if colour_type == 6 else "RGB"
        return Image(np.ascontiguousarray(samples[..., :3]), "png", colour=name, channel_axis=2)
    return Image(np.ascontiguousarray(samples[..., 0]), "png")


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
        8- or 16-bit greyscale, or 8- or 16-bit RGB along the last axis.
    q : float
        The Q the result was segmented with, written in its Description.

    Raises
    ------
    FileError
        When Pillow (or imagecodecs, for 16-bit RGB) is missing or the file
        cannot be written.
    """
    texts = {"Software": SOFTWARE, "Description": description(q)}
    if pixels.dtype == np.uint16 and pixels.ndim == 3:
        # Pillow writes colour in 8 bits only.
        imagecodecs = require("imagecodecs", "imagecodecs")

        def encode(path: Path) -> None:
            path.write_bytes(_with_texts(imagecodecs.png_encode(np.ascontiguousarray(pixels)), texts))

        write_atomically(target, encode)
        return
    require("PIL", "Pillow")
    from PIL import Image as PILImage
    from PIL import PngImagePlugin

    info = PngImagePlugin.PngInfo()
    for key, text in texts.items():
        info.add_text(key, text)

    def save(path: Path) -> None:
        PILImage.fromarray(pixels).save(path, format="PNG", pnginfo=info)

    write_atomically(target, save)


def _with_texts(png: bytes, texts: dict[str, str]) -> bytes:
    """A PNG file with tEXt chunks of `texts` (Latin-1) after its IHDR chunk.

    Parameters
    ----------
    png : bytes
        The whole file.
    texts : dict of str to str
        The text of each keyword.

    Returns
    -------
    bytes
        The file with the chunks added.
    """
    chunks = b""
    for key, text in texts.items():
        data = b"tEXt" + key.encode("latin-1") + b"\0" + text.encode("latin-1")
        chunks += struct.pack(">I", len(data) - 4) + data + struct.pack(">I", zlib.crc32(data))
    return png[:IHDR_END] + chunks + png[IHDR_END:]
