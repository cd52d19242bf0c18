"""velk-srm --scheduler: a batch on a Dask cluster of worker processes gives
what a local run gives, file by file, survives a worker that dies, leaves
nothing behind when its scheduler dies, and refuses a bad address at once."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
import tifffile

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

from cli_run import DONE, Run, run_cli  # noqa: E402
from dying_writer import hooked, stalled_pid  # noqa: E402
from velk_srm_tools import segment  # noqa: E402


def _image(shape: tuple[int, ...], dtype: type, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    image = rng.integers(0, np.iinfo(dtype).max // 6, size=shape).astype(dtype)
    image[..., 2:10, 3:15] += np.asarray(np.iinfo(dtype).max // 2, dtype=dtype)
    return image


def test_same_files_names_messages_and_status_as_a_local_run(tmp_path, dask_cluster):
    data = tmp_path / "data"
    (data / "deeper").mkdir(parents=True)
    np.save(data / "a.npy", _image((30, 40), np.uint8, 1))
    tifffile.imwrite(data / "deeper" / "v.tif", _image((4, 20, 24), np.uint16, 2), photometric="minisblack")
    np.save(data / "deeper" / "bad.npy", np.zeros((5, 5), np.float64))
    options = ["-r", "-Q", "8", "32", "--labels", "--table", "--min-size", "2"]

    local = run_cli("data", *options, "-o", "local", "--log", "local.csv", cwd=tmp_path)
    remote = run_cli("data", *options, "-o", "remote", "--log", "remote.csv", "--scheduler", dask_cluster.address,
                     cwd=tmp_path)

    assert remote.status == local.status == 1
    assert sorted(remote.err.splitlines()) == sorted(local.err.splitlines())
    assert "bad.npy (Q=8): has floating-point pixels" in remote.err
    listed = sorted(line.replace("remote", "local") for line in remote.out.splitlines())
    assert listed == sorted(local.out.splitlines())
    made = sorted(p.relative_to(tmp_path / "local") for p in (tmp_path / "local").rglob("*") if p.is_file())
    assert len(made) == 2 * 2 * 3  # two good files at two Q values: result, labels, table
    assert made == sorted(p.relative_to(tmp_path / "remote") for p in (tmp_path / "remote").rglob("*") if p.is_file())
    for name in made:
        assert (tmp_path / "remote" / name).read_bytes() == (tmp_path / "local" / name).read_bytes(), name
    rows = [line.split(",")[:8] for line in (tmp_path / "remote.csv").read_text().splitlines()]
    expected = [line.split(",")[:8] for line in (tmp_path / "local.csv").read_text().splitlines()]
    # Seconds differ; everything else is the same, in whatever order the files finished.
    assert sorted(r[:6] + r[7:] for r in rows) == sorted(r[:6] + r[7:] for r in expected)


def test_measured_files_are_found_from_the_callers_folder(tmp_path, dask_cluster):
    """The workers run in another folder: --measure's relative path is made
    absolute on the caller's side, as the inputs' and the mask's are."""
    np.save(tmp_path / "a.npy", _image((30, 40), np.uint8, 1))
    np.save(tmp_path / "stain.npy", np.arange(1200, dtype=np.float32).reshape(30, 40))
    options = ["a.npy", "--measure", "stain=stain.npy", "--adjacency", "--spacing", "2", "0.5"]
    local = run_cli(*options, "-o", "local/", cwd=tmp_path)
    remote = run_cli(*options, "-o", "remote/", "--scheduler", dask_cluster.address, cwd=tmp_path)
    assert local.status == remote.status == 0, remote.err
    for name in ("a_regions.csv", "a_adjacency.csv"):
        assert (tmp_path / "remote" / name).read_bytes() == (tmp_path / "local" / name).read_bytes(), name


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
        np.save(tmp_path / name, _image((2000, 2000), np.uint16, i))  # each long enough to be caught at
    # A cluster of its own, not the shared one: it kills a worker, and the
    # scheduler (in this process) reads its allowed failures when it starts.
    with dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures}):
        running = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    with running:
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
                    time.sleep(0.02)
                assert busy and proc.poll() is None, "the batch ended before a worker could be killed"
                pids = client.run(os.getpid)
                os.kill(pids[busy[0]], signal.SIGKILL)
                out, err = proc.communicate(timeout=240)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.communicate()  # closes the pipes, also when the test failed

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


