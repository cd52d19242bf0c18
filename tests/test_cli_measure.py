"""The command line's measurements: --spacing, --measure, --adjacency and
--polygons give what regions() gives on the same pixels, in the outputs
beside the result, and are refused in one line where they cannot apply."""

from __future__ import annotations

import csv

import numpy as np
import pytest

tifffile = pytest.importorskip("tifffile")
geopandas = pytest.importorskip("geopandas")

from cli_run import run_cli  # noqa: E402
from velk_srm_tools import regions  # noqa: E402


def blocks(shape, seed=0):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, [-(-s // 6) for s in shape]) * 50
    for axis in range(len(shape)):
        coarse = np.repeat(coarse, 6, axis=axis)
    return (coarse[tuple(slice(0, s) for s in shape)] + rng.integers(0, 5, shape)).astype(np.uint8)


def read_csv(path):
    with open(path, newline="") as stream:
        rows = list(csv.reader(stream))
    return {name: np.array([float(row[k]) for row in rows[1:]]) for k, name in enumerate(rows[0])}


def assert_table(path, expected):
    table = read_csv(path)
    assert list(table) == list(expected)
    for name, column in expected.items():
        np.testing.assert_allclose(table[name], np.asarray(column, np.float64), rtol=1e-12, err_msg=name)


@pytest.mark.parametrize("shape, spacing, channels", [((30, 40), (2.0, 0.5), 0), ((6, 18, 24), (3.0, 0.5, 0.5), 2)],
                         ids=["2-D", "3-D, 2 channels measured"])
def test_measurements_are_those_of_regions(velk_srm, tmp_path, shape, spacing, channels):
    image = blocks(shape)
    stain = np.random.default_rng(1).normal(100, 30, shape + ((channels,) if channels else ()))
    mask = np.ones(shape, bool)
    mask[..., :5] = False
    tifffile.imwrite(tmp_path / "cells.tif", image)
    np.save(tmp_path / "stain.npy", stain)
    np.save(tmp_path / "mask.npy", mask)

    run = velk_srm("cells.tif", "--mask", "mask.npy", "--measure", "stain=stain.npy", "--adjacency",
                   "--spacing", *spacing)

    assert run.status == 0 and run.problems() == [], run.err
    assert f"spacing {' x '.join(f'{s:g}' for s in spacing)} (--spacing)" in run.err
    expected = regions(image, mask=mask, spacing=spacing, measure={"stain": stain})
    assert_table(tmp_path / "cells_srm_regions.csv", expected.table)  # --measure implies the table
    assert_table(tmp_path / "cells_srm_adjacency.csv", expected.adjacency())


def test_polygons_of_a_geotiff_in_its_coordinate_system(velk_srm, tmp_path):
    """A north-up UTM GeoTIFF of 30 m pixels: the GeoPackage opens in
    GeoPandas in EPSG:32633, each region's area its pixel count times 900 m²."""
    image = blocks((36, 48), seed=2)
    x0, y0, size = 500000.0, 4200000.0, 30.0
    tags = [(33550, 12, 3, (size, size, 0.0), True),  # ModelPixelScale
            (33922, 12, 6, (0.0, 0.0, 0.0, x0, y0, 0.0), True),  # ModelTiepoint
            # GeoKeys: version; model type projected; raster type area; EPSG 32633
            (34735, 3, 16, (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633), True)]
    tifffile.imwrite(tmp_path / "scene.tif", image, extratags=tags)

    run = velk_srm("scene.tif", "--polygons", "--table")

    assert run.status == 0 and run.problems() == [], run.err
    frame = geopandas.read_file(tmp_path / "scene_srm_regions.gpkg")
    table = read_csv(tmp_path / "scene_srm_regions.csv")
    assert frame.crs.to_epsg() == 32633
    assert frame["label"].tolist() == table["label"].astype(int).tolist()
    np.testing.assert_allclose(frame.geometry.area, table["num_pixels"] * size * size)
    np.testing.assert_allclose(frame.total_bounds, [x0, y0 - 36 * size, x0 + 48 * size, y0])
    assert frame.geometry.is_valid.all()


def test_polygons_of_a_plain_image_are_in_pixels(velk_srm, tmp_path):
    image = blocks((20, 26), seed=3)
    tifffile.imwrite(tmp_path / "a.tif", image)
    run = velk_srm("a.tif", "--polygons")
    assert run.status == 0 and run.problems() == [], run.err
    frame = geopandas.read_file(tmp_path / "a_srm_regions.gpkg")
    found = regions(image)
    assert frame.crs is not None and frame.crs.name == "image pixels"
    np.testing.assert_array_equal(frame.geometry.area, found.table["num_pixels"])
    assert frame.total_bounds.tolist() == [0, 0, 26, 20]


def test_new_outputs_are_recorded_for_skip_existing(velk_srm, tmp_path):
    tifffile.imwrite(tmp_path / "a.tif", blocks((20, 24)))
    np.save(tmp_path / "s.npy", np.ones((20, 24)))
    args = ["a.tif", "--measure", "s=s.npy", "--adjacency", "--polygons", "--spacing", "2", "2"]
    assert velk_srm(*args).status == 0
    again = velk_srm(*args, "--skip-existing")
    assert again.status == 0 and "(--skip-existing)" in again.err and "a_srm_regions.gpkg" in again.err
    # another spacing, or other values measured, make them again
    for changed in (["--spacing", "1", "2"], ["--measure", "s=s.npy"]):
        if changed[0] == "--measure":
            np.save(tmp_path / "s.npy", np.zeros((20, 24)))
            changed = ["--spacing", "2", "2"]
        rerun = velk_srm("a.tif", "--measure", "s=s.npy", "--adjacency", "--polygons", *changed, "--skip-existing")
        assert rerun.status == 0 and "(--skip-existing)" not in rerun.err, rerun.err


@pytest.mark.parametrize("args, status, words", [
    (["v.tif", "--spacing", "1", "2"], 1, "--spacing must be 3 positive finite numbers, one per grid axis, got 2"),
    (["v.tif", "--spacing", "none", "2"], 2, "--spacing takes numbers, or 'none' alone"),
    (["v.tif", "--polygons"], 1, "--polygons makes polygons of one 2-D image; this input is a 3-D volume"),
    (["v.tif", "--measure", "s=flat.npy"], 1, "--measure 's' must have the grid's shape (4, 12, 12)"),
    (["v.tif", "--measure", "intensity=flat.npy"], 2, "'intensity' would clash with the table's own columns"),
    (["v.tif", "--measure", "s=flat.npy", "--measure", "s=v.tif"], 2, "--measure names 's' more than once"),
    (["v.tif", "--measure", "s=missing.npy"], 1, "--measure s=missing.npy: no such file"),
], ids=["spacing-count", "spacing-none-and-numbers", "polygons-of-a-volume", "measure-shape",
        "measure-reserved", "measure-twice", "measure-missing"])
def test_refused_in_one_line(velk_srm, tmp_path, args, status, words):
    tifffile.imwrite(tmp_path / "v.tif", blocks((4, 12, 12)), photometric="minisblack")
    np.save(tmp_path / "flat.npy", np.zeros((12, 12)))
    run = velk_srm(*args)
    run.one_line(status, words)
    assert not (tmp_path / "v_srm.tif").exists()


@pytest.mark.parametrize("args, words", [
    (["--spacing", "0", "1"], "S must be a positive number or 'none', got '0'"),
    (["--measure", "s"], "--measure takes NAME=FILE"),
])
def test_malformed_values_are_refused_by_the_parser(tmp_path, args, words):
    run = run_cli("a.tif", *args, cwd=tmp_path)
    assert run.status == 2 and words in run.err


def test_the_files_spacing_unless_none(velk_srm, tmp_path):
    # An ImageJ TIFF of 4 x 2 pixels per micron: 0.25 µm along rows, 0.5 along columns.
    image = blocks((24, 30), seed=4)
    tifffile.imwrite(tmp_path / "in.tif", image, imagej=True, resolution=(2.0, 4.0), metadata={"unit": "micron"})

    stated = velk_srm("in.tif", "--table")
    plain = velk_srm("in.tif", "--table", "--spacing", "none", "-o", "pixels.tif")

    assert "in.tif: " in stated.err and "spacing 0.25 x 0.5 \u00b5m (the file's)" in stated.err, stated.err
    assert stated.status == plain.status == 0 and "spacing" not in plain.err, plain.err
    expected = regions(image)
    assert_table(tmp_path / "in_srm_regions.csv", regions(image, spacing=(0.25, 0.5)).table)
    assert_table(tmp_path / "pixels_regions.csv", expected.table)


def test_polygons_without_their_libraries_are_one_line(velk_srm, tmp_path, monkeypatch):
    from velk_srm_tools.io import gis

    monkeypatch.setattr(gis, "GIS_PACKAGES", ("geopandas", "no_such_gis_library"))
    tifffile.imwrite(tmp_path / "a.tif", blocks((12, 12)))
    velk_srm("a.tif", "--polygons").one_line(1, "--polygons needs no_such_gis_library, not installed",
                                            "pip install 'velk-srm[gis]'")
    assert not (tmp_path / "a_srm.tif").exists()
