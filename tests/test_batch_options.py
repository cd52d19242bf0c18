"""velk-srm over many files: folders at any depth, several Q values in one
run, the CSV log, and OME-Zarr images whose labels go into their labels/ group."""

from __future__ import annotations

import csv
import dataclasses
from pathlib import Path

import numpy as np
import pytest
from cli_run import run_cli

from velk_srm_tools import cli, regions, segment
from velk_srm_tools.batch.job import CAST_TYPES
from velk_srm_tools.batch.options import BMP, BY_NAME, DICOM, EVERY, JPEG, NPY, OME_ZARR, OPTIONS, PNG, TIFF, WEBP
from velk_srm_tools.batch.plan import Request
from velk_srm_tools.batch.sources import SOURCES


def _image(shape: tuple[int, ...], dtype: type, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    image = rng.integers(0, np.iinfo(dtype).max // 6, size=shape).astype(dtype)
    image[..., 2:10, 3:15] += np.asarray(np.iinfo(dtype).max // 2, dtype=dtype)
    return image


def _tree(root: Path) -> dict[str, np.ndarray]:
    images = {"a.npy": _image((20, 24), np.uint8, 1), "sub/b.npy": _image((18, 22), np.uint16, 2),
              "sub/deeper/c.npy": _image((3, 12, 14), np.uint8, 3)}
    for name, pixels in images.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        np.save(root / name, pixels)
    (root / ".hidden").mkdir()
    np.save(root / ".hidden" / "d.npy", images["a.npy"])
    return images


@pytest.mark.parametrize(
    "args, results",
    [
        # a folder without -r takes its own files only
        (["data"], {"data_srm/a.npy": ("a.npy", 32.0)}),
        (["data", "-r"], {"data_srm/a.npy": ("a.npy", 32.0), "data_srm/sub/b.npy": ("sub/b.npy", 32.0),
                          "data_srm/sub/deeper/c.npy": ("sub/deeper/c.npy", 32.0)}),
        (["data", "-r", "-o", "out", "-Q", "8", "32"],
         {f"out/{stem}_Q{q:g}.npy": (f"{stem}.npy", q) for stem in ("a", "sub/b", "sub/deeper/c") for q in (8.0, 32.0)}),
        (["data/a.npy", "-Q", "8", "32"], {"data/a_Q8_srm.npy": ("a.npy", 8.0), "data/a_Q32_srm.npy": ("a.npy", 32.0)}),
        (["data/a.npy", "-Q", "0.5", "2", "-o", "r.npy"], {"r_Q0.5.npy": ("a.npy", 0.5), "r_Q2.npy": ("a.npy", 2.0)}),
        (["data/a.npy", "-Q", "8"], {"data/a_srm.npy": ("a.npy", 8.0)}),  # one Q: the usual name
    ],
)
@pytest.mark.filterwarnings("ignore::velk_srm_tools.CollapseWarning")  # Q = 0.5 leaves one region, and says so
def test_folders_at_any_depth_and_several_q_values(tmp_path, args, results):
    images = _tree(tmp_path / "data")

    proc = run_cli(*args, cwd=tmp_path)

    assert proc.status == 0, proc.err
    # Results of a folder are listed with the folder's absolute path.
    listed = [Path(line).relative_to(tmp_path) if Path(line).is_absolute() else Path(line) for line in proc.out.split()]
    assert sorted(listed) == sorted(Path(name) for name in results)
    made = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.npy") if not p.is_relative_to(tmp_path / "data")}
    made |= {str(p.relative_to(tmp_path)) for p in (tmp_path / "data").glob("*_srm.npy")}
    assert made == set(results)
    for name, (source, q) in results.items():
        np.testing.assert_array_equal(np.load(tmp_path / name), segment(images[source], q))


def test_the_log_has_a_row_per_input_and_q(tmp_path):
    images = _tree(tmp_path / "data")
    np.save(tmp_path / "data" / "bad.npy", np.zeros((4, 4), np.float32))

    proc = run_cli("data", "-r", "-Q", "4", "64", "--log", "run.csv", "-j", "2", "--skip-existing", cwd=tmp_path)
    again = run_cli("data/a.npy", "data/bad.npy", "--log", "again.csv", cwd=tmp_path)

    assert proc.status == 1
    assert proc.out.splitlines()[-1] == "run.csv"
    with open(tmp_path / "run.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert list(rows[0]) == ["file", "shape", "dtype", "Q", "regions", "bits", "seconds", "status", "message"]
    done = {(r["file"], r["Q"]): r for r in rows if r["status"] == "done"}
    assert set(done) == {(str(Path("data", n)), q) for n in images for q in ("4", "64")}
    for (name, q), row in done.items():
        pixels = images[str(Path(name).relative_to("data"))]
        assert row["shape"] == "x".join(map(str, pixels.shape)) and row["dtype"] == str(pixels.dtype)
        assert int(row["regions"]) == regions(pixels, float(q)).count
        assert row["bits"] == str(8 * pixels.itemsize)
        assert float(row["seconds"]) >= 0 and row["message"] == ""
    failed = [r for r in rows if r["status"] == "failed"]
    assert [(r["file"], r["Q"]) for r in failed] == [(str(Path("data", "bad.npy")), q) for q in ("4", "64")] or \
        sorted((r["file"], r["Q"]) for r in failed) == [(str(Path("data", "bad.npy")), q) for q in ("4", "64")]
    assert all("float32" in r["message"] for r in failed)
    # The last row sums the run up.
    total = sum(int(r["regions"]) for r in done.values())
    bits = sorted({8 * pixels.itemsize for pixels in images.values()})
    assert {k: v for k, v in rows[-1].items() if v} == {
        "regions": str(total), "bits": f"{bits[0]}..{bits[-1]}" if len(bits) > 1 else str(bits[0]),
        "status": "summary", "message": f"{len(done)} done, 2 failed, 0 skipped"}
    with open(tmp_path / "again.csv", newline="") as stream:
        statuses = sorted((r["file"], r["status"]) for r in csv.DictReader(stream))
    assert again.status == 1
    assert statuses == [("", "summary"), (str(Path("data", "a.npy")), "done"), (str(Path("data", "bad.npy")), "failed")]


# ---- OME-Zarr ---------------------------------------------------------------------


@pytest.mark.parametrize("version", ["0.4", "0.5"])
def test_ome_zarr_labels_go_into_its_labels_group(tmp_path, version):
    zarr = pytest.importorskip("zarr")
    fmt = pytest.importorskip("ome_zarr.format")
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Label, Multiscales, Reader
    from ome_zarr.writer import write_image

    form = fmt.FormatV04() if version == "0.4" else fmt.FormatV05()
    image = np.stack([_image((40, 48), np.uint16, seed) for seed in (1, 2)])  # c, y, x
    path = tmp_path / "cells.ome.zarr"
    group = zarr.open_group(str(path), mode="w", zarr_format=form.zarr_format)
    write_image(image, group, axes="cyx", fmt=form, scale={"c": 1.0, "y": 0.5, "x": 0.25}, scale_factors=(2,))

    first = run_cli("cells.ome.zarr", "--table", cwd=tmp_path)
    second = run_cli("cells.ome.zarr", "-Q", "8", "32", cwd=tmp_path)  # 32 again: replaced, listed once

    assert first.status == second.status == 0, first.err + second.err
    assert first.out.split() == [str(Path("cells.ome.zarr/labels/srm")), "cells_srm_regions.csv"]
    assert sorted(second.out.split()) == [str(Path(f"cells.ome.zarr/labels/{n}")) for n in ("Q32_srm", "Q8_srm")]

    nodes = {node.metadata.get("name"): node for node in Reader(parse_url(str(path)))()}
    assert set(nodes) >= {"srm", "Q8_srm", "Q32_srm"}
    for name, q in (("srm", 32.0), ("Q8_srm", 8.0)):
        node = nodes[name]
        assert any(isinstance(part, Label) for part in node.specs)
        assert any(isinstance(part, Multiscales) for part in node.specs)
        levels = [np.asarray(level) for level in node.data]
        assert [level.shape for level in levels] == [(2, 40, 48), (2, 20, 24)]  # the image's pyramid
        for channel in range(2):
            np.testing.assert_array_equal(levels[0][channel], regions(image[channel], q).labels)
        # Downsampled by picking labels, never by blending them into new values.
        assert set(np.unique(levels[1])) <= set(np.unique(levels[0]))
    labels_group = zarr.open_group(str(path / "labels"), mode="r")
    attrs = dict(labels_group.attrs)
    listed = attrs.get("ome", attrs)["labels"]
    assert sorted(listed) == ["Q32_srm", "Q8_srm", "srm"]
    label_attrs = dict(zarr.open_group(str(path / "labels" / "srm"), mode="r").attrs)
    label_attrs = label_attrs.get("ome", label_attrs)
    scale = label_attrs["multiscales"][0]["datasets"][0]["coordinateTransformations"][0]["scale"]
    assert scale == [1.0, 0.5, 0.25]  # the image's pixel sizes: they overlay in a viewer
    assert label_attrs["image-label"]["source"] == {"image": "../../"}
    with open(tmp_path / "cells_srm_regions.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    assert len(rows) == sum(regions(image[c], 32.0).count for c in range(2))
    assert {row["image-0"] for row in rows} == {"0", "1"}


def test_ome_zarr_refuses_what_it_cannot_take(tmp_path):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("ome_zarr")
    from ome_zarr.writer import write_image

    group = zarr.open_group(str(tmp_path / "f.zarr"), mode="w", zarr_format=2)
    write_image(np.zeros((16, 16), np.float32), group, axes="yx", scale_factors=())
    group = zarr.open_group(str(tmp_path / "ok.zarr"), mode="w", zarr_format=2)
    write_image(_image((16, 16), np.uint8, 1), group, axes="yx", scale_factors=())

    floats = run_cli("f.zarr", cwd=tmp_path)
    preview = run_cli("ok.zarr", "--preview", cwd=tmp_path)

    # As for a file: the pixel type is refused for this input (exit 1), an
    # option that cannot apply for the whole command line (exit 2).
    assert floats.status == 1 and preview.status == 2
    assert floats.err == ("velk-srm: f.zarr: has floating-point pixels (float32); velk-srm takes uint8, uint16 "
                          "or uint32, int8, int16 or int32: add --cast uint8|uint16|uint32 to rescale its values "
                          "onto one of them\n")
    assert preview.err == ("velk-srm: ok.zarr: --preview does not apply to OME-Zarr images: open the image in "
                           "napari, its labels come along\n")
    assert not (tmp_path / "f.zarr" / "labels").exists() and not (tmp_path / "ok.zarr" / "labels").exists()


# ---- the options' table -----------------------------------------------------------------


def test_the_options_table_covers_the_parser_the_request_and_the_sources():
    parser = cli.build_parser()
    parsed = {flag for action in parser._actions for flag in action.option_strings} - {"-h", "--help", "--version"}
    assert parsed == {flag for option in OPTIONS for flag in option.flags}, "an option of the parser has no row"
    assert {f.name for f in dataclasses.fields(Request)} == {"inputs", *(option.field for option in OPTIONS)}
    assert all(option.sources and option.sources <= EVERY for option in OPTIONS)
    for source in SOURCES:
        assert source.TAKES <= set(BY_NAME), f"{source.__name__} takes an option that does not exist"
    assert set(BY_NAME["--cast"].kwargs["choices"]) == set(CAST_TYPES)
    # The table's defaults are what argparse gives: a command line of inputs alone gives no option.
    assert cli._request(parser.parse_args(["a.png"])).given() == {}


def _input(tmp_path: Path, source: str) -> str:
    """An input of each kind of source, 16 x 16 pixels of uint8."""
    pixels = _image((16, 16), np.uint8, 1)
    if source == OME_ZARR:
        zarr = pytest.importorskip("zarr")
        writer = pytest.importorskip("ome_zarr.writer")
        writer.write_image(pixels, zarr.open_group(str(tmp_path / "img.zarr"), mode="w", zarr_format=2),
                           axes="yx", scale_factors=())
        return "img.zarr"
    if source == NPY:
        np.save(tmp_path / "img.npy", pixels)
    elif source == DICOM:
        pydicom = pytest.importorskip("pydicom")
        from pydicom.data import get_testdata_file

        pydicom.dcmread(get_testdata_file("CT_small.dcm")).save_as(tmp_path / "img.dcm")
        return "img.dcm"
    elif source in (PNG, JPEG, BMP, WEBP):
        from PIL import Image

        name = f"img.{'jpg' if source == JPEG else source}"
        Image.fromarray(pixels).save(tmp_path / name)
        return name
    else:
        import tifffile

        tifffile.imwrite(tmp_path / "img.tif", pixels)
    return f"img.{'tif' if source == TIFF else source}"


# What gives an option that takes a value.
VALUES = {"--series": "1", "--compression": "none", "--measure": "stain=stain.npy"}


@pytest.mark.parametrize("option, source", [(option.name, source) for option in OPTIONS
                                            for source in sorted(EVERY - option.sources)])
def test_an_option_a_source_does_not_take_is_refused_in_one_line(tmp_path, velk_srm, option, source):
    takes_value = BY_NAME[option].kwargs.get("action") != "store_true"
    assert not takes_value or option in VALUES, f"VALUES needs a value for {option}"
    name = _input(tmp_path, source)
    before = sorted(tmp_path.rglob("*"))

    run = velk_srm(name, option, *([VALUES[option]] if takes_value else []))

    run.one_line(2, f"velk-srm: {name}: {option} does not apply to ")
    assert run.out == "" and sorted(tmp_path.rglob("*")) == before


# ---- every file a run reads or writes, taken once ---------------------------------

def _planner_files(tmp: Path) -> dict[str, bytes]:
    """a.npy and dd/b.npy to segment, m.npy a mask for them."""
    (tmp / "dd").mkdir()
    np.save(tmp / "a.npy", _image((20, 24), np.uint8, 1))
    np.save(tmp / "dd" / "b.npy", _image((20, 24), np.uint8, 2))
    mask = np.ones((20, 24), np.uint8)
    mask[:, :3] = 0
    np.save(tmp / "m.npy", mask)
    return {name: (tmp / name).read_bytes() for name in ("a.npy", "m.npy")}


@pytest.mark.parametrize("args, status, fragments, written", [
    # the mask is an input of the run: neither an output nor the log replaces it
    (["a.npy", "--mask", "m.npy", "-o", "m.npy"], 1, ["output m.npy would overwrite the input m.npy"], []),
    (["a.npy", "--mask", "m.npy", "--log", "m.npy"], 2, ["--log m.npy would overwrite the input m.npy"], []),
    # so is an image measured per region
    (["a.npy", "--measure", "stain=m.npy", "-o", "m.npy"], 1, ["output m.npy would overwrite the input m.npy"], []),
    # a log that cannot be written: one line, exit 1, nothing segmented
    (["a.npy", "--log", "/dev/full"], 1, ["cannot write the log /dev/full"], []),
    # the log's folder is made as the outputs' are
    (["a.npy", "-o", "res/", "--log", "res/run.csv"], 0, [], ["res/a.npy", "res/run.csv"]),
    # a file named twice (overlapping globs), or named and found in a folder, is taken once
    (["a.npy", "a.npy"], 0, [], ["a_srm.npy"]),
    (["dd", "dd/b.npy"], 0, [], ["dd_srm/b.npy"]),
], ids=["mask-as-output", "mask-as-log", "measured-as-output", "log-on-a-full-disk", "log-in-output-folder", "named-twice",
        "folder-and-file"])
def test_planner_takes_every_file_of_the_run_into_account(velk_srm, tmp_path, args, status, fragments, written):
    kept = _planner_files(tmp_path)
    before = {p for p in tmp_path.rglob("*")}
    run = velk_srm(*args)
    if fragments:
        run.one_line(status, *fragments)
    else:
        assert run.status == status, run.err
        assert run.problems() == []
    made = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p not in before and p.is_file())
    assert made == sorted(written)
    assert all((tmp_path / name).read_bytes() == data for name, data in kept.items())  # inputs untouched
    listed = [line for line in run.out.splitlines() if line.endswith(".npy")]
    assert len(listed) == len(set(listed))  # each result reported once
