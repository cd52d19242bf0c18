"""The velk-srm command line, end to end on small files."""

from __future__ import annotations

import csv
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

from cli_run import Run, run_cli
from dying_writer import hooked, stalled_pid
from velk_srm_tools import cli, figure, regions, segment
from velk_srm_tools.batch import signals, sources

LUMA = np.array([0.299, 0.587, 0.114])



def span_bits(pixels: np.ndarray) -> int:
    """The bits the default run measures against: those of the values' span."""
    return max(1, (int(pixels.max()) - int(pixels.min())).bit_length())

def blocks(shape: tuple[int, ...], dtype: type, seed: int = 7) -> np.ndarray:
    """Flat blocks of a few levels plus a little noise, across the type's range."""
    rng = np.random.default_rng(seed)
    top = int(np.iinfo(dtype).max)
    coarse = rng.integers(0, 5, size=tuple(-(-n // 6) for n in shape))
    for axis in range(len(shape)):
        coarse = np.repeat(coarse, 6, axis=axis)
    level = coarse[tuple(slice(0, n) for n in shape)].astype(np.float64)
    noise = rng.integers(0, top // 25, size=shape)
    return (level * (top // 5) + noise).astype(dtype)


def save(path: Path, pixels: np.ndarray) -> Path:
    if path.suffix == ".png":
        Image.fromarray(pixels).save(path)
    elif path.suffix in (".tif", ".tiff"):
        colour = pixels.ndim == 3 and pixels.shape[-1] in (3, 4) and pixels.dtype == np.uint8
        tifffile.imwrite(path, pixels, photometric="rgb" if colour else "minisblack")
    else:
        np.save(path, pixels)
    return path


def load(path: Path) -> tuple[np.ndarray, str | None]:
    """Pixels of a result and the text in which it records Q, read without velk_srm_tools."""
    if path.suffix == ".png":
        with Image.open(path) as im:
            return np.asarray(im), im.text.get("Description")
    if path.suffix in (".tif", ".tiff"):
        with tifffile.TiffFile(path) as tif:
            return tif.asarray(), tif.pages[0].description
    return np.load(path), None


def snapshot(folder: Path) -> dict[str, str]:
    """Every file and folder below `folder`, with the files' contents."""
    return {
        str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "folder"
        for p in sorted(folder.rglob("*"))
    }


def read_table(path: Path) -> tuple[list[str], list[list[str]]]:
    with open(path, newline="", encoding="utf-8") as stream:
        header, *rows = csv.reader(stream)
    return header, rows


def grey_of(pixels: np.ndarray, low: float, high: float) -> np.ndarray:
    """8-bit display values of a picture through the window low..high."""
    if pixels.dtype == np.uint8 and (low, high) == (0, 255):
        return pixels
    return np.clip(np.rint((pixels.astype(np.float64) - low) * 255 / (high - low)), 0, 255).astype(np.uint8)


def assert_boundaries_over(panel: np.ndarray, grey: np.ndarray, labels: np.ndarray) -> None:
    """`panel` (RGB) shows `grey` with the pixels whose label differs from a
    4-neighbour's in the boundary colour."""
    from skimage.segmentation import find_boundaries

    edge = find_boundaries(labels, connectivity=1, mode="thick")
    assert edge.any() and not edge.all()  # the fixture must have both
    np.testing.assert_array_equal(panel[edge], np.broadcast_to(figure.BOUNDARY, (edge.sum(), 3)))
    np.testing.assert_array_equal(panel[~edge], np.repeat(grey[~edge][:, None], 3, axis=1))


def assert_one_line_error(run: Run, *fragments: str) -> None:
    run.one_line(1, *fragments)
    assert run.err.startswith("velk-srm: ")
    assert run.out == ""


# ---- each format, 2-D and 3-D ---------------------------------------------------


@pytest.mark.parametrize(
    "name, shape, dtype",
    [
        ("img.png", (30, 36), np.uint8),
        ("img.png", (30, 36), np.uint16),
        ("img.tif", (30, 36), np.uint32),
        ("vol.tiff", (5, 24, 30), np.uint16),
        ("vol.tif", (4, 24, 30), np.uint8),
        ("img.npy", (30, 36), np.uint32),
        ("vol.npy", (4, 18, 24), np.uint8),
    ],
)
@pytest.mark.filterwarnings("ignore::velk_srm_tools.CollapseWarning")  # Q = 2 may leave one region, and says so
def test_segments_each_format_keeping_type_and_recording_q(tmp_path, name, shape, dtype):
    pixels = blocks(shape, dtype)
    source = save(tmp_path / name, pixels)
    expected = segment(pixels, 2.0)
    # Q must reach the segmenter: on this picture 2 and the default differ.
    assert not np.array_equal(expected, segment(pixels))

    proc = run_cli(source.name, "-Q", "2", cwd=tmp_path)

    assert proc.status == 0, proc.err
    target = tmp_path / f"{source.stem}_srm{source.suffix}"
    assert proc.out.split() == [target.name]
    result, text = load(target)
    assert result.dtype == dtype and result.shape == shape
    np.testing.assert_array_equal(result, expected)
    if source.suffix != ".npy":
        assert "Q=2" in text and "Q=2." not in text
    assert sorted(snapshot(tmp_path)) == sorted([source.name, target.name])


@pytest.mark.parametrize(
    "name, shape, dtype, labels_name",
    [
        ("img.png", (30, 36), np.uint8, "img_srm_labels.tif"),
        ("vol.tif", (4, 24, 30), np.uint16, "vol_srm_labels.tif"),
        ("img.npy", (30, 36), np.uint32, "img_srm_labels.npy"),
    ],
)
def test_labels_and_table_beside_the_result(tmp_path, name, shape, dtype, labels_name):
    pixels = blocks(shape, dtype)
    source = save(tmp_path / name, pixels)
    expected = regions(pixels, 8.0)
    assert expected.count > 1

    proc = run_cli(source.name, "-Q", "8", "--labels", "--table", cwd=tmp_path)

    assert proc.status == 0, proc.err
    stem = f"{source.stem}_srm"
    assert proc.out.split() == [f"{stem}{source.suffix}", labels_name, f"{stem}_regions.csv"]
    np.testing.assert_array_equal(load(tmp_path / f"{stem}{source.suffix}")[0], expected.means)
    labels, _ = load(tmp_path / labels_name)
    assert labels.dtype == (np.uint32 if labels_name.endswith(".npy") else np.uint16)
    np.testing.assert_array_equal(labels, expected.labels)
    if labels_name.endswith(".tif"):
        with tifffile.TiffFile(tmp_path / labels_name) as tif:
            assert tif.pages.first.compression != tifffile.COMPRESSION.NONE
    header, rows = read_table(tmp_path / f"{stem}_regions.csv")
    assert header == list(expected.table)
    assert len(rows) == expected.count
    for index, name in enumerate(header):
        # Written in full precision: each value reads back exactly.
        np.testing.assert_array_equal([float(row[index]) for row in rows], expected.table[name])


def _checkerboard(merged_corner: bool) -> np.ndarray:
    board = (np.indices((256, 256)).sum(axis=0) % 2 * 255).astype(np.uint8)
    if merged_corner:
        board[0, 1] = 0  # joins its dark neighbours: a few regions fewer
    return board


@pytest.mark.parametrize("merged_corner, dtype", [(False, np.uint32), (True, np.uint16)])
def test_label_image_is_16_bit_below_65536_regions(tmp_path, merged_corner, dtype):
    board = _checkerboard(merged_corner)
    save(tmp_path / "board.png", board)
    expected = regions(board, 1e6)
    # One side of the limit each: 65536 single pixels, or a few fewer.
    assert (expected.count >= 2**16) == (dtype == np.uint32)

    proc = run_cli("board.png", "-Q", "1e6", "--labels", cwd=tmp_path)

    assert proc.status == 0, proc.err
    labels, _ = load(tmp_path / "board_srm_labels.tif")
    assert labels.dtype == dtype
    np.testing.assert_array_equal(labels, expected.labels)


def _twelve_bit(seed: int) -> np.ndarray:
    """A 12-bit camera's picture in uint16: values below 4096."""
    return blocks((36, 42), np.uint16, seed=seed) >> 4


def test_bits_and_min_size_reach_regions(tmp_path):
    pixels = _twelve_bit(seed=5)
    save(tmp_path / "cam12.tif", pixels)
    save(tmp_path / "other.npy", blocks((20, 24), np.uint8))
    assert regions(pixels, bits=12).count > 1
    # min_size must matter on this picture.
    assert not np.array_equal(regions(pixels, bits=12, min_size=40).labels, regions(pixels, bits=12).labels)

    # Against the type's levels (--bits type) the picture collapses: a
    # warning in one line for each such file, also when several are
    # segmented at once in threads. By default (its own span) it does not.
    copies = [f"cam12-{k}.tif" for k in range(6)]
    for name in copies:
        save(tmp_path / name, pixels)
    default = run_cli("cam12.tif", "--table", cwd=tmp_path)
    assert default.status == 0 and default.problems() == [], default.err
    assert len(read_table(tmp_path / "cam12_srm_regions.csv")[1]) == regions(pixels).count > 1
    plain = run_cli(*copies, "other.npy", "--table", "-j", "2", "--bits", "type", cwd=tmp_path)

    assert plain.status == 0, plain.err
    lines = sorted(line for line in plain.err.splitlines() if ": warning: " in line)
    assert [line.split(": warning: ")[0] for line in lines] == [f"velk-srm: {name}" for name in copies]
    assert all("add --bits auto" in line and "--bits 12" in line for line in lines)
    # Each file's line says what it became and the bits it was measured
    # against; the batch's last line sums them up.
    other = regions(blocks((20, 24), np.uint8), bits=None).count
    counts = plain.err.splitlines()[-1:] + sorted(line for line in plain.err.splitlines()[:-1] if line not in lines)
    assert counts == [
        f"velk-srm: 7 done, 0 failed, 0 skipped; {6 + other} regions, 8..16 bits",
        *(f"velk-srm: {name}: 1 region, 16 bits" for name in copies),
        f"velk-srm: other.npy: {other} regions, 8 bits",
    ]
    assert len(read_table(tmp_path / "cam12-0_srm_regions.csv")[1]) == 1
    assert (tmp_path / "other_srm_regions.csv").exists()

    with_bits = run_cli("cam12.tif", "--bits", "12", "--min-size", "40", "--labels", "--table",
                        "-o", "b.tif", cwd=tmp_path)

    assert with_bits.status == 0, with_bits.err
    expected = regions(pixels, bits=12, min_size=40)
    assert with_bits.err == f"velk-srm: cam12.tif: {expected.count} regions, 12 bits\n"
    np.testing.assert_array_equal(load(tmp_path / "b.tif")[0], expected.means)
    np.testing.assert_array_equal(load(tmp_path / "b_labels.tif")[0], expected.labels)
    assert len(read_table(tmp_path / "b_regions.csv")[1]) == expected.count


@pytest.mark.parametrize(
    "name, pixels",
    [("img.tif", blocks((24, 30), np.uint16)), ("vol.npy", blocks((5, 20, 24), np.uint8))],
)
def test_preview_shows_region_boundaries_over_the_input(tmp_path, name, pixels):
    save(tmp_path / name, pixels)
    expected = regions(pixels, 8.0)

    proc = run_cli(name, "-Q", "8", "--preview", cwd=tmp_path)

    assert proc.status == 0, proc.err
    with Image.open(tmp_path / f"{Path(name).stem}_srm_preview.png") as im:
        assert im.mode == "RGB"
        shown = np.asarray(im)
    middle = pixels.shape[0] // 2 if pixels.ndim == 3 else slice(None)
    plane, labels, means = pixels[middle], expected.labels[middle], expected.means[middle]
    height, width = plane.shape
    grow = -(-sources.PREVIEW_MIN_SIDE // max(height, width))  # small pictures are enlarged
    window = (0, 255) if plane.dtype == np.uint8 else (plane.min(), plane.max())

    def panel(index: int) -> np.ndarray:
        left, top = figure.panel_origin(index, 3, (height * grow, width * grow))
        return shown[top:top + height * grow:grow, left:left + width * grow:grow]

    # input | boundaries over the input | region means
    np.testing.assert_array_equal(panel(0)[..., 0], grey_of(plane, *window))
    assert_boundaries_over(panel(1), grey_of(plane, *window), labels)
    np.testing.assert_array_equal(panel(2)[..., 1], grey_of(means, *window))


def test_output_file_folder_and_preview(tmp_path):
    image = blocks((24, 30), np.uint16)
    volume = blocks((6, 20, 24), np.uint8)
    save(tmp_path / "a.tif", image)
    save(tmp_path / "v.npy", volume)

    single = run_cli("a.tif", "-o", "seg.tiff", "--preview", cwd=tmp_path)
    assert single.status == 0, single.err
    np.testing.assert_array_equal(load(tmp_path / "seg.tiff")[0], segment(image))
    with Image.open(tmp_path / "seg_preview.png") as preview:
        assert preview.format == "PNG"
        # Input and result side by side, at least at their own size.
        assert preview.width >= 2 * 30 and preview.height >= 24

    both = run_cli("a.tif", "v.npy", "-o", "results", cwd=tmp_path)
    assert both.status == 0, both.err
    np.testing.assert_array_equal(load(tmp_path / "results" / "a.tif")[0], segment(image))
    np.testing.assert_array_equal(load(tmp_path / "results" / "v.npy")[0], segment(volume))


def test_an_output_folder_that_cannot_be_made_fails_only_its_files(tmp_path):
    (tmp_path / "scans").mkdir()
    save(tmp_path / "scans" / "a.png", blocks((16, 20), np.uint8))
    save(tmp_path / "b.png", blocks((16, 20), np.uint8))
    (tmp_path / "scans_srm").write_text("a file where the folder would go")

    proc = run_cli("scans", "b.png", cwd=tmp_path)

    assert proc.status == 1
    assert proc.out.splitlines() == ["b_srm.png"]
    count, bits = regions(blocks((16, 20), np.uint8)).count, span_bits(blocks((16, 20), np.uint8))
    assert proc.err.splitlines() == [
        "velk-srm: scans_srm: cannot create the output folder: File exists",
        f"velk-srm: b.png: {count} regions, {bits} bits",
        f"velk-srm: 1 done, 1 failed, 0 skipped; {count} regions, {bits} bits",
    ]


def test_a_second_run_over_the_same_files_does_not_nest(tmp_path):
    save(tmp_path / "a.png", blocks((16, 20), np.uint8))
    save(tmp_path / "b.tif", blocks((16, 20), np.uint16))
    args = ["a.png", "b.tif", "--preview", "--labels"]
    first = run_cli(*args, cwd=tmp_path)
    assert first.status == 0, first.err
    written = snapshot(tmp_path)

    # As a shell glob would give them: the inputs and every result of the first run.
    again = run_cli(*sorted(written), cwd=tmp_path)

    assert again.status == 0, again.err
    assert snapshot(tmp_path).keys() == written.keys()  # results replaced, none nested (NAME_srm_srm)
    assert sorted(again.out.splitlines()) == ["a_srm.png", "b_srm.tif"]
    # One line for every earlier result left out, however many.
    a, b = (regions(blocks((16, 20), dtype)).count for dtype in (np.uint8, np.uint16))
    a_bits, b_bits = (span_bits(blocks((16, 20), dtype)) for dtype in (np.uint8, np.uint16))
    assert again.err.splitlines() == [
        f"velk-srm: warning: skipped {len(written) - 2} inputs such as a_srm.png: results of velk-srm "
        "(their Software tag says so) are not segmented again",
        f"velk-srm: a.png: {a} regions, {a_bits} bits", f"velk-srm: b.tif: {b} regions, {b_bits} bits",
        f"velk-srm: 2 done, 0 failed, {len(written) - 2} skipped; {a + b} regions, {a_bits}..{b_bits} bits"]

    kept = snapshot(tmp_path)
    (tmp_path / "a_srm.png").unlink()
    rerun = run_cli("a.png", "b.tif", "--skip-existing", cwd=tmp_path)
    assert rerun.status == 0, rerun.err
    assert rerun.out.splitlines() == ["a_srm.png"]
    assert rerun.err.splitlines() == ["velk-srm: b.tif: warning: skipped: b_srm.tif exists (--skip-existing)",
                                      f"velk-srm: a.png: {a} regions, {a_bits} bits",
                                      f"velk-srm: 1 done, 0 failed, 1 skipped; {a} regions, {a_bits} bits"]
    assert snapshot(tmp_path)["b_srm.tif"] == kept["b_srm.tif"]


@pytest.mark.parametrize("dtype", [np.uint16, np.uint32])
def test_tiff_keeps_its_calibration(tmp_path, dtype):
    volume = blocks((4, 18, 24), np.uint16)
    imagej = {"spacing": 0.5, "unit": "um", "axes": "ZYX"}
    tifffile.imwrite(tmp_path / "ij.tif", volume.astype(np.float32 if dtype == np.uint32 else dtype),
                     imagej=True, metadata=imagej, resolution=(5.0, 5.0))
    tifffile.imwrite(tmp_path / "plain.tif", volume[0], resolution=(300.0, 300.0), resolutionunit="INCH")

    # ImageJ files cannot hold uint32: such a result is a plain TIFF, still with its pixel size.
    proc = run_cli("ij.tif", "plain.tif", "--cast", "uint32", "--labels", cwd=tmp_path)

    assert proc.status == 0, proc.err
    # The labels of so few regions are 16-bit: an ImageJ file whatever the result's type.
    with tifffile.TiffFile(tmp_path / "ij_srm_labels.tif") as tif:
        assert tif.pages.first.get_resolution() == (5.0, 5.0)
        assert {k: tif.imagej_metadata[k] for k in ("spacing", "unit")} == {"spacing": 0.5, "unit": "um"}
    with tifffile.TiffFile(tmp_path / "plain_srm_labels.tif") as tif:
        assert tif.pages.first.get_resolution() == (300.0, 300.0) and tif.pages.first.resolutionunit == 2
    with tifffile.TiffFile(tmp_path / "ij_srm.tif") as tif:
        page = tif.pages.first
        assert tif.series[0].shape == volume.shape and tif.series[0].dtype == dtype
        assert page.get_resolution() == (5.0, 5.0) and page.resolutionunit == 1
        if dtype == np.uint16:
            assert {k: tif.imagej_metadata[k] for k in ("spacing", "unit")} == {"spacing": 0.5, "unit": "um"}
            assert "Q=32" in tif.imagej_metadata["Info"]
        else:
            assert "Q=32" in page.description
    with tifffile.TiffFile(tmp_path / "plain_srm.tif") as tif:
        assert tif.pages.first.get_resolution() == (300.0, 300.0) and tif.pages.first.resolutionunit == 2


GEOKEYS = (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633)  # projected, UTM 33N
GEOTAGS = [
    (33550, "d", 3, (10.0, 10.0, 0.0), True),  # pixel scale
    (33922, "d", 6, (0.0, 0.0, 0.0, 500000.0, 4000000.0, 0.0), True),  # tie point
    (34735, "H", len(GEOKEYS), GEOKEYS, True),
    (34737, "s", 0, "WGS 84 / UTM zone 33N|", True),
    (42113, "s", 0, "0", True),  # GDAL no-data
]


def _tags(path: Path, codes: tuple[int, ...] = (33550, 33922, 34735, 34737, 42113)) -> dict[int, object]:
    with tifffile.TiffFile(path) as tif:
        tags = tif.pages.first.tags
        return {code: tags[code].value for code in codes if code in tags}


@pytest.mark.parametrize("compression, expected", [([], "ADOBE_DEFLATE"), (["--compression", "none"], "NONE")])
def test_tiff_carries_georeference_and_ome_sizes(tmp_path, compression, expected):
    scene = blocks((30, 40), np.uint16)
    # LZW input needs imagecodecs, which the command line's extra brings.
    tifffile.imwrite(tmp_path / "scene.tif", scene, extratags=GEOTAGS, compression="lzw")
    stack = blocks((3, 20, 24), np.uint8)
    sizes = {"PhysicalSizeX": 0.25, "PhysicalSizeXUnit": "µm", "PhysicalSizeY": 0.25,
             "PhysicalSizeYUnit": "µm", "PhysicalSizeZ": 2.0, "PhysicalSizeZUnit": "µm"}
    tifffile.imwrite(tmp_path / "cells.ome.tif", stack, ome=True, metadata={"axes": "ZYX", **sizes})

    proc = run_cli("scene.tif", "cells.ome.tif", "--labels", *compression, cwd=tmp_path)

    assert proc.status == 0, proc.err
    # An OME-TIFF's results keep the compound suffix that tells readers it is one.
    assert sorted(proc.out.split()) == [
        "cells_srm.ome.tif", "cells_srm_labels.ome.tif", "scene_srm.tif", "scene_srm_labels.tif"]
    source = _tags(tmp_path / "scene.tif")
    assert _tags(tmp_path / "scene_srm.tif") == source
    # The labels keep the georeference; their no-data value is 0, the label of no region.
    assert _tags(tmp_path / "scene_srm_labels.tif") == {**source, 42113: "0"}
    for name in ("cells_srm.ome.tif", "cells_srm_labels.ome.tif"):
        with tifffile.TiffFile(tmp_path / name) as tif:
            assert tif.is_ome and tif.series[0].axes == "ZYX"
            pixels = tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Pixels"]
            assert {key: pixels[key] for key in sizes} == sizes
            assert "Q=32" in tifffile.xml2dict(tif.ome_metadata)["OME"]["Image"]["Description"]
    for name, image in (("scene_srm.tif", scene), ("cells_srm.ome.tif", stack)):
        with tifffile.TiffFile(tmp_path / name) as tif:
            assert tif.pages.first.compression.name == expected
            np.testing.assert_array_equal(tif.asarray(), segment(image))


def test_folder_in_parallel_with_one_bad_file(tmp_path):
    folder = tmp_path / "scans"
    folder.mkdir()
    good = {
        "a.png": blocks((20, 24), np.uint8, seed=1),
        "b.tif": blocks((3, 20, 24), np.uint16, seed=2),
        "c.npy": blocks((20, 24), np.uint32, seed=3),
    }
    for name, pixels in good.items():
        save(folder / name, pixels)
    save(folder / "bad.npy", np.zeros((20, 24), np.float32))
    (folder / "notes.txt").write_text("not an image")

    proc = run_cli("scans", "--jobs", "2", cwd=tmp_path)

    assert proc.status == 1
    errors = [line for line in proc.err.splitlines() if "bad.npy" in line]
    assert len(errors) == 1 and "float32" in errors[0], proc.err
    total = sum(regions(pixels).count for pixels in good.values())
    assert proc.err.splitlines()[-1] == f"velk-srm: 3 done, 1 failed, 0 skipped; {total} regions, 8..32 bits"
    out = tmp_path / "scans_srm"
    assert sorted(p.name for p in out.iterdir()) == sorted(good)
    for name, pixels in good.items():
        np.testing.assert_array_equal(load(out / name)[0], segment(pixels))


# ---- signals and dying workers in a batch ----------------------------------------


def _children(pid: int) -> list[int]:
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(child) for child in (task / "children").read_text().split()]
        except OSError:
            pass  # the thread ended
    return found


def _workers(parent: int) -> list[int]:
    """The pool's workers: children of the fork server, a child of the command."""
    return [worker for child in _children(parent) for worker in _children(child)]


def _alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="finds the workers through /proc")
@pytest.mark.parametrize(
    "mode, signum, to, status",
    [
        ("processes", signal.SIGTERM, "command", 143),
        ("processes", signal.SIGINT, "process group", 130),  # Ctrl-C in a terminal
        ("processes", signal.SIGHUP, "process group", 129),  # the terminal closed
        ("processes", signal.SIGKILL, "a worker", 1),  # out of memory, or killed by hand
        ("threads", signal.SIGTERM, "command", 143),
        ("threads", signal.SIGINT, "process group", 130),
        ("threads", signal.SIGHUP, "process group", 129),
    ],
)
def test_signal_in_a_parallel_batch(tmp_path, mode, signum, to, status):
    # The first file is small; the others keep a worker busy for a while, so
    # that after the first result both workers are in the middle of a file.
    names = [f"n{i}.npy" for i in range(5)]
    for i, name in enumerate(names):
        side = 500 if i == 0 else 1500
        np.save(tmp_path / name, np.random.default_rng(i).integers(0, 65536, (side, side)).astype(np.uint16))
    listed = tmp_path.parent / f"{tmp_path.name}.out"
    with open(listed, "w") as out:
        proc = subprocess.Popen(
            [sys.executable, "-m", "velk_srm_tools", "-j", "2", "--table",
             *(["--processes"] if mode == "processes" else []), *names],
            cwd=tmp_path, stdout=out, stderr=subprocess.PIPE, text=True, start_new_session=True,
        )
    try:
        # One result written: both workers are busy and jobs are still queued.
        deadline = time.monotonic() + 120
        while not listed.read_text() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert proc.poll() is None, proc.stderr.read()
        workers = _workers(proc.pid)
        assert len(workers) == (2 if mode == "processes" else 0)
        if to == "command":
            os.kill(proc.pid, signum)
        elif to == "process group":
            os.killpg(proc.pid, signum)
        else:
            os.kill(workers[0], signum)
        # Returns only when no process holds the pipes: no orphan worker is left.
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    if to == "a worker" and proc.returncode == 0:
        # On a busy machine the kill can find the worker still starting, before
        # its first file: then no file fails and the batch completes all the same.
        status = 0
    assert proc.returncode == status, err
    assert not any(_alive(worker) for worker in workers)
    printed = sorted(listed.read_text().split())
    written = sorted(p.name for p in tmp_path.iterdir() if p.name not in names)
    assert printed == written, err  # no temporary file left, every file written listed
    assert not any(line.startswith("Traceback") for line in err.splitlines()), err
    if to == "a worker":
        died = [line for line in err.splitlines() if "worker process died (killed by signal 9)" in line]
        assert len(died) == (status == 1), err
        lost = next((name for name in names if died and name in died[0]), None)
        outputs = {name: {f"{Path(name).stem}_srm.npy", f"{Path(name).stem}_srm_regions.csv"} for name in names}
        done = set().union(*(outputs[name] for name in names if name != lost))
        # What the lost file had written before the kill is listed above.
        assert done <= set(written) <= done | outputs.get(lost, set())
        if lost:
            assert err.splitlines()[-1].startswith("velk-srm: 4 done, 1 failed, 0 skipped; "), err
    else:
        assert len(written) < 2 * len(names), "the queued jobs must not run"
        assert err.splitlines()[-1] in ("velk-srm: interrupted", f"velk-srm: stopped by {signum.name}")


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="finds the workers through /proc")
def test_a_worker_ended_while_writing_leaves_no_temporary(tmp_path):
    # A worker dies (here an idle one) and the pool ends the other, which is
    # halfway through n0's result and dies there (as when a second SIGTERM
    # or the out-of-memory killer cuts its cleanup short); n0 runs again.
    data, control = tmp_path / "data", tmp_path / "control"
    data.mkdir()
    pixels = {"n0.npy": blocks((40, 41), np.uint16), "n1.npy": blocks((30, 30), np.uint16, seed=3)}
    for name, image in pixels.items():
        np.save(data / name, image)
    proc = subprocess.Popen(
        [sys.executable, "-m", "velk_srm_tools", "-j", "2", "--processes", *pixels],
        cwd=data, env=hooked(control, "term", (40, 41)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 120
        while ((stalled_pid(control) is None or not (data / "n1_srm.npy").exists())
               and proc.poll() is None and time.monotonic() < deadline):
            time.sleep(0.02)
        assert stalled_pid(control) is not None and proc.poll() is None, "no worker began writing n0"
        idle = [worker for worker in _workers(proc.pid) if worker != stalled_pid(control)]
        assert len(idle) == 1
        os.kill(idle[0], signal.SIGKILL)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    assert proc.returncode == 0, err
    results = {name: f"{Path(name).stem}_srm.npy" for name in pixels}
    assert sorted(out.split()) == sorted(results.values())
    assert sorted(p.name for p in data.iterdir()) == sorted([*pixels, *results.values()])
    for name, image in pixels.items():
        np.testing.assert_array_equal(np.load(data / results[name]), segment(image))


@pytest.mark.parametrize("signum, raised", [(signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, signals.Stopped)])
def test_a_signal_for_the_process_waits_until_a_report_is_written(signum, raised):
    # The kernel hands a signal for the process to a thread that does not
    # block it (here the sender; in a run, the process pool's own threads),
    # and Python runs the handler in the main thread, inside the report.
    handler = signals.Handler()
    previous = signal.signal(signum, handler)
    go, sent = threading.Event(), threading.Event()

    def send():
        go.wait()
        os.kill(os.getpid(), signum)
        sent.set()

    sender = threading.Thread(target=send)
    sender.start()
    steps = []
    try:
        with pytest.raises(raised):
            with handler.held():
                go.set()
                assert sent.wait(10)
                for step in range(1000):  # the handler runs between these steps
                    steps.append(step)
    finally:
        sender.join()
        signal.signal(signum, previous)
    assert len(steps) == 1000


@pytest.mark.parametrize("cut, status", [("disk full", 1), (signal.SIGTERM, 143), (signal.SIGHUP, 129)],
                         ids=["disk full", "SIGTERM", "SIGHUP"])
def test_a_write_cut_short_keeps_the_old_output_and_leaves_no_temporary(tmp_path, monkeypatch, capsys, cut, status):
    source = save(tmp_path / "v.tif", blocks((3, 10, 12), np.uint16))
    old = tmp_path / "v_srm.tif"
    old.write_bytes(b"an earlier result")

    def half_written(path, *args, **kwargs):
        Path(path).write_bytes(b"II*\x00 half a file")
        if cut == "disk full":
            raise OSError(28, "No space left on device")
        os.kill(os.getpid(), cut)

    monkeypatch.setattr(tifffile, "imwrite", half_written)
    before = {signum: signal.getsignal(signum) for signum in (signal.SIGTERM, signal.SIGHUP)}
    status_seen = cli.main([str(source)])

    assert status_seen == status
    err = capsys.readouterr().err
    if cut == "disk full":
        error = err.splitlines()
        assert len(error) == 1 and "No space left on device" in error[0]
    else:
        assert err == f"velk-srm: 0 of 1 inputs done\nvelk-srm: stopped by {cut.name}\n"
    assert old.read_bytes() == b"an earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["v.tif", "v_srm.tif"]
    assert all(signal.getsignal(signum) is handler for signum, handler in before.items())  # put back for the caller


@pytest.mark.parametrize("nodata, mask, tagged", [
    (None, False, False),  # every pixel in a region: no no-data value to record
    (None, True, True),
    ("-9999", False, True),
])
def test_geotiff_labels_record_0_as_no_data_when_pixels_are_outside(tmp_path, nodata, mask, tagged):
    scene = blocks((30, 40), np.int16)
    scene[:5] = -9999
    tags = [tag for tag in GEOTAGS if tag[0] != 42113] + ([(42113, "s", 0, nodata, True)] if nodata else [])
    tifffile.imwrite(tmp_path / "scene.tif", scene, extratags=tags)
    inside = np.full(scene.shape, 255, np.uint8)
    inside[:, :8] = 0
    save(tmp_path / "inside.png", inside)

    proc = run_cli("scene.tif", "--labels", *(["--mask", "inside.png"] if mask else []), cwd=tmp_path)

    assert proc.status == 0, proc.err
    found = _tags(tmp_path / "scene_srm_labels.tif")
    assert found == {**_tags(tmp_path / "scene.tif", (33550, 33922, 34735, 34737)), **({42113: "0"} if tagged else {})}
    assert (tifffile.imread(tmp_path / "scene_srm_labels.tif") == 0).any() == tagged


# ---- bad input: one line, exit status 1, nothing written -------------------------


def _rgb(mode: str) -> np.ndarray:
    image = blocks((16, 20), np.uint8)
    channels = [image, image[::-1], image[:, ::-1]] + ([np.full_like(image, 255)] if mode == "RGBA" else [])
    return np.dstack(channels)


def _truncated_tiff(path: Path) -> None:
    save(path, blocks((40, 50), np.uint16))
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 3])


def _png_header(width: int, height: int) -> bytes:
    """A PNG that declares its size and holds no pixels: what a reader sees
    before it decodes anything."""
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IEND", b"")


def _huge_tiff(path: Path) -> None:
    """A TIFF of 1.6 MB that declares 40960 x 40960 pixels: one compressed
    tile of zeros, a hundred times."""
    import zlib

    tile = zlib.compress(bytes(4096 * 4096))
    with tifffile.TiffWriter(path) as tif:
        tif.write((tile for _ in range(100)), shape=(40960, 40960), dtype=np.uint8, tile=(4096, 4096),
                  compression="zlib")


def _two_series(path: Path) -> Path:
    tifffile.imwrite(path, blocks((10, 12), np.uint8, seed=1))
    tifffile.imwrite(path, blocks((8, 14), np.uint8, seed=2), append=True)
    return path


def _other_format(path: Path, fmt: str) -> None:
    Image.fromarray(blocks((16, 16), np.uint8)).save(path, format=fmt)


# Would run Ghostscript if a PostScript reader were ever asked.
POSTSCRIPT = b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 16 16\n0 0 moveto 16 16 lineto stroke\nshowpage\n"

def _truncated_tiles(path: Path) -> None:
    tifffile.imwrite(path, blocks((64, 64), np.uint16), tile=(16, 16))
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


BAD_INPUTS = {
    "missing file": (lambda d: None, ["gone/nope.png"], ["gone/nope.png", "no such file"]),
    "not a PNG": (lambda d: (d / "x.png").write_bytes(b"plain text"), ["x.png"], ["x.png", "is not a PNG file"]),
    "truncated TIFF": (lambda d: _truncated_tiff(d / "x.tif"), ["x.tif"], ["x.tif", "cannot read"]),
    # tifffile pads lost tiles with zeros and logs a line for each (its releases for Python 3.11 raise instead:
    # "corrupted tile")
    "TIFF with truncated tiles": (lambda d: _truncated_tiles(d / "x.tif"), ["x.tif"], ["x.tif", "is damaged", "tile @ (0, 0, 16, 48, 0)"]),
    "not a .npy": (lambda d: (d / "x.npy").write_bytes(b"\x00" * 64), ["x.npy"], ["not a .npy file"]),
    "--grey on 4 channels": (
        lambda d: save(d / "b.npy", np.zeros((4, 6, 7), np.uint8)), ["b.npy", "--channel-axis", "0", "--grey"],
        ["4 channels along axis 0", "--grey converts RGB images only"],
    ),
    "--channel-axis beyond the axes": (
        lambda d: save(d / "b.npy", np.zeros((4, 6, 7), np.uint8)), ["b.npy", "--channel-axis", "3"],
        ["no axis 3 for --channel-axis", "(4, 6, 7)"],
    ),
    "mask of another shape": (
        lambda d: (save(d / "a.png", blocks((8, 9), np.uint8)), save(d / "m.png", np.ones((9, 8), np.uint8))),
        ["a.png", "--mask", "m.png"], ["--mask m.png must have the grid's shape (8, 9), got (9, 8)"],
    ),
    "colour mask": (
        lambda d: (save(d / "a.png", blocks((16, 20), np.uint8)), save(d / "m.png", _rgb("RGB"))),
        ["a.png", "--mask", "m.png"], ["mask m.png is a colour image"],
    ),
    "float": (lambda d: save(d / "f.npy", np.ones((8, 8), np.float32)), ["f.npy"], ["float32", "--cast"]),
    "64-bit": (lambda d: save(d / "s.tif", np.ones((8, 8), np.int64)), ["s.tif"], ["signed", "int64", "--cast"]),
    "4-D": (lambda d: save(d / "r.npy", np.ones((2, 3, 4, 5), np.uint8)), ["r.npy"], ["4-D", "(2, 3, 4, 5)"]),
    "1-D": (lambda d: save(d / "r.npy", np.ones(9, np.uint16)), ["r.npy"], ["1-D", "2-D image or a 3-D volume"]),
    "overwrite input": (
        lambda d: save(d / "a.png", blocks((8, 8), np.uint8)), ["a.png", "-o", "a.png"],
        ["would overwrite this input", "--force"],
    ),
    "output of another format": (
        lambda d: save(d / "a.png", blocks((8, 8), np.uint8)), ["a.png", "-o", "a.tif"],
        ["input's format", ".png"],
    ),
    "unsupported file type": (lambda d: (d / "x.gif").write_bytes(b"GIF89a"), ["x.gif"], [".gif", ".tif", ".dcm"]),
    "JPEG named .png": (lambda d: _other_format(d / "x.png", "JPEG"), ["x.png"], ["x.png", "is not a PNG file"]),
    "BMP named .png": (lambda d: _other_format(d / "x.png", "BMP"), ["x.png"], ["x.png", "is not a PNG file"]),
    "PostScript named .png": (lambda d: (d / "x.png").write_bytes(POSTSCRIPT), ["x.png"], ["is not a PNG file"]),
    "PNG named .tif": (lambda d: _other_format(d / "x.tif", "PNG"), ["x.tif"], ["x.tif", "is not a TIFF file"]),
    "TIFF named .npy": (lambda d: save(d / "x.tif", blocks((8, 8), np.uint8)).rename(d / "x.npy"), ["x.npy"],
                        ["is not a .npy file"]),
    "PNG declaring more pixels than the limit": (
        lambda d: (d / "big.png").write_bytes(_png_header(20000, 20000)), ["big.png"],
        ["big.png", "400000000 pixels", "--max-pixels"],
    ),
    "TIFF declaring more pixels than the limit": (
        lambda d: _huge_tiff(d / "big.tif"), ["big.tif"], ["big.tif", "1677721600 pixels", "--max-pixels"],
    ),
    "volume over --max-pixels": (
        lambda d: save(d / "v.npy", np.zeros((3, 10, 10), np.uint8)), ["v.npy", "--max-pixels", "299"],
        ["300 pixels (3 x 10 x 10)", "limit of 299"],
    ),
    "RGB over --max-pixels, its channels counted": (
        lambda d: save(d / "c.png", _rgb("RGB")), ["c.png", "--grey", "--max-pixels", "959"],
        ["960 values", "x 3)"],
    ),
    "TIFF of many samples per pixel over --max-pixels": (
        lambda d: tifffile.imwrite(d / "s.tif", np.zeros((8, 8, 512), np.uint8), photometric="minisblack",
                                   planarconfig="contig", compression="zlib"),
        ["s.tif", "--max-pixels", "32767"], ["32768 values (8 x 8 pixels x 512)"],
    ),
    "TIFF of several series": (lambda d: _two_series(d / "s.tif"), ["s.tif"], ["2 series", "(10, 12), (8, 14)", "--series"]),
    "--series beyond the last": (lambda d: _two_series(d / "s.tif"), ["s.tif", "--series", "2"], ["--series 2", "1"]),
    "labels over the input": (
        lambda d: save(d / "x_labels.npy", blocks((8, 8), np.uint8)), ["x_labels.npy", "-o", "x.npy", "--labels", "--force"],
        ["output x_labels.npy would overwrite the input"],
    ),
    "values beyond --bits": (
        lambda d: save(d / "v.npy", np.full((8, 8), 5000, np.uint16)), ["v.npy", "--bits", "12"], ["v.npy", "5000"],
    ),
}


@pytest.mark.parametrize("case", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_input_gives_one_line_and_writes_nothing(tmp_path, case):
    make, args, fragments = case
    make(tmp_path)
    before = snapshot(tmp_path)

    proc = run_cli(*args, cwd=tmp_path)

    assert_one_line_error(proc, *fragments)
    assert "Traceback" not in proc.err
    assert snapshot(tmp_path) == before


def test_output_over_another_input_is_refused_even_with_force(tmp_path):
    save(tmp_path / "a.png", blocks((12, 12), np.uint8, seed=1))
    save(tmp_path / "a_srm.png", blocks((12, 12), np.uint8, seed=2))
    before = snapshot(tmp_path)

    proc = run_cli("a.png", "a_srm.png", "--force", cwd=tmp_path)

    assert proc.status == 1
    assert "would overwrite the input a_srm.png" in proc.err
    # The other input still ran; the refused one left both inputs as they were.
    assert (tmp_path / "a_srm_srm.png").exists()
    assert {k: v for k, v in snapshot(tmp_path).items() if k in before} == before


# ---- what the options fix ----------------------------------------------------------


def test_grey_cast_and_force(tmp_path):
    rgb = _rgb("RGBA")
    save(tmp_path / "c.png", rgb)
    floats = blocks((14, 18), np.uint16).astype(np.float32) / 7 - 100
    save(tmp_path / "f.tif", floats)
    plain = blocks((12, 16), np.uint8)
    save(tmp_path / "p.png", plain)

    assert run_cli("c.png", "--grey", cwd=tmp_path).status == 0
    luminance = np.rint(rgb[..., :3] @ LUMA).astype(np.uint8)
    np.testing.assert_array_equal(load(tmp_path / "c_srm.png")[0], segment(luminance))

    assert run_cli("f.tif", "--cast", "uint16", cwd=tmp_path).status == 0
    low, high = floats.min(), floats.max()
    rescaled = np.rint((floats.astype(np.float64) - low) / (high - low) * 65535).astype(np.uint16)
    result = load(tmp_path / "f_srm.tif")[0]
    assert result.dtype == np.uint16
    np.testing.assert_array_equal(result, segment(rescaled))

    assert run_cli("p.png", "-o", "p.png", "--force", cwd=tmp_path).status == 0
    np.testing.assert_array_equal(load(tmp_path / "p.png")[0], segment(plain))


def _bands(d: Path) -> tuple[np.ndarray, int]:
    bands = np.stack([blocks((14, 17), np.uint16, seed=s) for s in range(4)])
    np.save(d / "b.npy", bands)
    return bands, 0


def _channel_stack(d: Path) -> tuple[np.ndarray, int]:
    stack = np.stack([blocks((3, 14, 17), np.uint16, seed=s) for s in (1, 2)], axis=1)  # Z, C, Y, X
    tifffile.imwrite(d / "s.tif", stack, imagej=True, metadata={"axes": "ZCYX"})
    return stack, 1


def _masked(d: Path) -> tuple[np.ndarray, None]:
    save(d / "g.png", blocks((16, 20), np.uint8, seed=3))
    inside = np.zeros((16, 20), np.uint8)
    inside[2:14, 3:] = 255
    save(d / "m.png", inside)
    return blocks((16, 20), np.uint8, seed=3), None


COLOUR_INPUTS = {
    "RGB PNG": (lambda d: (save(d / "c.png", _rgb("RGB")), (_rgb("RGB"), 2))[1], ["c.png"], "c_srm.png"),
    "RGBA TIFF, alpha dropped": (
        lambda d: (save(d / "c.tif", _rgb("RGBA")), (_rgb("RGB"), 2))[1], ["c.tif"], "c_srm.tif"),
    "RGB .npy": (lambda d: (save(d / "c.npy", _rgb("RGB")), (_rgb("RGB"), 2))[1], ["c.npy"], "c_srm.npy"),
    "4 bands, --channel-axis 0": (_bands, ["b.npy", "--channel-axis", "0"], "b_srm.npy"),
    "ImageJ channel stack": (_channel_stack, ["s.tif"], "s_srm.tif"),
    "--mask": (_masked, ["g.png", "--mask", "m.png"], "g_srm.png"),
}


@pytest.mark.parametrize("case", COLOUR_INPUTS.values(), ids=COLOUR_INPUTS.keys())
def test_colour_and_channels_are_segmented_together(tmp_path, case):
    make, args, result = case
    pixels, axis = make(tmp_path)
    mask = load(tmp_path / "m.png")[0] != 0 if "--mask" in args else None

    proc = run_cli(*args, "--labels", cwd=tmp_path)

    assert proc.status == 0, proc.err
    expected = regions(pixels, 32.0, channel_axis=axis, mask=mask)
    means = load(tmp_path / result)[0]
    assert means.shape == pixels.shape
    np.testing.assert_array_equal(means, expected.means)
    labels_name = result.replace("_srm.", "_srm_labels.").replace(".png", ".tif")
    np.testing.assert_array_equal(load(tmp_path / labels_name)[0], expected.labels)
    # A layout guessed from the shape alone is said.
    assert ("--channel-axis none" in proc.err) == (result == "c_srm.npy")


def test_colour_preview_draws_boundaries_over_the_colours(tmp_path):
    rgb = _rgb("RGB")
    save(tmp_path / "c.png", rgb)

    assert run_cli("c.png", "--preview", cwd=tmp_path).status == 0

    labels = regions(rgb, 32.0, channel_axis=-1).labels
    with Image.open(tmp_path / "c_srm_preview.png") as im:
        picture = np.asarray(im.convert("RGB"))
    grow = -(-sources.PREVIEW_MIN_SIDE // max(rgb.shape[:2]))
    left, top = figure.panel_origin(1, 3, (rgb.shape[0] * grow, rgb.shape[1] * grow))
    panel = picture[top:top + rgb.shape[0] * grow:grow, left:left + rgb.shape[1] * grow:grow]
    edge = figure.boundaries(labels)
    assert edge.any() and (panel[edge] == figure.COLOUR_BOUNDARY).all()
    np.testing.assert_array_equal(panel[~edge], rgb[~edge])


def test_series_and_max_pixels_let_through_what_they_name(tmp_path):
    _two_series(tmp_path / "s.tif")
    second = blocks((8, 14), np.uint8, seed=2)
    save(tmp_path / "v.npy", blocks((3, 10, 10), np.uint8))

    proc = run_cli("s.tif", "--series", "1", cwd=tmp_path)
    limit = run_cli("v.npy", "--max-pixels", "300", cwd=tmp_path)
    # --series picks among the series of a TIFF: a .npy with it is a command line to fix.
    both = run_cli("s.tif", "v.npy", "--series", "1", cwd=tmp_path)

    assert proc.status == 0, proc.err
    np.testing.assert_array_equal(load(tmp_path / "s_srm.tif")[0], segment(second))
    assert limit.status == 0, limit.err
    assert (tmp_path / "v_srm.npy").exists()  # the limit itself is allowed
    assert both.status == 2
    assert both.err == "velk-srm: v.npy: --series does not apply to .npy files (it picks a series of a TIFF)\n"


@pytest.mark.parametrize("kind", ["RGB .npy", "ImageJ RGB stack"])
def test_grey_converts_colour_npy_and_imagej_stacks(tmp_path, kind):
    rgb = np.stack([_rgb("RGB"), _rgb("RGB")[::-1]])  # a stack of two colour planes
    if kind == "RGB .npy":
        rgb, name = rgb[0], "c.npy"
        np.save(tmp_path / name, rgb)
    else:
        name = "c.tif"
        tifffile.imwrite(tmp_path / name, rgb, imagej=True, photometric="rgb", metadata={"axes": "ZYXS"})

    proc = run_cli(name, "--grey", cwd=tmp_path)

    assert proc.status == 0, proc.err
    luminance = np.rint(rgb[..., :3] @ LUMA).astype(np.uint8)
    target = tmp_path / name.replace("c.", "c_srm.")
    np.testing.assert_array_equal(load(target)[0], segment(luminance))


def test_names_not_utf8_too_long_or_empty_images_do_not_stop_the_batch(tmp_path):
    odd = os.fsencode(tmp_path) + b"/caf\xe9.png"
    with open(odd, "wb") as stream:
        Image.fromarray(blocks((10, 12), np.uint8)).save(stream, format="PNG")
    long = save(tmp_path / ("n" * 232 + ".png"), blocks((10, 12), np.uint8))
    save(tmp_path / "empty.npy", np.zeros((0, 7), np.uint8))
    # A strict UTF-8 standard output, as under a UTF-8 locale.
    proc = subprocess.run(
        [sys.executable, "-m", "velk_srm_tools", odd, long.name, "empty.npy", "--preview"],
        cwd=tmp_path, capture_output=True, timeout=300, env={**os.environ, "PYTHONIOENCODING": "utf-8:strict"},
    )

    assert proc.returncode == 0, proc.stderr
    stem = "n" * 232
    assert proc.stdout.decode().splitlines() == [
        f"{tmp_path}/caf\\xe9_srm.png", f"{tmp_path}/caf\\xe9_srm_preview.png",
        f"{stem}_srm.png", f"{stem}_srm_preview.png", "empty_srm.npy",
    ]
    pixels = blocks((10, 12), np.uint8)
    count = regions(pixels).count
    bits = int(pixels.max() - pixels.min()).bit_length()  # their own span, by default; no pixel: 1 bit
    assert proc.stderr.decode().splitlines() == [
        f"velk-srm: {tmp_path}/caf\\xe9.png: {count} regions, {bits} bits",
        f"velk-srm: {stem}.png: {count} regions, {bits} bits",
        "velk-srm: empty.npy: warning: has no pixels: no preview written", "velk-srm: empty.npy: 0 regions, 1 bits",
        f"velk-srm: 3 done, 0 failed, 0 skipped; {2 * count} regions, 1..{bits} bits",
    ]
    assert os.path.exists(os.fsencode(tmp_path) + b"/caf\xe9_srm.png")
    assert np.load(tmp_path / "empty_srm.npy").shape == (0, 7)
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]


@pytest.mark.parametrize("replaced, args", [("a_srm.png", ["a.png"]), ("a.png", ["a.png", "-o", "a.png", "--force"])])
def test_a_replaced_file_keeps_its_permissions(tmp_path, replaced, args):
    save(tmp_path / "a.png", blocks((10, 12), np.uint8))
    (tmp_path / "a_srm.png").write_bytes(b"an earlier result")
    os.chmod(tmp_path / replaced, 0o600)

    assert run_cli(*args, cwd=tmp_path).status == 0
    assert (tmp_path / replaced).stat().st_mode & 0o777 == 0o600


def test_missing_image_library_is_named_and_npy_still_works(tmp_path):
    save(tmp_path / "a.tif", blocks((10, 10), np.uint8))
    save(tmp_path / "b.npy", blocks((10, 10), np.uint8))
    script = textwrap.dedent("""
        import sys
        sys.modules["tifffile"] = None  # as if it were not installed
        sys.modules["PIL"] = None
        from velk_srm_tools.cli import main
        sys.exit(main(["a.tif", "b.npy", "--labels", "--table"]))
    """)
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)

    assert proc.returncode == 1
    first = proc.stderr.splitlines()[0]
    assert "a.tif" in first and "pip install tifffile" in first and "pip install '.[cli]'" in first
    assert "Traceback" not in proc.stderr
    assert (tmp_path / "b_srm.npy").exists() and not (tmp_path / "a_srm.tif").exists()
    assert (tmp_path / "b_srm_labels.npy").exists() and (tmp_path / "b_srm_regions.csv").exists()


def test_preview_labels_and_table_need_only_pillow_and_tifffile(tmp_path):
    save(tmp_path / "a.png", blocks((10, 12), np.uint8))
    script = textwrap.dedent("""
        import sys
        sys.modules["skimage"] = sys.modules["scipy"] = None  # as if they were not installed
        from velk_srm_tools.cli import main
        sys.exit(main(["a.png", "--preview", "--labels", "--table"]))
    """)
    proc = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)

    assert proc.returncode == 0, proc.stderr
    written = ["a_srm.png", "a_srm_labels.tif", "a_srm_regions.csv", "a_srm_preview.png"]
    assert proc.stdout.split() == written


@pytest.mark.parametrize("launcher", ["console script", "module"])
def test_help(tmp_path, launcher):
    command = (
        [str(Path(sys.executable).with_name("velk-srm"))] if launcher == "console script"
        else [sys.executable, "-m", "velk_srm_tools"]
    )
    proc = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    assert proc.stdout.startswith("usage: velk-srm ") and "velk-srm demo" in proc.stdout


# ---- the demo ------------------------------------------------------------------------


def test_demo_shows_boundaries_and_counts_regions_from_labels(tmp_path):
    from skimage import data

    proc = run_cli("demo", "-o", "demo", "-Q", "4", "64", "1024", cwd=tmp_path)
    assert proc.status == 0, proc.err

    camera = data.camera()
    height, width = camera.shape
    found = {q: regions(camera, float(q)) for q in ("4", "64", "1024")}
    printed = {line.split()[0]: int(line.split()[1]) for line in proc.out.splitlines()[1:4]}
    assert printed == {q: r.count for q, r in found.items()}
    with Image.open(tmp_path / "demo" / "figure.png") as im:
        # Five panels in two rows of three, each under its caption.
        assert im.size == (3 * width + 4 * figure.MARGIN, 2 * (height + figure.CAPTION) + 3 * figure.MARGIN)
        assert im.mode == "RGB"
        shown = np.asarray(im)

    def panel(index: int) -> np.ndarray:
        left, top = figure.panel_origin(index, 3, (height, width))
        return shown[top:top + height, left:left + width]

    np.testing.assert_array_equal(panel(0), np.repeat(camera[..., None], 3, axis=2))
    for index, (q, r) in enumerate(found.items(), start=1):
        assert_boundaries_over(panel(index), camera, r.labels)
        result, text = load(tmp_path / "demo" / f"camera_Q{q}.png")
        np.testing.assert_array_equal(result, r.means)
        assert f"Q={q}" in text
    # The colour photograph, segmented in colour, with its boundaries over it.
    astronaut = data.astronaut()
    colour = regions(astronaut, 32.0, channel_axis=-1)
    assert proc.out.splitlines()[4].split()[:2] == ["32", str(colour.count)]
    edge = figure.boundaries(colour.labels)
    np.testing.assert_array_equal(panel(4)[~edge], astronaut[~edge])
    assert (panel(4)[edge] == figure.COLOUR_BOUNDARY).all()
    np.testing.assert_array_equal(load(tmp_path / "demo" / "astronaut_Q32.png")[0], colour.means)
