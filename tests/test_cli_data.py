"""velk-srm on data as users have it: signed and offset integers, --bits
auto, floats through --cast, GeoTIFF no-data; names and the log; what
planning takes (FIFOs, missing paths, folders named relatively, links);
and the progress of one long file."""

from __future__ import annotations

import csv
import io
import json
import os
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import tifffile
from cli_run import Run, run_cli
from PIL import Image

from velk_srm_tools import cli, to_levels
from grids import engine_regions

GDAL_NODATA = 42113


def blocks(shape: tuple[int, ...], low: int, high: int, seed: int = 3) -> np.ndarray:
    """Blocks of five levels between low and high, with noise of a tenth of
    the span: several regions at the default Q once the span is measured
    as its own (--bits auto), one region when it is a sliver of the type."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 5, size=tuple(-(-n // 6) for n in shape))
    for axis in range(len(shape)):
        coarse = np.repeat(coarse, 6, axis=axis)
    span = high - low
    level = coarse[tuple(slice(0, n) for n in shape)] * (span * 9 // 50)
    return low + level + rng.integers(0, span // 10 + 1, size=shape)


def found(image: np.ndarray, **options: Any) -> Any:
    return engine_regions(image, **options)[0]


def geotiff(path: Path, pixels: np.ndarray, nodata: str, **options: Any) -> None:
    tifffile.imwrite(path, pixels, extratags=[(GDAL_NODATA, "s", 0, nodata, True)], **options)


def nodata_tag(path: Path) -> str | None:
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages.first.tags.get(GDAL_NODATA)
        return None if tag is None else str(tag.value).rstrip("\x00")


# ---- pixel types, --bits, --cast and no-data ----------------------------------------------

WIDE = blocks((36, 40), -20000, 20000).astype(np.int16)
CT = blocks((36, 40), -1000, 1400).astype(np.int16)  # Hounsfield units: one region without --bits auto
DOSE = blocks((30, 36), 795000, 1254000).astype(np.uint32)  # an offset defeats --bits 21
TWELVE = blocks((3, 24, 30), -2048, 2047).astype(np.int16)  # a 12-bit signed volume
FEW = blocks((30, 36), -100, 100).astype(np.int8)
ELEVEN = blocks((30, 36), 300, 1900).astype(np.uint16)  # an 11-bit elevation model in uint16
ELEVEN[:5, :8] = 65535  # GDAL's no-data value: outside the span by default, as outside a mask
DEM = blocks((30, 36), 200, 1800).astype(np.float32) + 0.25
DEM[:6, :10] = -9999.0  # never measured
GAUGE = blocks((30, 36), 1, 60000).astype(np.uint16)
GAUGE[10:14] = 0
SEA = blocks((30, 36), -800, 3000).astype(np.int16)
SEA[-5:] = -9999
BANDS = blocks((30, 36, 3), 1, 255).astype(np.uint8)
BANDS[::7, ::5, 1] = 0  # no-data in one band of those pixels
MASK = np.zeros((30, 36), np.uint8)
MASK[4:, 3:] = 1


def means_of(name: str, expected: np.ndarray) -> Callable[[Run, Path], None]:
    def check(run: Run, tmp: Path) -> None:
        assert run.status == 0, run.err
        if name.endswith(".png"):
            made = np.asarray(Image.open(tmp / name))
        else:
            made = np.load(tmp / name) if name.endswith(".npy") else tifffile.imread(tmp / name)
        assert made.dtype == expected.dtype
        np.testing.assert_array_equal(made, expected)

    return check


def signed_with_its_table(run: Run, tmp: Path) -> None:
    expected = found(WIDE)
    means_of("w_srm.npy", expected.means)(run, tmp)
    assert expected.count > 1 and run.problems() == []
    with open(tmp / "w_srm_regions.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert [int(row["intensity_min"]) for row in rows] == expected.table["intensity_min"].tolist()
    assert min(int(row["intensity_min"]) for row in rows) == WIDE.min()  # the input's own values


def signed_volume_with_labels(run: Run, tmp: Path) -> None:
    expected = found(TWELVE, bits=12)
    means_of("v_srm.tif", expected.means)(run, tmp)
    np.testing.assert_array_equal(tifffile.imread(tmp / "v_srm_labels.tif"), expected.labels)


def one_line(status: int, *fragments: str) -> Callable[[Run, Path], None]:
    def check(run: Run, tmp: Path) -> None:
        assert run.status == status, run.err
        assert len(run.problems()) == 1, run.err
        for fragment in fragments:
            assert fragment in run.err, run.err

    return check


def mixed_folder(run: Run, tmp: Path) -> None:
    # --bits 12 names the bits of the 16-bit files; the 8-bit one keeps its own width.
    means_of("data_srm/a.png", found(GAUGE_8).means)(run, tmp)
    means_of("data_srm/b.tif", found(GAUGE_12, bits=12).means)(run, tmp)
    assert run.problems() == []


GAUGE_8 = blocks((30, 36), 0, 255, seed=4).astype(np.uint8)
GAUGE_12 = blocks((30, 36), 0, 4095, seed=5).astype(np.uint16)


def collapse_suggests_auto(run: Run, tmp: Path) -> None:
    assert run.status == 0, run.err
    (line,) = run.problems()
    assert "warning: became a single region" in line
    auto, offset = line.find("add --bits auto"), line.find("--bits 21")
    assert 0 <= auto < offset, line  # the setting that works first
    assert "(19 bits" in line  # the bits of the span, 1254000 - 795000 < 2**19


def labels_of_default_dem(run: Run, tmp: Path) -> None:
    # Measured against the span of the valid heights, not the no-data value's.
    assert run.status == 0 and run.problems() == [], run.err
    expected = found(ELEVEN, mask=ELEVEN != 65535)
    assert expected.count > 1
    np.testing.assert_array_equal(tifffile.imread(tmp / "dem_srm_labels.tif"), expected.labels)


def cast_over_valid_pixels(run: Run, tmp: Path) -> None:
    valid = DEM != -9999
    expected = found(to_levels(DEM, 16, mask=valid), mask=valid).means
    means_of("dem_srm.tif", expected)(run, tmp)
    made = tifffile.imread(tmp / "dem_srm.tif")
    assert made[valid].min() < 10000  # the range is the valid pixels': -9999 would lift them all
    assert nodata_tag(tmp / "dem_srm.tif") is None
    (line,) = run.problems()
    assert "no-data value -9999 is not kept" in line and "GDAL_NODATA tag is left out" in line
    np.testing.assert_array_equal(tifffile.imread(tmp / "dem_srm_labels.tif")[~valid], 0)


def nan_outside(run: Run, tmp: Path) -> None:
    pixels = np.where(DEM == -9999, np.nan, DEM)
    inside = np.isfinite(pixels)
    means_of("nan_srm.npy", found(to_levels(pixels, 8, mask=inside), mask=inside).means)(run, tmp)


def nodata_kept(name: str, pixels: np.ndarray, value: int, **options: Any) -> Callable[[Run, Path], None]:
    def check(run: Run, tmp: Path) -> None:
        nodata = pixels == value
        if nodata.ndim == 3:
            nodata = nodata.any(axis=-1)
        inside = ~nodata & (options.get("mask", np.ones_like(nodata)) != 0)
        rest = {key: option for key, option in options.items() if key != "mask"}
        expected = found(pixels, mask=inside, **rest).means
        expected[nodata] = value  # the result's no-data pixels hold the no-data value
        means_of(f"{name}_srm.tif", expected)(run, tmp)
        assert run.problems() == []
        assert float(nodata_tag(tmp / f"{name}_srm.tif") or "nan") == value

    return check


@dataclass
class Data:
    make: Callable[[Path], None]
    args: list[str]
    check: Callable[[Run, Path], None]


def _folder(tmp: Path) -> None:
    (tmp / "data").mkdir()
    Image.fromarray(GAUGE_8).save(tmp / "data" / "a.png")
    tifffile.imwrite(tmp / "data" / "b.tif", GAUGE_12)


DATA = {
    "int16 .npy with its table": Data(lambda d: np.save(d / "w.npy", WIDE), ["w.npy", "--table"],
                                      signed_with_its_table),
    "int8 TIFF": Data(lambda d: tifffile.imwrite(d / "s.tif", FEW), ["s.tif"], means_of("s_srm.tif", found(FEW).means)),
    "uint32 with an offset, --bits auto": Data(lambda d: np.save(d / "dose.npy", DOSE), ["dose.npy", "--bits", "auto"],
                                                means_of("dose_srm.npy", found(DOSE, bits="auto").means)),
    "uint32 with an offset, by default": Data(lambda d: np.save(d / "dose.npy", DOSE), ["dose.npy"],
                                              means_of("dose_srm.npy", found(DOSE, bits="auto").means)),
    "int16 --bits auto": Data(lambda d: np.save(d / "ct.npy", CT), ["ct.npy", "--bits", "auto"],
                              means_of("ct_srm.npy", found(CT, bits="auto").means)),
    "signed 12-bit volume --bits 12 --labels": Data(lambda d: tifffile.imwrite(d / "v.tif", TWELVE,
                                                                                photometric="minisblack"),
                                                     ["v.tif", "--bits", "12", "--labels"], signed_volume_with_labels),
    "signed values beyond --bits": Data(lambda d: np.save(d / "w.npy", WIDE), ["w.npy", "--bits", "12"],
                                        one_line(1, "w.npy: --bits 12 takes int16 values -2048..2047",
                                                 "--bits auto")),
    "--bits 12 over 8- and 16-bit files": Data(_folder, ["data", "--bits", "12"], mixed_folder),
    "a collapse suggests --bits auto first": Data(lambda d: np.save(d / "dose.npy", DOSE), ["dose.npy", "--bits", "type"],
                                                  collapse_suggests_auto),
    "11-bit DEM with no-data, by default": Data(lambda d: geotiff(d / "dem.tif", ELEVEN, "65535"),
                                                ["dem.tif", "--labels"], labels_of_default_dem),
    "--cast of a float DEM, its no-data outside": Data(lambda d: geotiff(d / "dem.tif", DEM, "-9999"),
                                                       ["dem.tif", "--cast", "uint16", "--labels"],
                                                       cast_over_valid_pixels),
    "--cast of NaN": Data(lambda d: np.save(d / "nan.npy", np.where(DEM == -9999, np.nan, DEM)),
                          ["nan.npy", "--cast", "uint8"], nan_outside),
    "uint16 no-data 0": Data(lambda d: geotiff(d / "g.tif", GAUGE, "0.0"), ["g.tif"], nodata_kept("g", GAUGE, 0)),
    "int16 no-data -9999 written in the result": Data(lambda d: geotiff(d / "sea.tif", SEA, "-9999"), ["sea.tif"],
                                                      nodata_kept("sea", SEA, -9999)),
    "no-data in one band, with --mask": Data(
        lambda d: (geotiff(d / "b.tif", BANDS, "0", photometric="rgb"), np.save(d / "m.npy", MASK)),
        ["b.tif", "--mask", "m.npy"], nodata_kept("b", BANDS, 0, channel_axis=-1, mask=MASK)),
}


@pytest.mark.parametrize("case", DATA.values(), ids=DATA.keys())
def test_data_as_users_have_it(tmp_path, velk_srm, case):
    case.make(tmp_path)
    case.check(velk_srm(*case.args), tmp_path)


# ---- names and the log --------------------------------------------------------------------


def test_names_are_one_line_and_log_cells_stay_text(tmp_path, velk_srm):
    Image.fromarray(GAUGE_8).save(tmp_path / "new\nline.png")
    (tmp_path / "bad\r\x1b[2J.png").write_bytes(b"not a PNG")
    Image.fromarray(GAUGE_8).save(tmp_path / "=HYPERLINK(x).png")
    np.save(tmp_path / "-f.npy", np.zeros((4, 5), np.float32))
    np.save(tmp_path / "+big.npy", np.zeros((3, 40, 40), np.uint8))

    run = velk_srm("new\nline.png", "bad\r\x1b[2J.png", "=HYPERLINK(x).png", "./-f.npy", "+big.npy",
                   "--max-pixels", "4000", "--log", "run.csv")

    assert run.status == 1
    assert run.out.splitlines() == ["new\\nline_srm.png", "=HYPERLINK(x)_srm.png", "run.csv"]
    assert run.problems()[0] == "velk-srm: bad\\r\\x1b[2J.png: is not a PNG file"
    assert len(run.problems()) == 3  # three failures
    assert run.lines()[-1].startswith("velk-srm: 2 done, 3 failed, 0 skipped; ")
    with open(tmp_path / "run.csv", newline="", encoding="utf-8") as stream:
        rows = {row["file"]: row for row in csv.DictReader(stream) if row["status"] != "summary"}
    assert set(rows) == {"new\\nline.png", "bad\\r\\x1b[2J.png", "'=HYPERLINK(x).png", "'-f.npy", "'+big.npy"}
    # Failed files carry what was read of them: the whole array, or its header.
    assert (rows["'-f.npy"]["shape"], rows["'-f.npy"]["dtype"], rows["'-f.npy"]["status"]) == ("4x5", "float32", "failed")
    assert (rows["'+big.npy"]["shape"], rows["'+big.npy"]["dtype"]) == ("3x40x40", "uint8")
    assert rows["'-f.npy"]["message"].startswith("has floating-point")
    assert all(not row["message"].startswith(("=", "+", "-", "@")) for row in rows.values())


# ---- planning -----------------------------------------------------------------------------


def _png(tmp: Path) -> None:
    Image.fromarray(GAUGE_8).save(tmp / "a.png")


def _fifo(tmp: Path) -> None:
    os.mkfifo(tmp / "pipe.png")
    _png(tmp)


def _loops(tmp: Path) -> None:
    (tmp / "in" / "sub").mkdir(parents=True)
    Image.fromarray(GAUGE_8).save(tmp / "in" / "a.png")
    (tmp / "in" / "sub" / "loop").symlink_to("..")
    (tmp / "in" / "root").symlink_to("/")
    (tmp / "in" / "sub" / "same.png").symlink_to("../a.png")


def _folder_of_one(tmp: Path) -> None:
    (tmp / "data").mkdir()
    np.save(tmp / "data" / "a.npy", GAUGE_8)


def _bad_zarr(metadata: dict[str, Any]) -> Callable[[Path], None]:
    def make(tmp: Path) -> None:
        (tmp / "img.zarr").mkdir()
        (tmp / "img.zarr" / ".zgroup").write_text('{"zarr_format": 2}')
        (tmp / "img.zarr" / ".zattrs").write_text(json.dumps(metadata))

    return make


def _fifo_refused(run: Run, tmp: Path) -> None:
    assert run.status == 1, run.err
    assert run.lines()[0] == "velk-srm: pipe.png: is a FIFO, not a file; velk-srm reads files and folders"
    assert run.out == "a_srm.png\n"  # the others run


def _written(*names: str) -> Callable[[Run, Path], None]:
    def check(run: Run, tmp: Path) -> None:
        assert run.status == 0, run.err
        assert run.out.splitlines() == list(names)
        assert all((tmp / name).is_file() for name in names)

    return check


PLANS = {
    # Opening a FIFO to read waits for a writer: planning hung.
    "a FIFO": (_fifo, ["pipe.png", "a.png"], _fifo_refused),
    "a missing folder": (lambda d: None, ["nosuch/"], one_line(1, "nosuch/: no such file or folder")),
    "-o FILE in a missing folder": (_png, ["a.png", "-o", "out1/a.png"], _written("out1/a.png")),
    "a folder named relatively": (_folder_of_one, ["data"], _written("data_srm/a.npy")),
    "-r past a link to .. and to /": (_loops, ["in", "-r"], _written("in_srm/a.png")),
    "OME-Zarr multiscales not a list": (
        _bad_zarr({"multiscales": {"version": "0.4"}}), ["img.zarr"],
        one_line(1, "img.zarr: has malformed OME-Zarr metadata: multiscales must be a list of images")),
    "OME-Zarr level without a path": (
        _bad_zarr({"multiscales": [{"version": "0.4", "datasets": [{"scale": 1}]}]}), ["img.zarr"],
        one_line(1, "img.zarr: has malformed OME-Zarr metadata: multiscales[0].datasets[0].path must be the "
                    "path of a level, got nothing")),
}


@pytest.mark.parametrize("make, args, check", PLANS.values(), ids=PLANS.keys())
def test_planning_takes_what_is_there_as_named(tmp_path, make, args, check):
    make(tmp_path)
    check(run_cli(*args, cwd=tmp_path, timeout=30), tmp_path)  # a hang fails the check


def test_a_folder_named_dot_gets_its_sibling_named_relatively(tmp_path):
    _folder_of_one(tmp_path)
    run = run_cli(".", cwd=tmp_path / "data", timeout=60)
    assert run.status == 0, run.err
    assert run.out.splitlines() == [str(Path("..", "data_srm", "a.npy"))]
    assert (tmp_path / "data_srm" / "a.npy").is_file()


# ---- progress -----------------------------------------------------------------------------


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("args", [[], ["-j", "2"]], ids=["serial", "threads"])
def test_the_bar_shows_how_far_a_long_file_is(tmp_path, monkeypatch, args):
    np.save(tmp_path / "big.npy", blocks((120, 160), 0, 255).astype(np.uint8))
    np.save(tmp_path / "small.npy", GAUGE_8)
    inputs = ["big.npy"] if not args else ["big.npy", "small.npy"]
    monkeypatch.chdir(tmp_path)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())

    assert cli.main([*inputs, *args]) == 0

    drawn = terminal.getvalue().split("\r\033[K")
    # Fractions of big.npy as it runs.
    inside = [int(m.group(1)) for m in (re.fullmatch(r"\[[#-]{30}\] \d/\d big\.npy (\d+)%", d) for d in drawn) if m]
    assert any(0 < percent < 100 for percent in inside), drawn[:5]
    assert drawn[-1].startswith(f"[{'#' * 30}] {len(inputs)}/{len(inputs)} ")