# ---- what a run leaves when a worker or the scheduler dies ------------------------


@contextlib.contextmanager
def cluster_processes(env: dict[str, str], workers: int, folder: Path) -> Iterator[tuple[str, subprocess.Popen[bytes]]]:
    """A scheduler and `workers` workers in processes of their own, started
    with `env`: the address and the scheduler's process, which a test may kill.
    Not the shared cluster (conftest.py): `env` makes a worker die or stall
    halfway through a write, and the scheduler is killed."""
    started: list[subprocess.Popen[bytes]] = []

    def start(*args: str) -> subprocess.Popen[bytes]:
        started.append(subprocess.Popen(
            [sys.executable, "-m", *args], env=env, start_new_session=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        ))
        return started[-1]

    where = folder / "scheduler.json"
    try:
        scheduler = start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                          "--no-dashboard", "--scheduler-file", str(where))
        deadline = time.monotonic() + 60
        while not where.exists() and scheduler.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        address = json.loads(where.read_text())["address"]
        start("distributed.cli.dask_worker", address, "--nworkers", str(workers), "--nthreads", "1", "--no-dashboard")
        with distributed.Client(address, set_as_default=False) as client:
            client.wait_for_workers(workers, timeout=60)
        yield address, scheduler
    finally:
        for process in reversed(started):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def _ended(pid: int, seconds: float = 120) -> bool:
    """Waits for a process that is not a child of this one to end."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.05)
    return False


def _inputs(folder: Path) -> dict[str, np.ndarray]:
    """n0 of a shape of its own, whose writer the tests stop halfway, and two more."""
    folder.mkdir()
    pixels = {"n0.npy": _image((40, 41), np.uint16, 0), "n1.npy": _image((30, 30), np.uint16, 1),
              "n2.npy": _image((30, 30), np.uint8, 2)}
    for name, image in pixels.items():
        np.save(folder / name, image)
    return pixels


def test_a_worker_killed_while_writing_leaves_no_temporary(tmp_path):
    # The worker writing n0's result dies halfway through it; the scheduler
    # runs n0 again on another worker.
    data, control = tmp_path / "data", tmp_path / "control"
    pixels = _inputs(data)
    env = hooked(control, "die", (40, 41))
    with cluster_processes(env, 2, control) as (address, _):
        proc = run_cli("--scheduler", address, *pixels, cwd=data, env=env)

    assert stalled_pid(control) is not None, "no worker died"
    assert proc.status == 0, proc.err
    results = {name: f"{Path(name).stem}_srm.npy" for name in pixels}
    assert sorted(proc.out.split()) == sorted(results.values())
    assert sorted(p.name for p in data.iterdir()) == sorted([*pixels, *results.values()])
    for name, image in pixels.items():
        np.testing.assert_array_equal(np.load(data / results[name]), segment(image))


@pytest.mark.parametrize("cut", ["scheduler killed", "Ctrl-C"])
def test_nothing_is_written_after_the_report(tmp_path, cut):
    # The only worker is halfway through n0's result when the scheduler is
    # killed (cut off, the worker then goes on with that file), or when
    # velk-srm is stopped (as in a local run, the file being written is
    # finished, and listed).
    data, control = tmp_path / "data", tmp_path / "control"
    pixels = _inputs(data)
    env = hooked(control, "wait", (40, 41))
    with cluster_processes(env, 1, control) as (address, scheduler):
        proc = subprocess.Popen(
            [sys.executable, "-m", "velk_srm_tools", "--scheduler", address, *pixels],
            cwd=data, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            deadline = time.monotonic() + 120
            while stalled_pid(control) is None and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            assert stalled_pid(control) is not None and proc.poll() is None, "no worker began writing n0"
            if cut == "scheduler killed":
                scheduler.kill()
            else:
                proc.send_signal(signal.SIGINT)
                # A stop that did not wait for the file being written would be over by then.
                time.sleep(1)
                (control / "go").touch()
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        at_exit = sorted(p.name for p in data.iterdir())
        (control / "go").touch()
        # The worker writes n0's file through, then ends for want of a scheduler.
        scheduler.kill()
        assert _ended(stalled_pid(control)), "the worker cut off did not end"

    lines = err.splitlines()
    listed = out.split()
    assert at_exit == sorted([*pixels, *listed]), err  # every output listed, no temporary file
    assert sorted(p.name for p in data.iterdir()) == at_exit  # nothing written after the report
    assert not any("Traceback" in line for line in lines), err
    if cut == "Ctrl-C":
        assert proc.returncode == 130, err
        assert "n0_srm.npy" in listed
        assert lines[-1] == "velk-srm: interrupted"
        return
    assert proc.returncode == 1, err
    lost = "failed on the cluster: lost the connection to the Dask scheduler"
    failed = {name for name in pixels if f"velk-srm: {name}: {lost}" in lines}
    assert "n0.npy" in failed, err
    assert sorted(listed) == sorted(f"{Path(name).stem}_srm.npy" for name in pixels if name not in failed)
    assert sorted(line for line in lines[:-1] if not DONE.fullmatch(line)) == sorted(
        f"velk-srm: {name}: {lost}" for name in failed), err
    assert lines[-1].startswith(f"velk-srm: {len(pixels) - len(failed)} done, {len(failed)} failed, 0 skipped")


@pytest.mark.parametrize(
    "address, options, status, message",
    [
        # Nothing listens on port 9 (discard): found when the batch connects.
        pytest.param("tcp://127.0.0.1:9", [], 1, "cannot reach the Dask scheduler at tcp://127.0.0.1:9",
                     id="unreachable"),
        pytest.param("notaproto://x", [], 2, "--scheduler notaproto://x is not the address of a Dask scheduler "
                     "(unknown address scheme 'notaproto'", id="unknown scheme"),
        pytest.param("tcp://host", [], 2, "--scheduler tcp://host is not the address of a Dask scheduler "
                     "(missing port", id="no port"),
        pytest.param("", [], 2, "--scheduler needs the address of a Dask scheduler", id="empty"),
        pytest.param("tcp://127.0.0.1:9", ["-j", "2"], 2, "-j cannot go with --scheduler", id="-j"),
        pytest.param("tcp://127.0.0.1:9", ["-j", "2", "--processes"], 2,
                     "-j and --processes cannot go with --scheduler", id="-j --processes"),
        # None: as if distributed were not installed.
        pytest.param("tcp://127.0.0.1:9", None, 1, "--scheduler needs Dask's distributed, which is not installed: "
                     "pip install distributed (or, in a clone of velk-srm: pip install '.[dask]')", id="no distributed"),
    ],
)
def test_a_bad_or_unreachable_scheduler_is_refused_in_one_line(tmp_path, address, options, status, message):
    np.save(tmp_path / "a.npy", _image((10, 10), np.uint8, 1))
    if options is None:
        script = textwrap.dedent(f"""
            import sys
            sys.modules["distributed"] = None
            from velk_srm_tools.cli import main
            sys.exit(main(["a.npy", "--scheduler", {address!r}]))
        """)
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        proc = Run(done.returncode, done.stdout, done.stderr)
    else:
        proc = run_cli("a.npy", "--scheduler", address, *options, cwd=tmp_path)
    proc.one_line(status)
    assert proc.err.startswith(f"velk-srm: {message}")
    assert proc.out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.npy"]
