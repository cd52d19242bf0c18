"""Side-by-side pictures: panels of greyscale images, each under a caption.

Panels are drawn at their own pixel size (a panel larger than `max_side` is
scaled down), so a uint8 image appears in the figure with its exact values.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

MARGIN = 16
CAPTION = 40
MAX_SIDE = 1024


def to_display(pixels: np.ndarray, low: float, high: float) -> np.ndarray:
    """8-bit display values: uint8 as they are, wider types by the window low..high."""
    if pixels.dtype == np.uint8 and (low, high) == (0, 255):
        return pixels
    scale = 255.0 / (high - low) if high > low else 0.0
    return np.clip(np.rint((pixels.astype(np.float64) - low) * scale), 0, 255).astype(np.uint8)


def window(pixels: np.ndarray) -> tuple[float, float]:
    """The display window for an image: the whole range for uint8, else its min..max."""
    if pixels.dtype == np.uint8 or pixels.size == 0:
        return 0.0, 255.0
    return float(pixels.min()), float(pixels.max())


def compose(
    panels: Sequence[tuple[np.ndarray, str]],
    columns: int | None = None,
    display_window: tuple[float, float] | None = None,
    max_side: int = MAX_SIDE,
    min_side: int = 1,
) -> Any:
    """A Pillow greyscale image with the 2-D `panels` laid out in a grid.

    All panels share one display window (by default that of the first panel),
    so that equal pixel values look equal across panels.
    """
    from PIL import Image, ImageDraw, ImageFont

    if not panels:
        raise ValueError("no panels")
    columns = columns or len(panels)
    rows = math.ceil(len(panels) / columns)
    low, high = display_window or window(panels[0][0])
    tiles = []
    for pixels, caption in panels:
        tile = Image.fromarray(to_display(pixels, low, high))
        longest = max(tile.size)
        if 0 < longest < min_side:
            # Small images grow by a whole factor, each pixel a clean square.
            grow = math.ceil(min_side / longest)
            tile = tile.resize((tile.width * grow, tile.height * grow), Image.Resampling.NEAREST)
        elif longest > max_side:
            factor = max_side / longest
            size = (max(1, round(tile.width * factor)), max(1, round(tile.height * factor)))
            tile = tile.resize(size, Image.Resampling.BOX)
        tiles.append((tile, caption))
    cell_w = max(tile.width for tile, _ in tiles)
    cell_h = max(tile.height for tile, _ in tiles)
    width = columns * cell_w + (columns + 1) * MARGIN
    height = rows * (CAPTION + cell_h) + (rows + 1) * MARGIN
    figure = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(figure)
    for index, (tile, caption) in enumerate(tiles):
        left, top = panel_origin(index, columns, (cell_h, cell_w))
        figure.paste(tile, (left, top))
        font_size = round(CAPTION * 0.6)
        font = ImageFont.load_default(size=font_size)
        while font_size > 8 and draw.textlength(caption, font=font) > cell_w + MARGIN / 2:
            font_size -= 1
            font = ImageFont.load_default(size=font_size)
        draw.text((left + cell_w / 2, top - CAPTION / 2), caption, fill=0, font=font, anchor="mm")
    return figure


def panel_origin(index: int, columns: int, cell: tuple[int, int]) -> tuple[int, int]:
    """(left, top) of the image of panel `index` in a grid of cells of (height, width)."""
    cell_h, cell_w = cell
    row, column = divmod(index, columns)
    left = MARGIN + column * (cell_w + MARGIN)
    top = MARGIN + CAPTION + row * (CAPTION + cell_h + MARGIN)
    return left, top


def middle_plane(pixels: np.ndarray) -> tuple[np.ndarray, str]:
    """What a preview shows of an image or volume, and how it names it."""
    if pixels.ndim == 3:
        z = pixels.shape[0] // 2
        return pixels[z], f", plane z = {z} of {pixels.shape[0]}"
    return pixels, ""
