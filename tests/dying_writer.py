"""A writer that stops halfway through one output, in every Python process
of a test's command (velk-srm, its worker processes, Dask's scheduler and
workers), for tests of what a worker that dies or is cut off leaves.

`hooked(folder, action, shape)` gives the environment: a sitecustomize on
PYTHONPATH makes `numpy.save` of an array of `shape` write half a file,
leave `folder/writing` (holding its pid) and then, the first time only:
- "die": SIGKILL itself, as the out-of-memory killer would;
- "term": take SIGTERM as an instant death, as when a second signal cuts
  its cleanup short, and wait;
- "wait": wait until `folder/go` exists, then write the whole file.
"""

from __future__ import annotations

import os
from pathlib import Path

SITECUSTOMIZE = '''
import os

if os.environ.get("VELK_TEST_WRITER"):
    import signal
    import time

    import numpy as np

    _action, _folder, _shape = os.environ["VELK_TEST_WRITER"].split("|")
    _shape = tuple(int(n) for n in _shape.split("x"))
    _save = np.save

    def save(file, arr, *args, **kwargs):
        marker = os.path.join(_folder, "writing")
        if getattr(arr, "shape", None) == _shape and not os.path.exists(marker):
            file.write(b"\\x93NUMPY half a file")
            file.flush()
            with open(marker + ".new", "w") as note:
                note.write(str(os.getpid()))
            os.replace(marker + ".new", marker)
            if _action == "die":
                os.kill(os.getpid(), signal.SIGKILL)
            if _action == "term":
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
            deadline = time.monotonic() + 120
            while not os.path.exists(os.path.join(_folder, "go")) and time.monotonic() < deadline:
                time.sleep(0.02)
        return _save(file, arr, *args, **kwargs)

    np.save = save
'''


def hooked(folder: Path, action: str, shape: tuple[int, ...]) -> dict[str, str]:
    """The environment for a command whose writer of an array of `shape` stops halfway."""
    hook = folder / "hook"
    hook.mkdir(parents=True, exist_ok=True)
    (hook / "sitecustomize.py").write_text(SITECUSTOMIZE)
    paths = [str(hook), *filter(None, [os.environ.get("PYTHONPATH")])]
    writer = f"{action}|{folder}|{'x'.join(map(str, shape))}"
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), VELK_TEST_WRITER=writer)


def stalled_pid(folder: Path) -> int | None:
    """The pid of the process that stopped halfway, once it has."""
    marker = folder / "writing"
    return int(marker.read_text()) if marker.exists() else None
