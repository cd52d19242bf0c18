import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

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


@dataclass(frozen=True)
class DaskCluster:
    address: str  # the scheduler's, for --scheduler
    client: Any  # a distributed.Client of this process, not the default one: compute(...) on it
    home: Path  # the folder the workers run in, which no test runs in


@pytest.fixture(scope="session")
def dask_cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[DaskCluster]:
    """One distributed LocalCluster for the whole run: two worker processes
    of one thread each (a stack's images run side by side). Started by the
    first test that asks for it, closed when the run ends. Its workers run in
    a folder of their own, `home`, so that a path that reaches them relative
    to the caller's folder is not found by chance. A test that kills a worker
    or its scheduler, or needs other scheduler settings, starts a cluster of
    its own."""
    distributed = pytest.importorskip("distributed")
    home = tmp_path_factory.mktemp("dask-workers")
    caller = os.getcwd()
    os.chdir(home)  # the worker processes start in it
    try:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    finally:
        os.chdir(caller)
    with cluster, distributed.Client(cluster, set_as_default=False) as client:
        assert set(client.run(os.getcwd).values()) == {str(home)}
        yield DaskCluster(cluster.scheduler_address, client, home)
