"""Prints the digests of the results of tests/test_digests.py at Q = 32, one
line each. ./run.sh emulated runs it on this machine's wheel and on the
aarch64 wheel under emulation, and compares the two lists."""

import platform
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from test_digests import cases, digest, run  # noqa: E402

print("#", platform.machine(), f"CPython {platform.python_version()}")
for name, make, Q in cases():
    if Q == 32.0:
        print(name, digest(run(make, Q)))
