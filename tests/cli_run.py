"""The command line as tests run it: in this process, or in a child process."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class Run:
    status: int | None  # None: still running at the timeout
    out: str
    err: str

    def lines(self) -> list[str]:
        return self.err.splitlines()

    def one_line(self, status: int, *fragments: str) -> None:
        """Refused (or failed) with `status` in one line holding every fragment."""
        assert self.status == status, self.err
        lines = self.err.splitlines()
        assert len(lines) == 1, self.err
        for fragment in fragments:
            assert fragment in lines[0], lines[0]
