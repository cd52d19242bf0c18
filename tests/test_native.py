"""The header-only core built on its own: code that only some compilers and
targets take (bit builtins, SSE2) against its portable stand-in. Needs a C++17
compiler; skipped where none is reachable (a wheel's users have none)."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
CHECK = Path(__file__).with_name("native") / "pair_scan_check.cpp"


def compiler() -> list[str] | None:
    """$CXX where it is set (to nothing usable: no compiler), else the first found."""
    given = os.environ.get("CXX")
    for candidate in [given] if given else ["c++", "g++", "clang++"]:
        if shutil.which(shlex.split(candidate)[0]):
            return shlex.split(candidate)
    return None


@pytest.mark.parametrize("flags", [
    [],  # the builtins and SSE2, as GCC and Clang build the extension on x86-64
    ["-DSRM_PORTABLE_BITS"],  # portable bit counts with SSE2
    ["-DSRM_PORTABLE_BITS", "-U__SSE2__"],  # no builtin and no SSE2, as for other compilers and targets
], ids=["builtins", "portable-bits", "portable"])
def test_pair_scan_lists_every_pair_of_each_difference(tmp_path, flags):
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler reachable")
    program = tmp_path / "check"
    # Not under the sanitizer run's preloaded runtimes: the compiler is not built for them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    build = subprocess.run([*cxx, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", *flags, f"-I{ROOT}",
                            str(CHECK), "-o", str(program)], capture_output=True, text=True, env=env, timeout=300)
    assert build.returncode == 0, build.stderr
    done = subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0 and done.stdout.endswith("0 faults\n"), done.stdout
