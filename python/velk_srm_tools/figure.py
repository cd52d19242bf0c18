"""Side-by-side pictures: panels of images, each under a caption.

A panel is a 2-D greyscale array, shown through a display window shared by
all greyscale panels, or an RGB array of (rows, columns, 3) uint8 values shown
as they are, such as `overlay()` makes. Panels are drawn at their own pixel
size (a panel larger than `max_side` is scaled down), so a uint8 image appears
in the figure with its exact values.

Only NumPy and Pillow are used: previews of the command line need no more.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

MARGIN = 16
CAPTION = 40
MAX_SIDE = 1024
# Region boundaries over a greyscale picture: a colour no grey can be.
BOUNDARY = (255, 0, 0)
# Over a colour picture: cyan stands out from skin, tissue stains and fur.
COLOUR_BOUNDARY = (0, 255, 255)


def to_display(pixels: np.ndarray, low: float, high: float) -> np.ndarray:
    """8-bit display values: uint8 as they are, wider types by the window low..high.

    Parameters
    ----------
    pixels : numpy.ndarray
        Any real pixels.
    low, high : float
        The display window: low shows black, high white.

    Returns
    -------
    numpy.ndarray
        uint8 of the pixels' shape; `pixels` itself for uint8 in 0..255.
    """
    if pixels.dtype == np.uint8 and (low, high) == (0, 255):
        return pixels
    scale = 255.0 / (high - low) if high > low else 0.0
    return np.clip(np.rint((pixels.astype(np.float64) - low) * scale), 0, 255).astype(np.uint8)


def window(pixels: np.ndarray) -> tuple[float, float]:
    """The display window for an image: the whole range for uint8, else its min..max.

    Parameters
    ----------
    pixels : numpy.ndarray
        An image.

    Returns
    -------
    tuple of float
        (low, high); 0..255 for uint8 or no pixel.
    """
    if pixels.dtype == np.uint8 or pixels.size == 0:
        return 0.0, 255.0
    return float(pixels.min()), float(pixels.max())


def to_rgb(pixels: np.ndarray, display_window: tuple[float, float]) -> np.ndarray:
    """An RGB panel of a plane.

    Parameters
    ----------
    pixels : numpy.ndarray
        A 2-D plane, or one with channels along a last axis.
    display_window : tuple of float
        (low, high), as `to_display` takes them.

    Returns
    -------
    numpy.ndarray
        (rows, columns, 3) uint8: grey repeated, or of channels the first
        three as red, green and blue (a missing one black).
    """
    if pixels.ndim == 2:
        return np.repeat(to_display(pixels, *display_window)[..., np.newaxis], 3, axis=2)
    shown = to_display(pixels[..., :3], *display_window)
    if shown.shape[-1] < 3:
        shown = np.concatenate([shown, np.zeros(shown.shape[:-1] + (3 - shown.shape[-1],), np.uint8)], axis=-1)
    return np.ascontiguousarray(shown)


def is_rgb(pixels: np.ndarray) -> bool:
    """Whether a panel is shown as it is, as an RGB picture.

    Parameters
    ----------
    pixels : numpy.ndarray
        A panel.

    Returns
    -------
    bool
        True for (rows, columns, 3) uint8.
    """
    return pixels.ndim == 3 and pixels.shape[-1] == 3 and pixels.dtype == np.uint8


def boundaries(labels: np.ndarray) -> np.ndarray:
    """True where a pixel's label differs from that of one of its 4 neighbours.

    Both pixels of each differing pair are marked, so a boundary is two pixels
    wide and a region of one pixel still shows.

    Parameters
    ----------
    labels : numpy.ndarray
        2-D labels.

    Returns
    -------
    numpy.ndarray of bool
        The labels' shape.
    """
    edge = np.zeros(labels.shape, dtype=bool)
    rows = labels[1:, :] != labels[:-1, :]
    edge[1:, :] |= rows
    edge[:-1, :] |= rows
    columns = labels[:, 1:] != labels[:, :-1]
    edge[:, 1:] |= columns
    edge[:, :-1] |= columns
    return edge


def shrunk_size(width: int, height: int, max_side: int) -> tuple[int, int] | None:
    """The size a panel is scaled down to, or None when it fits.

    Parameters
    ----------
    width, height : int
        The panel's size, in pixels.
    max_side : int
        The longest side a panel may have.

    Returns
    -------
    tuple of int or None
        (width, height), the aspect kept, each at least 1; None when the
        panel fits.
    """
    longest = max(width, height)
    if longest <= max_side:
        return None
    factor = max_side / longest
    return max(1, round(width * factor)), max(1, round(height * factor))


def overlay(
    pixels: np.ndarray,
    labels: np.ndarray,
    display_window: tuple[float, float],
    max_side: int = MAX_SIDE,
    colour: tuple[int, int, int] | None = None,
) -> np.ndarray:
    """An RGB panel: the pixels, with the boundaries between regions over them.

    A picture larger than `max_side` is scaled down here rather than by
    compose(): averaging would fade one-pixel boundaries into the grey, so a
    scaled-down pixel is marked when any pixel it covers is on a boundary.

    Parameters
    ----------
    pixels : numpy.ndarray
        A 2-D plane, greyscale or with channels along a last axis.
    labels : numpy.ndarray
        The plane's labels, of its grid's shape.
    display_window : tuple of float
        (low, high), as `to_display` takes them.
    max_side : int
        The longest side of the panel; a larger picture is scaled down.
    colour : tuple of int or None
        The boundaries' RGB colour; None: red over grey, cyan over colour.

    Returns
    -------
    numpy.ndarray
        (rows, columns, 3) uint8, a new array.
    """
    from PIL import Image

    if colour is None:
        colour = BOUNDARY if pixels.ndim == 2 else COLOUR_BOUNDARY
    rgb = np.array(to_rgb(pixels, display_window))  # drawn on: never the caller's pixels
    edge = boundaries(labels)
    size = shrunk_size(rgb.shape[1], rgb.shape[0], max_side)
    if size is not None:
        rgb = np.array(Image.fromarray(rgb).resize(size, Image.Resampling.BOX))
        marked = Image.fromarray(edge.astype(np.uint8) * 255).resize(size, Image.Resampling.BOX)
        edge = np.asarray(marked) > 0
    rgb[edge] = colour
    return rgb


def compose(
    panels: Sequence[tuple[np.ndarray, str]],
    columns: int | None = None,
    display_window: tuple[float, float] | None = None,
    max_side: int = MAX_SIDE,
    min_side: int = 1,
) -> Any:
    """A Pillow image with the 2-D panels laid out in a grid, each under its caption.

    All greyscale panels share one display window (by default that of the
    first of them), so that equal pixel values look equal across panels. The
    picture is greyscale ("L") unless a panel is RGB.

    Parameters
    ----------
    panels : sequence of (numpy.ndarray, str)
        Each panel's pixels (greyscale, or RGB as `overlay` makes it) and
        caption.
    columns : int or None
        Panels per row; None for one row.
    display_window : tuple of float or None
        (low, high) for the greyscale panels; None for the first one's
        `window`.
    max_side : int
        The longest side of a panel; larger ones are scaled down.
    min_side : int
        Panels whose longest side is shorter grow by a whole factor, each
        pixel a clean square.

    Returns
    -------
    PIL.Image.Image
        The picture, "L" or "RGB".

    Raises
    ------
    ValueError
        For no panel.
    """
    from PIL import Image, ImageDraw, ImageFont

    if not panels:
        raise ValueError("no panels")
    columns = columns or len(panels)
    rows = math.ceil(len(panels) / columns)
    greys = [pixels for pixels, _ in panels if not is_rgb(pixels)]
    low, high = display_window or (window(greys[0]) if greys else (0.0, 255.0))
    tiles = []
    for pixels, caption in panels:
        tile = Image.fromarray(pixels if is_rgb(pixels) else to_display(pixels, low, high))
        longest = max(tile.size)
        size = shrunk_size(tile.width, tile.height, max_side)
        if 0 < min(tile.size) and longest < min_side:
            # Small images grow by a whole factor, each pixel a clean square.
            grow = math.ceil(min_side / longest)
            tile = tile.resize((tile.width * grow, tile.height * grow), Image.Resampling.NEAREST)
        elif size is not None:
            tile = tile.resize(size, Image.Resampling.BOX)
        tiles.append((tile, caption))
    cell_w = max(tile.width for tile, _ in tiles)
    cell_h = max(tile.height for tile, _ in tiles)
    width = columns * cell_w + (columns + 1) * MARGIN
    height = rows * (CAPTION + cell_h) + (rows + 1) * MARGIN
    mode = "RGB" if any(tile.mode == "RGB" for tile, _ in tiles) else "L"
    figure = Image.new(mode, (width, height), "white")
    draw = ImageDraw.Draw(figure)
    for index, (tile, caption) in enumerate(tiles):
        left, top = panel_origin(index, columns, (cell_h, cell_w))
        figure.paste(tile.convert(mode), (left, top))
        font_size = round(CAPTION * 0.6)
        font = ImageFont.load_default(size=font_size)
        while font_size > 8 and draw.textlength(caption, font=font) > cell_w + MARGIN / 2:
            font_size -= 1
            font = ImageFont.load_default(size=font_size)
        draw.text((left + cell_w / 2, top - CAPTION / 2), caption, fill="black", font=font, anchor="mm")
    return figure


def panel_origin(index: int, columns: int, cell: tuple[int, int]) -> tuple[int, int]:
    """Where the image of a panel goes in the grid.

    Parameters
    ----------
    index : int
        The panel's number, from 0, row by row.
    columns : int
        Panels per row.
    cell : tuple of int
        (height, width) of a cell's image.

    Returns
    -------
    tuple of int
        (left, top), in pixels.
    """
    cell_h, cell_w = cell
    row, column = divmod(index, columns)
    left = MARGIN + column * (cell_w + MARGIN)
    top = MARGIN + CAPTION + row * (CAPTION + cell_h + MARGIN)
    return left, top


def middle_plane(pixels: np.ndarray, grid_ndim: int | None = None) -> tuple[np.ndarray, str]:
    """What a preview shows of an image or volume, and how it names it.

    Parameters
    ----------
    pixels : numpy.ndarray
        An image or a volume, with or without channels along a last axis.
    grid_ndim : int or None
        The rank of the grid, 2 or 3, when the pixels carry channels; None:
        the pixels' own rank.

    Returns
    -------
    plane : numpy.ndarray
        The image, or the middle plane of a volume.
    name : str
        What the caption adds: ", plane z = 32 of 64", or "" for an image.
    """
    if (pixels.ndim if grid_ndim is None else grid_ndim) == 3:
        z = pixels.shape[0] // 2
        return pixels[z], f", plane z = {z} of {pixels.shape[0]}"
    return pixels, ""
