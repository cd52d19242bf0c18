"""The type stubs of velk_srm and velk_srm_tools' private module: they match
the built modules, and mypy sees the pixel type of every class and result."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap
from pathlib import Path

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")

# Checked by mypy and also run, so that what the stubs promise is what the module does.
USES = textwrap.dedent("""
    from typing import Any, assert_type

    import numpy as np
    from numpy.typing import NDArray

    import velk_srm
    from velk_srm_tools import Regions, regions, segment, to_levels

    image = np.arange(12, dtype=np.uint8).reshape(3, 4)
    volume = image[np.newaxis].repeat(2, axis=0)

    a = velk_srm.SRM2D_u8(image, 32.0)
    a.segment()
    assert_type(a.get_result(), NDArray[np.uint8])
    b = velk_srm.SRM2D_u16(image=image, Q=32)
    assert_type(b.get_result(), NDArray[np.uint16])
    c = velk_srm.SRM2D_u32([[1.5, 2.0]], np.float32(4))
    assert_type(c.get_result(), NDArray[np.uint32])
    d = velk_srm.SRM3D_u8(volume, 8)
    assert_type(d.get_result(), NDArray[np.uint8])
    e = velk_srm.SRM3D_u16(volume, 8.0)
    assert_type(e.get_result(), NDArray[np.uint16])
    f = velk_srm.SRM3D_u32(volume, Q=8.0)
    assert_type(f.get_result(), NDArray[np.uint32])
    assert_type(segment(image.astype(np.uint16)), NDArray[np.uint16])
    assert_type(segment(volume, Q=2.0), NDArray[np.uint8])
    r = regions(image.astype(np.uint16), 8.0, bits=12, min_size=2, progress=print)
    assert_type(r, Regions[np.uint16])
    assert_type(r.means, NDArray[np.uint16])
    assert_type(r.labels, NDArray[np.uint32])
    assert_type(r.count, int)
    assert r.labels.max() == r.count and len(r.table["area"]) == r.count
    signed = regions(image.astype(np.int16) - 6, bits="auto", channel_axis=None)
    assert_type(signed, Regions[np.int16])
    assert_type(segment(image.astype(np.int32), bits=None), NDArray[np.int32])
    levels = to_levels(image / 11.0, bits=12)
    assert_type(levels, NDArray[np.unsignedinteger[Any]])
    assert regions(levels, bits=12).count >= 1

    results: list[NDArray[Any]] = [a.get_result(), b.get_result(), c.get_result(), d.get_result(), e.get_result(), f.get_result()]
    assert [r.dtype for r in results] == [np.uint8, np.uint16, np.uint32] * 2
""")

# Each line marked "# E" must be an error.
MISUSES = textwrap.dedent("""
    import numpy as np
    from numpy.typing import NDArray

    import velk_srm
    from velk_srm_tools import regions, segment

    image = np.zeros((3, 4), np.uint8)
    wide: NDArray[np.uint8] = velk_srm.SRM2D_u16(image, 32.0).get_result()  # E
    velk_srm.SRM2D_u8(image)  # E
    velk_srm.SRM3D_u8(image, "32")  # E
    velk_srm.SRM3D_u32(img=image, Q=1.0)  # E
    nothing: int = velk_srm.SRM2D_u8(image, 1.0).segment()  # E
    velk_srm.segment_image(image)  # E
    segment(np.zeros((3, 4)))  # E
    regions(image, 32.0, 12)  # E
    regions(image, bits="12")  # E
    small: NDArray[np.uint8] = regions(image).labels  # E
""")


def run(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubs_match_the_built_module(tmp_path):
    proc = run("-m", "mypy.stubtest", "velk_srm", "velk_srm_tools", "--allowlist", str(ALLOWLIST), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_sees_the_pixel_type_of_each_class(tmp_path):
    (tmp_path / "uses.py").write_text(USES)
    (tmp_path / "misuses.py").write_text(MISUSES)
    proc = run("-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
               "--strict", "uses.py", "misuses.py", cwd=tmp_path)

    flagged = {(m[1], int(m[2])) for m in re.finditer(r"^(\w+\.py):(\d+): error", proc.stdout, re.MULTILINE)}
    marked = {("misuses.py", n) for n, line in enumerate(MISUSES.splitlines(), 1) if line.endswith("# E")}
    assert flagged == marked, proc.stdout
    assert run("uses.py", cwd=tmp_path).returncode == 0
