"""velk-srm --scheduler: a batch on a Dask cluster of worker processes gives
what a local run gives, file by file, and survives a worker that dies."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import tifffile

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

from velk_srm_tools import segment  # noqa: E402


def run_cli(*args: object, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velk_srm_tools", *map(str, args)],
        cwd=cwd, capture_output=True, text=True, timeout=300,
    )


def cluster(**config: object) -> distributed.LocalCluster:
    # The scheduler runs in this process and reads its settings from here.
    with dask.config.set(config):
        return distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        )


@pytest.fixture(scope="module")
def address():
    with cluster() as running:
        yield running.scheduler_address


def _image(shape: tuple[int, ...], dtype: type, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    image = rng.integers(0, np.iinfo(dtype).max // 6, size=shape).astype(dtype)
    image[..., 2:10, 3:15] += np.asarray(np.iinfo(dtype).max // 2, dtype=dtype)
    return image


def test_same_files_names_messages_and_status_as_a_local_run(tmp_path, address):
    data = tmp_path / "data"
    (data / "deeper").mkdir(parents=True)
    np.save(data / "a.npy", _image((30, 40), np.uint8, 1))
    tifffile.imwrite(data / "deeper" / "v.tif", _image((4, 20, 24), np.uint16, 2), photometric="minisblack")
    np.save(data / "deeper" / "bad.npy", np.zeros((5, 5), np.float64))
    options = ["-r", "-Q", "8", "32", "--labels", "--table", "--min-size", "2"]

    local = run_cli("data", *options, "-o", "local", "--log", "local.csv", cwd=tmp_path)
    remote = run_cli("data", *options, "-o", "remote", "--log", "remote.csv", "--scheduler", address, cwd=tmp_path)

    assert remote.returncode == local.returncode == 1
    assert sorted(remote.stderr.splitlines()) == sorted(local.stderr.splitlines())
    assert "bad.npy (Q=8): has floating-point pixels" in remote.stderr
    listed = sorted(line.replace("remote", "local") for line in remote.stdout.splitlines())
    assert listed == sorted(local.stdout.splitlines())
    made = sorted(p.relative_to(tmp_path / "local") for p in (tmp_path / "local").rglob("*") if p.is_file())
    assert len(made) == 2 * 2 * 3  # two good files at two Q values: result, labels, table
    assert made == sorted(p.relative_to(tmp_path / "remote") for p in (tmp_path / "remote").rglob("*") if p.is_file())
    for name in made:
        assert (tmp_path / "remote" / name).read_bytes() == (tmp_path / "local" / name).read_bytes(), name
    rows = [line.split(",")[:7] for line in (tmp_path / "remote.csv").read_text().splitlines()]
    expected = [line.split(",")[:7] for line in (tmp_path / "local.csv").read_text().splitlines()]
    # Seconds differ; everything else is the same, in whatever order the files finished.
    assert sorted(r[:5] + r[6:] for r in rows) == sorted(r[:5] + r[6:] for r in expected)


def test_an_unreachable_scheduler_is_one_line(tmp_path):
    np.save(tmp_path / "a.npy", _image((10, 10), np.uint8, 1))
    proc = run_cli("a.npy", "--scheduler", "tcp://127.0.0.1:9", cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stderr.startswith("velk-srm: cannot reach the Dask scheduler at tcp://127.0.0.1:9")
    assert len(proc.stderr.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.npy"]


@pytest.mark.parametrize(
    "allowed_failures, status",
    [
        (3, 0),  # the scheduler runs the file again on another worker
        (0, 1),  # it may not: the file is reported and the others complete
    ],
)
def test_a_worker_killed_during_a_batch(tmp_path, allowed_failures, status):
    names = [f"n{i}.npy" for i in range(6)]
    for i, name in enumerate(names):
        np.save(tmp_path / name, _image((1200, 1200), np.uint16, i))
    with cluster(**{"distributed.scheduler.allowed-failures": allowed_failures}) as running:
        with distributed.Client(running, set_as_default=False) as client:
            proc = subprocess.Popen(
                [sys.executable, "-m", "velk_srm_tools", "--scheduler", running.scheduler_address, *names],
                cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            )
            try:
                # A worker in the middle of a file (a task held for 0.3 s is running).
                deadline = time.monotonic() + 120
                busy: list[str] = []
                while not busy and proc.poll() is None and time.monotonic() < deadline:
                    busy = [worker for worker, keys in client.processing().items() if keys]
                    time.sleep(0.3)
                busy = [worker for worker, keys in client.processing().items() if keys]
                assert busy and proc.poll() is None, "the batch ended before a worker could be killed"
                pids = client.run(os.getpid)
                os.kill(pids[busy[0]], signal.SIGKILL)
                out, err = proc.communicate(timeout=240)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    assert proc.returncode == status, err
    died = [line for line in err.splitlines() if "worker process died" in line]
    # Without retries, the files the killed worker held fail: the one it was
    # segmenting, and any queued on it.
    assert (len(died) >= 1) if status else not died, err
    lost = {name for name in names if any(f": {name}:" in f"{line}:" or line.startswith(f"velk-srm: {name}:") for line in died)}
    for name in names:
        result = tmp_path / f"{Path(name).stem}_srm.npy"
        if name in lost:
            assert not result.exists()
        else:
            np.testing.assert_array_equal(np.load(result), segment(np.load(tmp_path / name)))
    assert sorted(out.split()) == sorted(f"{Path(n).stem}_srm.npy" for n in names if n not in lost)
    assert not any(p.name.endswith(".part") for p in tmp_path.iterdir())
