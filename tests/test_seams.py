"""velk-srm where its parts meet: every option against both kinds of source
(image files and OME-Zarr images), and faults that lived between the
command line, the sources, the runners and the cluster."""

from __future__ import annotations

import csv
import signal
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import tifffile
from cli_run import Run, run_cli
from PIL import Image

from grids import engine_regions

zarr = pytest.importorskip("zarr")
ome_writer = pytest.importorskip("ome_zarr.writer")

LUMA = np.array([0.299, 0.587, 0.114])


def blocks(shape: tuple[int, ...], seed: int = 7) -> np.ndarray:
    """Blocks of five levels across uint16 and noise enough for regions of
    a few pixels: Q, --min-size and a channel axis each change the regions."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 5, size=tuple(-(-n // 8) for n in shape))
    for axis in range(len(shape)):
        coarse = np.repeat(coarse, 8, axis=axis)
    level = coarse[tuple(slice(0, n) for n in shape)] * (65535 // 5)
    return (level + rng.integers(0, 65535 // 4, size=shape)).astype(np.uint16)


def found(image: np.ndarray, **options: Any) -> Any:
    """regions() as the library gives it (without its warning)."""
    return engine_regions(image, **options)[0]


def write_zarr(path: Path, pixels: np.ndarray, axes: str) -> Path:
    group = zarr.open_group(str(path), mode="w", zarr_format=2)
    ome_writer.write_image(pixels, group, axes=axes, scale_factors=())
    return path


def zarr_labels(image: Path, name: str = "srm") -> np.ndarray:
    """The full-resolution level of a labels group."""
    group = zarr.open_group(str(image / "labels" / name), mode="r")
    attrs = dict(group.attrs)
    path = attrs.get("ome", attrs)["multiscales"][0]["datasets"][0]["path"]
    return np.asarray(group[path][...])


def write_png(path: Path, pixels: np.ndarray) -> Path:
    Image.fromarray(pixels).save(path)
    return path


@pytest.fixture
def scheduler(dask_cluster: Any) -> str:
    """The shared cluster's address; the folder its workers run in holds a
    mask named as the callers' masks are, of all pixels: a path left
    relative picks it up."""
    write_png(dask_cluster.home / "m.png", np.full((64, 80), 255, np.uint8))
    return dask_cluster.address


# ---- every option, for a file and for an OME-Zarr image ------------------------------------

IMAGE = blocks((64, 80))
PLANES = np.stack([blocks((64, 80), seed) for seed in (1, 2, 3)])  # a 3-plane TIFF as read: QYX
MASK = np.zeros((64, 80), np.uint8)
MASK[8:56, 10:70] = 255


@dataclass
class Case:
    """What one option does. `file` and `zarr` check a run on `img.tif` and
    on `img.zarr`: "refused" (exit status 2, one line naming the option), or
    a function of the run and the folder."""

    args: list[str]
    file: str | Callable[..., None]
    zarr: str | Callable[..., None]
    pixels: np.ndarray = field(default_factory=lambda: IMAGE)
    zarr_args: list[str] | None = None  # when they differ from the file's


def result(tmp: Path, kind: str, name: str = "img") -> np.ndarray:
    """What the run made of the input: the means of a file, the labels of an OME-Zarr image."""
    if kind == "file":
        return tifffile.imread(tmp / f"{name}_srm.tif")
    return zarr_labels(tmp / f"{name}.zarr")


def like(**options: Any) -> Callable[..., None]:
    """As regions() with `options` gives it, which differs from the default:
    the means of a file (and its labels when written); the labels of an
    OME-Zarr image, each image of its stack on its own, a channel axis kept
    with length 1."""
    grey = options.pop("grey", False)
    cast = options.pop("cast", None)

    def expected(pixels: np.ndarray, kind: str, options: dict[str, Any], grey: bool) -> tuple[np.ndarray, Any]:
        axis = options.get("channel_axis")
        if cast is not None:
            low, high = float(pixels.min()), float(pixels.max())
            pixels = np.rint((pixels - low) * (np.iinfo(cast).max / (high - low))).astype(cast)
        if grey:
            pixels = np.rint(np.moveaxis(pixels, axis, -1) @ LUMA).astype(pixels.dtype)
            options = {k: v for k, v in options.items() if k != "channel_axis"}
        if kind == "file" or pixels.ndim == 2 or axis is not None:
            one = found(pixels, **options)
            labels = one.labels if kind == "file" or axis is None else one.labels[None]
            return labels, one.means
        return np.stack([found(image, **options).labels for image in pixels]), None

    def check(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
        assert run.status == 0, run.err
        labels, means = expected(pixels, kind, options, grey)
        if options or grey:  # the option must show in the output
            default, _ = expected(pixels, kind, {}, False)
            assert default.shape != labels.shape or not np.array_equal(default, labels)
        made = result(tmp, kind)
        np.testing.assert_array_equal(made, means if kind == "file" else labels)
        if (tmp / "img_srm_labels.tif").exists():
            np.testing.assert_array_equal(tifffile.imread(tmp / "img_srm_labels.tif"), labels)

    return check


def fails(*fragments: str) -> Callable[..., None]:
    def check(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
        run.one_line(1, *fragments)
        assert run.out == ""

    return check


def in_folder(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    table = "img_regions.csv" if kind == "file" else "img_srm_regions.csv"
    with open(tmp / "out" / table, newline="") as stream:
        assert len(list(csv.DictReader(stream))) == found(pixels).count
    if kind == "file":
        np.testing.assert_array_equal(tifffile.imread(tmp / "out" / "img.tif"), found(pixels).means)
    assert not (tmp / table).exists()


def to_file(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    np.testing.assert_array_equal(tifffile.imread(tmp / "seg.tif"), found(pixels).means)


def recursive(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    if kind == "file":  # the subfolder kept under the output folder
        np.testing.assert_array_equal(tifffile.imread(tmp / "data_srm" / "sub" / "img.tif"), found(pixels).means)
    else:
        np.testing.assert_array_equal(zarr_labels(tmp / "data" / "sub" / "img.zarr"), found(pixels).labels)


def table(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    expected = found(pixels).table
    with open(tmp / "img_srm_regions.csv", newline="") as stream:
        header, *rows = csv.reader(stream)
    assert header == list(expected)
    np.testing.assert_array_equal(np.array(rows, dtype=float), np.column_stack(list(expected.values())))


def preview(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    with Image.open(tmp / "img_srm_preview.png") as im:
        assert im.format == "PNG" and im.width >= 3 * 80


def two_at_once(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    for name in ("img", "img2"):
        made = result(tmp, kind, name)
        np.testing.assert_array_equal(made, found(pixels).means if kind == "file" else found(pixels).labels)


def logged(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    with open(tmp / "run.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    count = found(pixels).count
    assert [(r["file"], r["status"], int(r["regions"])) for r in rows] == [
        (f"img.{'tif' if kind == 'file' else 'zarr'}", "done", count), ("", "summary", count)]


def uncompressed(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    with tifffile.TiffFile(tmp / "img_srm.tif") as tif:
        assert tif.pages.first.compression == tifffile.COMPRESSION.NONE
        np.testing.assert_array_equal(tif.asarray(), found(pixels).means)


def skipped(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    # Run once without the option first (see the test), then with it.
    run.one_line(0, "warning: skipped:", "exists (--skip-existing)")


def series(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    np.testing.assert_array_equal(result(tmp, kind), found(PLANES[1]).means)


def replaced(run: Run, tmp: Path, kind: str, pixels: np.ndarray) -> None:
    assert run.status == 0, run.err
    if kind == "file":
        np.testing.assert_array_equal(tifffile.imread(tmp / "img.tif"), found(pixels).means)
    else:  # the labels go into the image; nothing there is replaced
        np.testing.assert_array_equal(result(tmp, kind), found(pixels).labels)


OPTIONS = {
    "-Q": Case(["-Q", "8"], like(Q=8.0), like(Q=8.0)),
    "-o FOLDER": Case(["-o", "out/", "--table"], in_folder, in_folder),
    "-o FILE": Case(["-o", "seg.tif"], to_file, "refused"),
    "-r": Case(["-r"], recursive, recursive),
    "--labels": Case(["--labels"], like(), like()),
    "--table": Case(["--table"], table, table),
    "--preview": Case(["--preview"], preview, "refused"),
    # A 12-bit camera's values, offset: --bits 12 measures against more levels than their own span (the default).
    "--bits": Case(["--bits", "12"], like(bits=12), like(bits=12), pixels=(IMAGE >> 5) + 1500),
    "--min-size": Case(["--min-size", "40"], like(min_size=40), like(min_size=40)),
    "-j": Case(["-j", "2"], two_at_once, two_at_once),
    "--processes": Case(["-j", "2", "--processes"], two_at_once, two_at_once),
    # Workers in a folder of their own: every path must reach them absolute.
    "--scheduler": Case(["--scheduler", "ADDRESS", "--mask", "m.png", "--table"], like(mask=MASK != 0),
                        like(mask=MASK != 0)),
    "--log": Case(["--log", "run.csv"], logged, logged),
    "--grey": Case(["--grey", "--channel-axis", "0"], like(grey=True, channel_axis=0),
                   like(grey=True, channel_axis=0), pixels=PLANES),
    "--grey without channels": Case(["--grey"], like(), "refused", pixels=PLANES),
    "--cast": Case(["--cast", "uint8"], like(cast=np.uint8), like(cast=np.uint8),
                   pixels=IMAGE.astype(np.float32) / 3 - 100),
    "--channel-axis": Case(["--channel-axis", "0"], like(channel_axis=0), like(channel_axis=0), pixels=PLANES),
    "--mask": Case(["--mask", "m.png"], like(mask=MASK != 0), like(mask=MASK != 0)),
    "--compression": Case(["--compression", "none"], uncompressed, "refused"),
    "--skip-existing": Case(["--skip-existing"], skipped, skipped),
    "--force": Case(["-o", "img.tif", "--force"], replaced, replaced, zarr_args=["--force"]),
    "--max-pixels": Case(["--max-pixels", "5119"], fails("5120", "--max-pixels"), fails("5120", "--max-pixels")),
    "--series": Case(["--series", "1"], series, "refused"),
}


@pytest.mark.parametrize("kind", ["file", "zarr"])
@pytest.mark.parametrize("case", OPTIONS.values(), ids=OPTIONS.keys())
def test_each_option_works_as_for_a_file_or_is_refused(tmp_path, velk_srm, request, case, kind):
    pixels = case.pixels
    axes = "yx" if pixels.ndim == 2 else "cyx"
    inside = tmp_path / "data" / "sub" if "-r" in case.args else tmp_path
    inside.mkdir(parents=True, exist_ok=True)
    names = ["img", "img2"] if "-j" in case.args else ["img"]
    for name in names:
        if kind == "zarr":
            write_zarr(inside / f"{name}.zarr", pixels, axes)
        elif "--series" in case.args:
            tifffile.imwrite(inside / f"{name}.tif", PLANES[0])
            tifffile.imwrite(inside / f"{name}.tif", PLANES[1], append=True)
        else:
            tifffile.imwrite(inside / f"{name}.tif", pixels, photometric="minisblack")
    write_png(tmp_path / "m.png", MASK)
    inputs = ["data"] if "-r" in case.args else [f"{name}.{'tif' if kind == 'file' else 'zarr'}" for name in names]
    args = case.zarr_args if kind == "zarr" and case.zarr_args is not None else case.args
    if "--skip-existing" in args:
        assert velk_srm(*inputs).status == 0
    before = {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*") if p.is_file()}

    if "--scheduler" in args:  # in a process of its own, where a Dask client belongs
        address = request.getfixturevalue("scheduler")
        run = run_cli(*inputs, *(address if arg == "ADDRESS" else arg for arg in args), cwd=tmp_path)
    else:
        run = velk_srm(*inputs, *args)

    check = case.file if kind == "file" else case.zarr
    if check == "refused":
        run.one_line(2, f"velk-srm: {inputs[0]}: {args[0]} ", "OME-Zarr images")
        assert run.out == ""
    else:
        check(run, tmp_path, kind, pixels)
    if check == "refused" or "--skip-existing" in args or "--max-pixels" in args:
        assert {p: p.stat().st_mtime_ns for p in tmp_path.rglob("*") if p.is_file()} == before  # nothing written


# ---- faults between the parts ---------------------------------------------------------------


def _zarr_with_small_mask(tmp: Path) -> None:
    write_zarr(tmp / "img.zarr", IMAGE, "yx")
    write_png(tmp / "m.png", np.ones((3, 3), np.uint8))


def _qyx(tmp: Path) -> None:
    tifffile.imwrite(tmp / "q.tif", np.concatenate([PLANES, PLANES[:2]]), photometric="minisblack")


def _grey_png(tmp: Path) -> None:
    write_png(tmp / "g.png", (IMAGE >> 8).astype(np.uint8))


def _rgb_png(tmp: Path) -> None:
    write_png(tmp / "c.png", np.moveaxis(PLANES >> 8, 0, -1).astype(np.uint8))


def _zarr_planes(tmp: Path) -> None:
    write_zarr(tmp / "img.zarr", PLANES, "cyx")


def _relative_mask(tmp: Path) -> None:
    tifffile.imwrite(tmp / "img.tif", IMAGE, photometric="minisblack")
    write_png(tmp / "m.png", MASK)


def _input(tmp: Path) -> None:
    write_png(tmp / "a.png", (IMAGE >> 8).astype(np.uint8))


def _stale(tmp: Path) -> None:
    tifffile.imwrite(tmp / "img.tif", IMAGE, photometric="minisblack")
    tifffile.imwrite(tmp / "img_srm.tif", IMAGE)  # a result from an earlier run without --labels


def _mask_refused(run: Run, tmp: Path) -> None:
    run.one_line(1, "velk-srm: img.zarr: --mask m.png must have the grid's shape (64, 80), got (3, 3)")
    assert not (tmp / "img.zarr" / "labels").exists()


def _not_a_channel_axis(run: Run, tmp: Path) -> None:
    run.one_line(1, "velk-srm: g.png:", "--channel-axis", "rank 2 (shape (64, 80))")


def _not_its_channels(run: Run, tmp: Path) -> None:
    run.one_line(1, "velk-srm: c.png: has RGB along axis 2; --channel-axis 0 names axis 0")


def _not_spatial(run: Run, tmp: Path) -> None:
    run.one_line(1, "velk-srm: img.zarr: --channel-axis 1 names the spatial axis y (axes cyx)")
    assert not (tmp / "img.zarr" / "labels").exists()


def _input_kept(run: Run, tmp: Path) -> None:
    run.one_line(2, "velk-srm: --log a.png would overwrite the input a.png")
    np.testing.assert_array_equal(np.asarray(Image.open(tmp / "a.png")), IMAGE >> 8)


def _masked_labels(run: Run, tmp: Path) -> None:
    assert run.status == 0, run.err
    np.testing.assert_array_equal(tifffile.imread(tmp / "img_srm_labels.tif"), found(IMAGE, mask=MASK != 0).labels)


def _channels_of_a_tiff(run: Run, tmp: Path) -> None:
    assert run.status == 0, run.err
    stack = tifffile.imread(tmp / "q.tif")
    expected = found(stack, channel_axis=0)
    np.testing.assert_array_equal(tifffile.imread(tmp / "q_srm.tif"), expected.means)
    np.testing.assert_array_equal(tifffile.imread(tmp / "q_srm_labels.tif"), expected.labels)  # 2-D


def _log_kept(run: Run, tmp: Path) -> None:
    run.one_line(1, "output a_srm_regions.csv would overwrite the log of this run")
    assert run.out.split() == ["a_srm_regions.csv"]
    with open(tmp / "a_srm_regions.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert [(row["file"], row["status"]) for row in rows] == [("a.png", "failed"), ("", "summary")]


def _all_written(run: Run, tmp: Path) -> None:
    assert run.status == 0 and run.problems() == [], run.err
    assert run.out.split() == ["img_srm.tif", "img_srm_labels.tif", "img_srm_regions.csv"]
    np.testing.assert_array_equal(tifffile.imread(tmp / "img_srm.tif"), found(IMAGE).means)


@dataclass
class Seam:
    make: Callable[[Path], None]
    args: list[str]
    check: Callable[[Run, Path], None]
    cluster: bool = False


SEAMS = {
    "OME-Zarr and a mask of another grid": Seam(_zarr_with_small_mask, ["img.zarr", "--mask", "m.png"], _mask_refused),
    "--scheduler and a mask relative to the caller": Seam(
        _relative_mask, ["img.tif", "--mask", "m.png", "--labels"], _masked_labels, cluster=True),
    "--channel-axis 0 of a TIFF of 5 planes": Seam(
        _qyx, ["q.tif", "--channel-axis", "0", "--labels"], _channels_of_a_tiff),
    "--channel-axis 0 of a greyscale PNG": Seam(_grey_png, ["g.png", "--channel-axis", "0"], _not_a_channel_axis),
    "--channel-axis 0 of an RGB PNG": Seam(_rgb_png, ["c.png", "--channel-axis", "0"], _not_its_channels),
    "OME-Zarr --channel-axis naming a spatial axis": Seam(
        _zarr_planes, ["img.zarr", "--channel-axis", "1"], _not_spatial),
    "--log over an input": Seam(_input, ["a.png", "--log", "a.png"], _input_kept),
    "--log named as a table": Seam(_input, ["a.png", "--table", "--log", "a_srm_regions.csv"], _log_kept),
    "--skip-existing with labels and table missing": Seam(
        _stale, ["img.tif", "--labels", "--table", "--skip-existing"], _all_written),
}


@pytest.mark.parametrize("seam", SEAMS.values(), ids=SEAMS.keys())
def test_seams(tmp_path, velk_srm, request, seam):
    seam.make(tmp_path)
    if seam.cluster:  # in a process of its own, where a Dask client belongs
        run = run_cli(*seam.args, "--scheduler", request.getfixturevalue("scheduler"), cwd=tmp_path)
    else:
        run = velk_srm(*seam.args)
    seam.check(run, tmp_path)


def test_skip_existing_on_ome_zarr_needs_its_table_too(tmp_path, velk_srm):
    write_zarr(tmp_path / "img.zarr", IMAGE, "yx")
    assert velk_srm("img.zarr").status == 0

    again = velk_srm("img.zarr", "--table", "--skip-existing")
    done = velk_srm("img.zarr", "--table", "--skip-existing")

    assert again.status == 0 and again.out.split() == [str(Path("img.zarr/labels/srm")), "img_srm_regions.csv"]
    done.one_line(0, "skipped:", "img.zarr/labels/srm, img_srm_regions.csv exist (--skip-existing)")


# ---- a stop between two writes of a job ------------------------------------------


def _contents(folder: Path) -> dict[str, bytes | None]:
    """Every file and folder below `folder`, with the files' bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


