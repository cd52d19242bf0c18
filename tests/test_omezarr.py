"""OME-Zarr label groups: written whole under a temporary name and renamed
into place, listed in labels/ under a lock that holds across threads and
processes, and cleared up after a writer that was killed."""

from __future__ import annotations

import csv
import errno
import os
import shutil
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from cli_run import run_cli

from velk_srm_tools import io, regions
from velk_srm_tools.io import omezarr

zarr = pytest.importorskip("zarr")
ome_writer = pytest.importorskip("ome_zarr.writer")
from ome_zarr.format import FormatV04, FormatV05  # noqa: E402
from ome_zarr.io import parse_url  # noqa: E402
from ome_zarr.reader import Label, Reader  # noqa: E402

METADATA = {".zattrs", ".zgroup", "zarr.json"}


def _pixels() -> np.ndarray:
    rng = np.random.default_rng(7)
    pixels = rng.integers(0, 40, size=(40, 48)).astype(np.uint8)
    pixels[5:25, 8:30] += 150
    return pixels


PIXELS = _pixels()


@pytest.fixture(params=["0.4", "0.5"])
def image(tmp_path: Path, request: pytest.FixtureRequest) -> Path:
    """A small two-level OME-Zarr image of either version, with no labels yet."""
    form = FormatV04() if request.param == "0.4" else FormatV05()
    path = tmp_path / "cells.ome.zarr"
    group = zarr.open_group(str(path), mode="w", zarr_format=form.zarr_format)
    ome_writer.write_image(PIXELS, group, axes="yx", fmt=form, scale={"y": 0.5, "x": 0.25}, scale_factors=(2,))
    return path


def write(image: Path, name: str, q: float) -> None:
    pixels, info = omezarr.read(image, 10**6)
    omezarr.write_labels(image, name, regions(pixels, q).labels, info, q)


def listed(image: Path) -> list[str]:
    attrs = dict(zarr.open_group(str(image / "labels"), mode="r").attrs)
    return list(attrs.get("ome", attrs).get("labels", []))


def entries(image: Path) -> set[str]:
    """What labels/ holds besides its own metadata: groups, and any leftovers."""
    return set(os.listdir(image / "labels")) - METADATA


def label_nodes(image: Path) -> dict[str, object]:
    """The label images a viewer finds, by the name their metadata gives."""
    nodes = Reader(parse_url(str(image)))()
    return {node.metadata["name"]: node for node in nodes if any(isinstance(s, Label) for s in node.specs)}


def assert_labels(image: Path, name: str, q: float) -> None:
    """`name` is in place, listed, named so in its own metadata, and holds Q's labels."""
    node = label_nodes(image)[name]
    np.testing.assert_array_equal(np.asarray(node.data[0]), regions(PIXELS, q).labels)
    assert [np.asarray(level).shape for level in node.data] == [(40, 48), (20, 24)]
    attrs = dict(zarr.open_group(str(image / "labels" / name), mode="r").attrs)
    attrs = attrs.get("ome", attrs)
    # Q, and for a run of the command line its settings on a second line.
    assert attrs["image-label"]["velk-srm"].splitlines()[0] == io.description(q)
    assert attrs["image-label"]["source"] == {"image": "../../"}
    assert omezarr.has_labels(image, name)


# ---- writing again, and at once -------------------------------------------------------


def test_a_second_run_replaces_the_labels_of_the_first(image):
    first = run_cli(image.name, "-Q", "8", cwd=image.parent)
    second = run_cli(image.name, "-Q", "64", cwd=image.parent)

    assert first.status == second.status == 0, first.err + second.err
    assert listed(image) == ["srm"]
    assert entries(image) == {"srm"}  # no staging folder left behind
    assert set(label_nodes(image)) == {"srm"}
    assert_labels(image, "srm", 64.0)


def test_writers_at_once_on_one_image_keep_every_name(image):
    # Started together on an image without labels/: they also race to create it.
    names = [f"L{k}" for k in range(8)]
    pixels, info = omezarr.read(image, 10**6)
    labels = regions(pixels, 32.0).labels
    start = threading.Barrier(len(names))

    def one(name: str) -> None:
        start.wait()
        omezarr.write_labels(image, name, labels, info, 32.0)

    with ThreadPoolExecutor(len(names)) as pool:
        list(pool.map(one, names))

    assert sorted(listed(image)) == names
    assert entries(image) == set(names)
    assert all(omezarr.has_labels(image, name) for name in names)


@pytest.mark.parametrize("workers", [["-j", "2"], ["-j", "2", "--processes"]], ids=["threads", "processes"])
def test_several_q_on_one_image_are_all_listed(image, workers):
    qs = ["8", "16", "32", "64", "128", "256"]
    run = run_cli(image.name, "-Q", *qs, *workers, cwd=image.parent)

    assert run.status == 0, run.err
    names = sorted(f"Q{q}_srm" for q in qs)
    assert sorted(listed(image)) == names
    assert sorted(label_nodes(image)) == names
    assert entries(image) == set(names)


# ---- the pyramid ------------------------------------------------------------------------------


