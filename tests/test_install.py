"""What users install: both native modules in one binary, whose exceptions
keep their types in either import order, installed into the environment
rather than run from a source tree, and (from ./run.sh test) a wheel of the
running CPython and machine."""

from __future__ import annotations

import ast
import importlib.metadata
import json
import os
import platform
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import velk_srm
import velk_srm_tools

# Each call raises one exception in one of the modules: a C++ exception the
# bindings translate, a Python one raised by a callback, and pybind11's own.
PROBE = """
import sys
import numpy as np
ORDER
image = np.zeros((2, 2), np.uint8)

def call(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except Exception as e:
        return type(e).__name__, str(e)
    return None

def progress(fraction):
    raise LookupError("from the callback")

run = dict(image=image, Q=1.0, levels=256, min_size=1, progress=None)
print(repr([
    _regions.__file__ == velk_srm.__file__,
    call(_regions.regions2d_uint8, **{**run, "channels": -1}),
    call(_regions.regions2d_uint16, **{**run, "storage": "none"}),
    call(_regions.regions3d_uint8, **{**run, "image": np.zeros((2, 2))}),
    call(_regions.regions2d_uint32, **{**run, "progress": progress}),
    call(velk_srm.SRM2D_u8, np.zeros((2, 2, 2)), 1.0),
    call(velk_srm.SRM3D_u16, image, "Q"),
]))
"""

ORDERS = {
    "velk_srm first": "import velk_srm\nfrom velk_srm_tools import _regions",
    "regions first": "from velk_srm_tools import _regions\nimport velk_srm",
}


@pytest.mark.parametrize("order", ORDERS)
def test_exceptions_keep_their_types_in_either_import_order(order):
    done = subprocess.run([sys.executable, "-c", PROBE.replace("ORDER", ORDERS[order])],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    one_binary, channels, storage, rank, callback, classes, argument = ast.literal_eval(done.stdout.strip())
    assert one_binary
    assert channels == ("ValueError", "channels must be 0 or more")
    assert storage == ("ValueError", "storage must be 'auto', 'narrow' or 'wide'")
    assert rank == ("IndexError", "invalid axis: 2 (ndim = 2)")
    assert callback == ("LookupError", "from the callback")
    assert classes == ("RuntimeError", "Error: Expected 2D array")
    assert argument[0] == "TypeError" and "incompatible constructor arguments" in argument[1]


def test_installed_into_the_environment_not_run_from_the_sources():
    installed = {Path(sysconfig.get_path(kind)).resolve() for kind in ("platlib", "purelib")}
    for module in (velk_srm, velk_srm_tools, velk_srm_tools._regions):
        path = Path(module.__file__).resolve()
        assert path.parent in installed or path.parent.parent in installed, path


# The platform tag of each system's wheels: Linux ones are manylinux_2_28 and
# no older (see run.sh), macOS ones carry their deployment target.
PLATFORM_TAGS = {"linux": "manylinux_2_28_{machine}", "darwin": r"macosx_\d+_\d+_{machine}", "win32": "win_{machine}"}


@pytest.mark.skipif(not os.environ.get("VELK_SRM_EXPECT_WHEEL"), reason="set by ./run.sh test, which installs the wheel")
def test_the_installed_wheel_is_for_this_python_and_machine():
    dist = importlib.metadata.distribution("velk-srm")
    tags = [line.split(":", 1)[1].strip() for line in dist.read_text("WHEEL").splitlines() if line.startswith("Tag:")]
    cp = f"cp{sys.version_info.major}{sys.version_info.minor}"
    expected = PLATFORM_TAGS[sys.platform].format(machine=platform.machine().lower())  # AMD64 on Windows
    assert len(tags) == 1 and re.fullmatch(f"{cp}-{cp}-{expected}", tags[0]), tags
    # pip records where it installed from: a wheel file, not a source folder
    direct = dist.read_text("direct_url.json")
    if direct is not None:
        url = json.loads(direct)["url"]
        assert url.endswith(".whl") and "dir_info" not in json.loads(direct), direct
