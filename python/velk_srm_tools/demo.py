"""The demo: segment a real photograph at a few values of Q and show the
region boundaries over it, then a colour photograph segmented in colour.

The photographs are scikit-image's "camera" (512 x 512, uint8; its
photographer released it under CC0) and "astronaut" (512 x 512 RGB; NASA, in
the public domain), which the scikit-image wheel ships.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence
from pathlib import Path

from . import io, regions
from .arguments import q_value

PROG = "velk-srm demo"
DEFAULT_QS = (2.0, 32.0, 512.0)
COLOUR_Q = 32.0
FIGURE_NAME = "figure.png"


def columns(panels: int) -> int:
    """The columns of a near-square grid of panels: 4 panels in 2 x 2.

    Parameters
    ----------
    panels : int
        The number of panels.

    Returns
    -------
    int
        The number of columns.
    """
    return math.ceil(math.sqrt(panels))


def main(argv: Sequence[str]) -> int:
    """Run the demo: ``velk-srm demo``.

    Parameters
    ----------
    argv : sequence of str
        The arguments after "demo".

    Returns
    -------
    int
        The exit status: 0 written, 1 when scikit-image is missing or the
        output folder cannot be made.

    Raises
    ------
    FileError
        When Pillow is missing or a file cannot be written.
    SystemExit
        From argparse: for -h (status 0), and a command line it refuses
        (status 2).
    """
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Segment scikit-image's 'camera' photograph (CC0) at each value of -Q, and its "
        "'astronaut' photograph (public domain) in colour at the one value of --colour-Q; write each "
        "result as a PNG (Q in its text) and one figure: the input, and the region boundaries over it "
        "for each Q and for the colour photograph.",
    )
    parser.add_argument("-o", "--out", default="out/demo", metavar="FOLDER",
                        help="where to write (default: %(default)s)")
    parser.add_argument("-Q", nargs="+", type=q_value, default=list(DEFAULT_QS),
                        help="values of Q for the camera photograph "
                        f"(default: {' '.join(io.describe_q(q) for q in DEFAULT_QS)})")
    # One colour panel keeps the figure a grid the -Q values set.
    parser.add_argument("--colour-Q", type=q_value, default=COLOUR_Q, metavar="Q",
                        help=f"Q for the astronaut photograph (default: {io.describe_q(COLOUR_Q)})")
    args = parser.parse_args(argv)
    try:
        from skimage import data
    except ImportError:
        print(f"{PROG}: needs scikit-image: pip install scikit-image "
              "(or, in a clone of velk-srm: pip install '.[tools]')", file=sys.stderr)
        return 1
    io.require("PIL", "Pillow")
    from . import figure

    out = Path(args.out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        print(f"{PROG}: cannot create {out}: {error.strerror or error}", file=sys.stderr)
        return 1
    camera = data.camera()
    source = io.Image(camera, "png")
    grey = figure.window(camera)
    panels = [(camera, f"input, {camera.shape[1]} x {camera.shape[0]}")]
    print(f"{'Q':>8}  regions  file")
    for q in args.Q:
        found = regions(camera, q)
        target = out / f"camera_Q{io.describe_q(q)}.png"
        io.write(target, found.means, source, q)
        panels.append((figure.overlay(camera, found.labels, grey), f"Q = {io.describe_q(q)}: {found.count} regions"))
        print(f"{io.describe_q(q):>8}  {found.count:>7}  {target}")
    # In colour: the channels are segmented together, not a grey version.
    astronaut = data.astronaut()
    colour_q = args.colour_Q
    found = regions(astronaut, colour_q, channel_axis=-1)
    target = out / f"astronaut_Q{io.describe_q(colour_q)}.png"
    io.write(target, found.means, io.Image(astronaut, "png", colour="RGB", channel_axis=2), colour_q)
    panels.append((figure.overlay(astronaut, found.labels, (0.0, 255.0)),
                   f"colour, Q = {io.describe_q(colour_q)}: {found.count} regions"))
    print(f"{io.describe_q(colour_q):>8}  {found.count:>7}  {target} (colour)")
    picture = figure.compose(panels, columns=columns(len(panels)), display_window=grey)
    target = out / FIGURE_NAME
    io.write_atomically(target, lambda path: picture.save(path, format="PNG", optimize=True))
    print(f"figure: {target}")
    return 0