@pytest.mark.parametrize("kind, cut, earlier", [
    ("file", "write_labels", True),  # after the first output is written
    ("file", "write_table", False),
    ("file", "write", True),  # after the last
    ("zarr", "write_table", True),
    ("zarr", "_place", True),  # the table already in place, the labels group not yet
    ("zarr", "_place", False),
])
def test_a_stop_between_two_writes_leaves_all_outputs_or_none(tmp_path, velk_srm, monkeypatch, kind, cut, earlier):
    from velk_srm_tools import io
    from velk_srm_tools.batch import signals
    from velk_srm_tools.io import omezarr

    name = "img.tif" if kind == "file" else "img.zarr"
    if kind == "file":
        tifffile.imwrite(tmp_path / name, IMAGE, photometric="minisblack")
    else:
        write_zarr(tmp_path / name, IMAGE, "yx")
    args = [name, "--table"] + (["--labels", "--preview"] if kind == "file" else [])
    if earlier:  # outputs of an earlier run, at another Q, which a stopped run must leave as they were
        assert velk_srm(*args, "-Q", "2").status == 0
    before = _contents(tmp_path)
    module = omezarr if cut == "_place" else io
    real = getattr(module, cut)

    def stopped(*args: Any, **kwargs: Any) -> None:
        if cut != "_place":
            real(*args, **kwargs)  # written; then the stop comes
        raise signals.Stopped(signal.SIGTERM)

    monkeypatch.setattr(module, cut, stopped)
    run = velk_srm(*args)

    assert run.status == 143 and run.out == "", run.err
    after = _contents(tmp_path)
    assert {path: after.get(path) for path in before} == before  # the earlier outputs whole
    # None of the new outputs and no temporary; the image's labels/ group,
    # listing no labels, is made before any labels are written.
    made = {path: after[path] for path in after.keys() - before.keys()}
    assert not made or (set(made) == {"img.zarr/labels", "img.zarr/labels/.zattrs", "img.zarr/labels/.zgroup"}
                        and made["img.zarr/labels/.zattrs"] == b"{}"), sorted(made)


