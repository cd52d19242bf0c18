"""Writing outputs whole: what a killed writer leaves beside its output is
found by that output's name and removed, and nothing else is."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

from velk_srm_tools import io

# A writer that dies halfway through its file, as under the out-of-memory killer.
KILLED = """
import os, signal, sys
from pathlib import Path
from velk_srm_tools import io

def die(path):
    path.write_bytes(b"half a file")
    os.kill(os.getpid(), signal.SIGKILL)

io.write_atomically(Path(sys.argv[1]), die)
"""


def temporaries(folder: Path) -> set[str]:
    return {p.name for p in folder.iterdir() if p.name.startswith(".velk-srm-")}


def test_remove_leftovers_takes_a_killed_writers_file_and_nothing_else(tmp_path):
    left = {}
    for name in ("a.tif", "b.tif"):
        before = temporaries(tmp_path)
        killed = subprocess.run([sys.executable, "-c", KILLED, str(tmp_path / name)], capture_output=True, text=True,
                                timeout=120)
        assert killed.returncode == -signal.SIGKILL, killed.stderr
        (left[name],) = temporaries(tmp_path) - before
    (tmp_path / "a.tif").write_bytes(b"an earlier output")
    (tmp_path / "a.tif.part").write_bytes(b"the user's own")

    io.remove_leftovers(tmp_path / "a.tif", tmp_path / "c.tif", tmp_path / "missing" / "a.tif")
    assert temporaries(tmp_path) == {left["b.tif"]}
    io.remove_leftovers(tmp_path / "b.tif")
    io.remove_leftovers(tmp_path / "b.tif")  # nothing left: harmless

    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.tif", "a.tif.part"]
    assert (tmp_path / "a.tif").read_bytes() == b"an earlier output"
