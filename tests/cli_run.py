"""The command line as tests run it: in this process (the `velk_srm`
fixture of conftest.py), or in a child process (`run_cli`)."""

from __future__ import annotations

import re
import subprocess
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path


# The lines of a run that tell what was done, not a problem: an input's
# regions, bits and spacing, and a batch's summary.
DONE = re.compile(r"velk-srm: .+: \d+ regions?(, \d+(\.\.\d+)? bits)?(, spacing .+)?"
                  r"|velk-srm: \d+ done, \d+ failed, \d+ skipped(; .+)?")


@dataclass
class Run:
    status: int | None  # None: still running at the timeout
    out: str
    err: str

    def lines(self) -> list[str]:
        return self.err.splitlines()

    def problems(self) -> list[str]:
        """The lines of standard error that are warnings or errors: all but
        those that count an input's regions and sum up the batch."""
        return [line for line in self.err.splitlines() if not DONE.fullmatch(line)]

    def one_line(self, status: int, *fragments: str) -> None:
        """Refused (or failed) with `status` in one line holding every fragment."""
        assert self.status == status, self.err
        lines = self.problems()
        assert len(lines) == 1, self.err
        for fragment in fragments:
            assert fragment in lines[0], lines[0]


def run_cli(*args: object, cwd: Path | str, env: Mapping[str, str] | None = None, timeout: float = 300) -> Run:
    """`python -m velk_srm_tools ARGS` in a process of its own (as a user
    runs it, and where a Dask client or a worker pool belongs), in `cwd`,
    with `env` (None: this process's environment). A run still going after
    `timeout` seconds is killed and comes back with status None, so that a
    hang is a failed assertion, not a dead test run."""
    try:
        proc = subprocess.run([sys.executable, "-m", "velk_srm_tools", *map(str, args)], cwd=cwd,
                              env=None if env is None else dict(env), capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as stopped:
        out, err = _text(stopped.stdout), _text(stopped.stderr)
        return Run(None, out, "".join(line + "\n" for line in err.splitlines()) + f"still running after {timeout} s")
    return Run(proc.returncode, proc.stdout, proc.stderr)


def _text(output: bytes | str | None) -> str:
    """What a process killed at its timeout had written (bytes, whatever the mode)."""
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""