@pytest.mark.parametrize("kind", ["file", "zarr"])
@pytest.mark.parametrize("change, skipped", [
    ([], True),
    (["-j", "2"], True),  # how the run goes is no setting
    (["-Q", "8"], False),
    (["--min-size", "4"], False),
    (["--bits", "type"], False),
    (["--mask", "m.png"], False),
])
def test_skip_existing_keeps_only_outputs_made_with_the_same_settings(tmp_path, velk_srm, kind, change, skipped):
    name = "img.tif" if kind == "file" else "img.zarr"
    if kind == "file":
        tifffile.imwrite(tmp_path / name, IMAGE, photometric="minisblack")
    else:
        write_zarr(tmp_path / name, IMAGE, "yx")
    write_png(tmp_path / "m.png", MASK)
    args = [name, "--table", "--skip-existing"] + (["--labels", "--preview"] if kind == "file" else [])
    first = velk_srm(*args)
    outputs = first.out.split()
    assert first.status == 0 and len(outputs) == (4 if kind == "file" else 2), first.err

    again = velk_srm(*args, *change)

    assert again.status == 0, again.err
    assert again.out.split() == ([] if skipped else outputs)
    assert any("(--skip-existing)" in line for line in again.problems()) == skipped
    # What is there is what these settings make, the table included.
    options = {"-Q": {"Q": 8}, "--min-size": {"min_size": 4}, "--bits": {"bits": "auto"}, "--mask": {"mask": MASK}}
    expected = found(IMAGE, **options.get(change[0], {}) if change else {})
    with open(tmp_path / outputs[-1 if kind == "zarr" else 2], newline="") as stream:
        assert len(list(csv.DictReader(stream))) == expected.count


def test_skip_existing_makes_again_what_cannot_record_its_settings(tmp_path, velk_srm):
    np.save(tmp_path / "a.npy", (IMAGE >> 8).astype(np.uint8))
    assert velk_srm("a.npy", "--skip-existing").status == 0
    again = velk_srm("a.npy", "--skip-existing")
    assert again.status == 0 and again.out.split() == ["a_srm.npy"]  # .npy holds no settings: made again