def _ome_attrs(path: Path) -> dict:
    attrs = dict(zarr.open_group(str(path), mode="r").attrs)
    return attrs.get("ome", attrs)


def _placement(dataset: dict) -> tuple[np.ndarray, np.ndarray]:
    """The scale and translation of a level, as its metadata gives them."""
    transforms = {t["type"]: t for t in dataset["coordinateTransformations"]}
    scale = np.array(transforms["scale"]["scale"], dtype=float)
    shift = np.array(transforms["translation"]["translation"], dtype=float) if "translation" in transforms else 0 * scale
    return scale, shift


EVERY_AXIS = [{"z": 2, "y": 2, "x": 2}, {"z": 4, "y": 4, "x": 4}, {"z": 8, "y": 8, "x": 8}]


@pytest.mark.parametrize(
    ("version", "shape", "axes", "factors"),
    [("0.4", (41, 47), "yx", (2, 4, 8, 16)), ("0.5", (41, 47), "yx", (2, 4, 8, 16)),
     ("0.4", (9, 41, 47), "zyx", EVERY_AXIS), ("0.5", (9, 41, 47), "zyx", (2, 4, 8))],
    ids=["41x47-0.4", "41x47-0.5", "9x41x47-0.4", "9x41x47-yx-only-0.5"],
)
def test_every_label_level_has_the_shape_and_placement_of_the_image_level(tmp_path, velk_srm, version, shape, axes,
                                                                          factors):
    # Odd extents: ome-zarr floors each level's shape, and factors rounded
    # from the shapes' ratios drift away from them at the coarse levels.
    form = FormatV04() if version == "0.4" else FormatV05()
    pixels = np.random.default_rng(5).integers(0, 40, size=shape).astype(np.uint8)
    pixels[..., 5:25, 8:30] += 150
    pixels[..., 28:, 33:] += 80
    path = tmp_path / "odd.ome.zarr"
    group = zarr.open_group(str(path), mode="w", zarr_format=form.zarr_format)
    ome_writer.write_image(pixels, group, axes=axes, fmt=form, scale=dict(zip(axes, (0.9, 0.3, 0.2)[-len(axes):])),
                           scale_factors=factors)

    run = velk_srm(path.name, "-Q", "16")

    assert run.status == 0, run.err
    image_levels = _ome_attrs(path)["multiscales"][0]["datasets"]
    label_levels = _ome_attrs(path / "labels" / "srm")["multiscales"][0]["datasets"]
    assert len(label_levels) == len(image_levels) > 2
    full = regions(pixels, 16.0).labels
    assert full.max() > 2
    base_scale, base_shift = _placement(image_levels[0])
    for image_level, label_level in zip(image_levels, label_levels):
        assert label_level["coordinateTransformations"] == image_level["coordinateTransformations"]
        level_shape = zarr.open_array(str(path / image_level["path"]), mode="r").shape
        got = zarr.open_array(str(path / "labels" / "srm" / label_level["path"]), mode="r")[...]
        assert got.shape == level_shape and got.dtype == np.uint32
        # Each pixel holds the label of the full-resolution pixel nearest to
        # where the image's metadata places it (odd extents leave no ties).
        scale, shift = _placement(image_level)
        picks = [np.floor((shift[k] - base_shift[k] + np.arange(n) * scale[k]) / base_scale[k] + 0.5).astype(int)
                 for k, n in enumerate(level_shape)]
        np.testing.assert_array_equal(got, full[np.ix_(*picks)])


# ---- a write that fails or is cut short ----------------------------------------------------


def _fail_writing(image, monkeypatch, error):
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(ome_writer, "write_label_metadata", fail)


def _fail_placing(image, monkeypatch, error):
    # The first move onto the group's own name: the new group's.
    rename = os.rename

    def fail(source, destination):
        if Path(destination).parent == image / "labels" and not fail.done:
            fail.done = True
            raise error
        rename(source, destination)

    fail.done = False
    monkeypatch.setattr(os, "rename", fail)


def _fail_listing(image, monkeypatch, error):
    add = ome_writer.add_metadata

    def fail(group, *args, **kwargs):
        if Path(group.store.root, group.path) == image / "labels":
            raise error
        return add(group, *args, **kwargs)

    monkeypatch.setattr(ome_writer, "add_metadata", fail)


@pytest.mark.parametrize(
    ("fail", "name", "error", "raised"),
    [
        (_fail_writing, "srm", OSError(errno.ENOSPC, "No space left on device"), io.FileError),
        (_fail_writing, "srm", KeyboardInterrupt(), KeyboardInterrupt),
        (_fail_writing, "new", KeyboardInterrupt(), KeyboardInterrupt),
        (_fail_placing, "srm", OSError(errno.EIO, "Input/output error"), io.FileError),
        (_fail_placing, "new", KeyboardInterrupt(), KeyboardInterrupt),
        (_fail_listing, "new", OSError(errno.EDQUOT, "Disk quota exceeded"), io.FileError),
    ],
    ids=["writing-replace-oserror", "writing-replace-interrupt", "writing-new-interrupt",
         "placing-replace-oserror", "placing-new-interrupt", "listing-new-oserror"],
)
def test_a_failed_write_leaves_the_previous_labels_as_they_were(image, monkeypatch, fail, name, error, raised):
    write(image, "srm", 8.0)
    fail(image, monkeypatch, error)

    with pytest.raises(raised) as caught:
        write(image, name, 64.0)
    monkeypatch.undo()

    if raised is io.FileError:
        assert str(caught.value) == f"cannot write {image / 'labels' / name}: {error.strerror}"
    assert listed(image) == ["srm"]
    assert entries(image) == {"srm"}  # neither a partial group nor a staging folder
    assert_labels(image, "srm", 8.0)
    assert not omezarr.has_labels(image, "new")


