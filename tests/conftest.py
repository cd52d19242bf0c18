from collections.abc import Callable
from pathlib import Path

import pytest

from cli_run import Run
from grids import CLASSES
from velk_srm_tools import cli


@pytest.fixture(params=CLASSES, ids=lambda c: c[0].__name__)
def srm_class(request):
    """(class, pixel type, rank) of each of the six classes."""
    return request.param


@pytest.fixture
def velk_srm(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]) -> Callable[..., Run]:
    """The command line, run in this process in `tmp_path`."""
    monkeypatch.chdir(tmp_path)

    def run(*args: object) -> Run:
        status = cli.main([str(arg) for arg in args])
        out, err = capsys.readouterr()
        return Run(status, out, err)

    return run
