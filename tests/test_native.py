"""The header-only core built on its own: code that only some compilers and
targets take (bit builtins, SSE2) against its portable stand-in. Needs a C++17
compiler; skipped where none is reachable (a wheel's users have none)."""

from __future__ import annotations

import os
import platform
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


def run_check(tmp_path, source, flags, arguments=()):
    """Builds one of the native checks and runs it: its output, which ends in "0 faults" when all agreed."""
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler reachable")
    program = tmp_path / "check"
    # Not under the sanitizer run's preloaded runtimes: the compiler is not built for them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    build = subprocess.run([*cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", *flags, f"-I{ROOT}",
                            str(source), "-o", str(program)], capture_output=True, text=True, env=env, timeout=300)
    assert build.returncode == 0, build.stderr
    done = subprocess.run([str(program), *arguments], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0 and ("\n" + done.stdout).endswith("\n0 faults\n"), done.stdout
    return done.stdout


@pytest.mark.parametrize("flags", [
    [],  # the builtins and SSE2, as GCC and Clang build the extension on x86-64
    ["-DSRM_PORTABLE_BITS"],  # portable bit counts with SSE2
    ["-DSRM_PORTABLE_BITS", "-U__SSE2__"],  # no builtin and no SSE2, as for other compilers and targets
], ids=["builtins", "portable-bits", "portable"])
def test_pair_scan_lists_every_pair_of_each_difference(tmp_path, flags):
    run_check(tmp_path, CHECK, ["-O1", *flags])


MERGE_CHECK = Path(__file__).with_name("native") / "merge_test_check.cpp"


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64") or platform.libc_ver()[0] != "glibc",
                    reason="compares with the x87 80-bit format and glibc's logarithms")
@pytest.mark.parametrize("mode", [
    ["ties"],  # near-ties at the size, level and scale edges, zero differences, infinite and NaN scales
    ["random", "200000", "7"],  # random tests, a third of them within a few units of the bound
    ["logdelta", "3000000"],  # logDelta of the smaller pixel counts
], ids=["ties", "random", "logdelta"])
def test_merge_test_gives_the_80_bit_results(tmp_path, mode):
    """A sample of what `./run.sh exactness` checks in full."""
    run_check(tmp_path, MERGE_CHECK, ["-O2", "-ffp-contract=off", "-pthread"], mode)


@pytest.mark.skipif(shutil.which("nm") is None or platform.system() != "Linux", reason="reads an ELF symbol table with nm")
def test_extension_calls_no_logarithm_of_the_c_library():
    """The logarithms are the extension's own: the C library's differ between versions and platforms."""
    import velk_srm

    symbols = subprocess.run(["nm", "-D", "--undefined-only", velk_srm.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    names = {s.split("@")[0] for s in symbols}
    assert names, "no undefined symbols read"
    assert not names & {"log", "logf", "logl", "log2", "log2f", "log1p", "log1pf"}, sorted(names)