# ---- what a killed writer leaves -----------------------------------------------------------

KILLED = """
import os, signal, sys
from pathlib import Path
import ome_zarr.writer
from velk_srm_tools import regions
from velk_srm_tools.io import omezarr

image, where = Path(sys.argv[1]), sys.argv[2]

def die(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)

if where == "writing":
    ome_zarr.writer.write_label_metadata = die
else:  # the old group is already moved aside when the new one moves in
    rename = os.rename
    os.rename = lambda source, target: die() if Path(target) == image / "labels" / "srm" else rename(source, target)
pixels, info = omezarr.read(image, 10**6)
omezarr.write_labels(image, "srm", regions(pixels, 64.0).labels, info, 64.0)
"""


@pytest.mark.parametrize("where", ["writing", "placing"])
def test_remove_leftovers_after_a_killed_writer(image, where):
    write(image, "srm", 8.0)
    killed = subprocess.run([sys.executable, "-c", KILLED, str(image), where], capture_output=True, text=True,
                            timeout=300)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    left = entries(image) - {"srm"}
    assert len(left) == 1 and next(iter(left)).startswith(".velk-srm-")
    assert omezarr.has_labels(image, "srm") == (where == "writing")

    omezarr.remove_leftovers(image, "other")  # another name's: not touched
    assert entries(image) - {"srm"} == left
    omezarr.remove_leftovers(image, "srm")
    omezarr.remove_leftovers(image, "srm")  # nothing left: harmless

    assert entries(image) == {"srm"}
    assert listed(image) == ["srm"]
    assert_labels(image, "srm", 8.0)  # a group moved aside is back


def test_remove_leftovers_spares_a_writer_at_work(image, monkeypatch):
    omezarr.remove_leftovers(image, "srm")  # no labels/ yet: harmless
    entered, release = threading.Event(), threading.Event()
    metadata = ome_writer.write_label_metadata

    def held(*args, **kwargs):
        entered.set()
        release.wait(60)
        return metadata(*args, **kwargs)

    monkeypatch.setattr(ome_writer, "write_label_metadata", held)
    writer = threading.Thread(target=write, args=(image, "srm", 16.0))
    writer.start()
    try:
        assert entered.wait(60)
        omezarr.remove_leftovers(image, "srm")
        staging = entries(image)
        assert len(staging) == 1 and next(iter(staging)).startswith(".velk-srm-")
    finally:
        release.set()
        writer.join()

    assert entries(image) == {"srm"}
    assert_labels(image, "srm", 16.0)


# ---- has_labels ------------------------------------------------------------------------------


def _unlisted(image):
    ome_writer.add_metadata(zarr.open_group(str(image / "labels"), mode="r+"), {"labels": []})


def _without_image_label(image):
    # What a write cut short before its last metadata left.
    group = zarr.open_group(str(image / "labels" / "srm"), mode="r+")
    attrs = dict(group.attrs)
    if "ome" in attrs:
        ome = dict(attrs["ome"])
        del ome["image-label"]
        group.attrs["ome"] = ome
    else:
        del group.attrs["image-label"]


def _removed(image):
    shutil.rmtree(image / "labels" / "srm")


@pytest.mark.parametrize(
    ("change", "expected"),
    [(None, True), (_unlisted, False), (_without_image_label, False), (_removed, False)],
    ids=["written", "unlisted", "incomplete", "removed"],
)
def test_has_labels(image, change, expected):
    assert not omezarr.has_labels(image, "srm")  # no labels/ at all
    write(image, "srm", 8.0)
    if change is not None:
        change(image)
    assert omezarr.has_labels(image, "srm") is expected
    assert not omezarr.has_labels(image, "Q8_srm")


def test_spacing_table_and_adjacency_of_an_image(image, velk_srm):
    """The table and adjacency beside the image, as regions() gives them."""
    run = velk_srm(image, "--table", "--adjacency", "--spacing", "0.5", "0.25")
    assert run.status == 0 and run.problems() == [], run.err
    expected = regions(PIXELS, spacing=(0.5, 0.25))
    for name, columns in (("cells_srm_regions.csv", expected.table),
                           ("cells_srm_adjacency.csv", expected.adjacency())):
        with open(image.parent / name, newline="") as stream:
            rows = list(csv.reader(stream))
        assert rows[0] == list(columns)
        np.testing.assert_allclose(np.array(rows[1:], float), np.column_stack(list(columns.values())), rtol=1e-12)
