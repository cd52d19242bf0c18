"""The region table as a CSV file."""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np

from ._atomic import write_atomically


def write_table(target: Path, table: dict[str, np.ndarray]) -> None:
    """Write the region table as CSV: the column names, then one row per region.

    Parameters
    ----------
    target : Path
        The file to write, through `write_atomically`.
    table : dict of str to numpy.ndarray
        The columns, each with one value per region. Floats are written in
        their shortest exact form.

    Raises
    ------
    FileError
        When the file cannot be written.
    """
    names = list(table)
    # Python numbers: floats are written in their shortest exact form.
    columns = [np.asarray(table[name]).tolist() for name in names]

    def save(path: Path) -> None:
        with open(path, "w", newline="", encoding="utf-8") as stream:
            writer = csv.writer(stream)
            writer.writerow(names)
            writer.writerows(zip(*columns))

    write_atomically(target, save)
