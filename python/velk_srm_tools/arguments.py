"""Types of command-line arguments of `velk-srm` and its demo."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable

from ._checks import AUTO
from ._checks import q_value as _q


def q_value(text: str) -> float:
    """argparse type for Q: what regions() and segment() take.

    Parameters
    ----------
    text : str
        As given on the command line.

    Returns
    -------
    float
        A positive finite number.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"Q must be a number, got {text!r}") from None
    try:
        return _q(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def whole_number(name: str, low: int, high: int | None = None) -> Callable[[str], int]:
    """argparse type for a whole number from low to high.

    Parameters
    ----------
    name : str
        How refusals name the value: the option's metavar, "N".
    low : int
        The smallest value taken.
    high : int or None
        The largest value taken; None for no upper bound.

    Returns
    -------
    callable
        The type: takes the text given on the command line and returns
        the int, or raises argparse.ArgumentTypeError.
    """

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} must be a whole number, got {text!r}") from None
        if value < low or (high is not None and value > high):
            bound = f"{low} or more" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"{name} must be {bound}, got {value}")
        return value

    return parse


def channel_axis(text: str) -> int | str:
    """argparse type for --channel-axis: an axis number, or 'none'.

    Parameters
    ----------
    text : str
        As given on the command line.

    Returns
    -------
    int or str
        The axis number, or "none" (in any case, spaces around it
        ignored).

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    if text.strip().lower() == "none":
        return "none"
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"K must be an axis number or 'none', got {text!r}") from None


#: --bits type: the levels of the pixel type's full width (bits=None).
TYPE_BITS = "type"


def bits_option(text: str) -> int | str:
    """argparse type for --bits.

    Parameters
    ----------
    text : str
        As given on the command line.

    Returns
    -------
    int or str
        A whole number from 1 to 32, "auto" or "type" (in any case, spaces
        around them ignored).

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    word = text.strip().lower()
    if word in (AUTO, TYPE_BITS):
        return word
    try:
        return whole_number("B", 1, 32)(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"B must be a whole number from 1 to 32, 'auto' or 'type', got {text!r}"
        ) from None


#: --spacing none: no spacing, not even the file's.
NO_SPACING = "none"


def spacing_option(text: str) -> float | str:
    """argparse type for one value of --spacing.

    Parameters
    ----------
    text : str
        As given on the command line.

    Returns
    -------
    float or str
        A positive finite number, or "none" (in any case).

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    if text.strip().lower() == NO_SPACING:
        return NO_SPACING
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"S must be a positive number or 'none', got {text!r}")
    return value


def measure_option(text: str) -> tuple[str, str]:
    """argparse type for --measure NAME=FILE.

    Parameters
    ----------
    text : str
        As given on the command line.

    Returns
    -------
    tuple of str
        The name and the file.

    Raises
    ------
    argparse.ArgumentTypeError
        Without a name, an equals sign or a file.
    """
    name, equals, path = text.partition("=")
    if not equals or not name or not path:
        raise argparse.ArgumentTypeError(f"--measure takes NAME=FILE (stain=cells_gfp.tif), got {text!r}")
    return name, path
