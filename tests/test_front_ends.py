"""One image through every front end: regions(), the command line on a file,
on an OME-Zarr image and on a Dask cluster, the Dask stacks and the napari
widget's computation give the same labels and the same table columns."""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np
import pytest
from cli_run import run_cli

dask = pytest.importorskip("dask")
pytest.importorskip("distributed")  # the cluster of conftest.py
zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr")

from velk_srm_tools import label_stack, regions, regions_stack  # noqa: E402


def grey() -> np.ndarray:
    """12-bit data in uint16: blocks of a few levels and noise."""
    rng = np.random.default_rng(4)
    coarse = rng.integers(0, 6, size=(6, 7)) * 700
    image = np.kron(coarse, np.ones((8, 9), int)) + rng.integers(0, 90, size=(48, 63))
    return image.astype(np.uint16)


def colour() -> np.ndarray:
    """RGB, channels last: blocks whose colours differ in one channel only."""
    rng = np.random.default_rng(5)
    image = rng.integers(0, 30, size=(40, 44, 3))
    image[:, 20:, 1] += 150
    image[25:, :, 2] += 120
    return image.astype(np.uint8)


def thirteen_bit() -> np.ndarray:
    """A 13-bit camera's frame in uint16: 315..6433, a tenth of the type's range."""
    rng = np.random.default_rng(6)
    coarse = rng.integers(0, 8, size=(6, 7)) * 700 + 315
    image = np.kron(coarse, np.ones((8, 9), int)) + rng.integers(0, 220, size=(48, 63))
    return image.astype(np.uint16)


def ct() -> np.ndarray:
    """A CT slice in Hounsfield units, int16: air, soft tissue and bone."""
    rng = np.random.default_rng(7)
    coarse = rng.choice([-1000, -80, 40, 60, 700, 1400], size=(6, 7))
    image = np.kron(coarse, np.ones((8, 9), int)) + rng.integers(-25, 25, size=(48, 63))
    return image.astype(np.int16)


# (image, options of regions(), the same as command-line arguments)
CASES = {
    # the defaults: each image against its own span
    "13-bit uint16, by default": (thirteen_bit, {"Q": 32.0}, ["-Q", "32"]),
    "int16 CT, by default": (ct, {"Q": 32.0}, ["-Q", "32"]),
    "grey, bits and min_size": (grey, {"Q": 64.0, "bits": 12, "min_size": 4}, ["-Q", "64", "--bits", "12",
                                                                              "--min-size", "4"]),
    "colour": (colour, {"Q": 16.0, "channel_axis": -1}, ["-Q", "16"]),
}


def csv_columns(path: Path) -> list[str]:
    with open(path, newline="") as stream:
        return next(csv.reader(stream))


def from_files(tmp_path: Path, image: np.ndarray, arguments: list[str], extra: list[str] = ()) -> tuple:
    np.save(tmp_path / "a.npy", image)
    done = run_cli("a.npy", "--labels", "--table", *arguments, *extra, cwd=tmp_path)
    assert done.status == 0, done.err
    return np.load(tmp_path / "a_srm_labels.npy"), csv_columns(tmp_path / "a_srm_regions.csv")


def from_zarr(tmp_path: Path, image: np.ndarray, arguments: list[str], coloured: bool) -> tuple:
    from ome_zarr.writer import write_image

    group = zarr.open_group(str(tmp_path / "a.ome.zarr"), mode="w", zarr_format=2)
    # OME-Zarr keeps channels before the spatial axes.
    pixels, axes = (np.moveaxis(image, -1, 0), "cyx") if coloured else (image, "yx")
    write_image(pixels, group, axes=axes, scale_factors=())
    done = run_cli("a.ome.zarr", "--table", *arguments, *(["--channel-axis", "0"] if coloured else []),
                   cwd=tmp_path)
    assert done.status == 0, done.err
    group = zarr.open_group(str(tmp_path / "a.ome.zarr" / "labels" / "srm"), mode="r")
    attrs = dict(group.attrs)
    full = attrs.get("ome", attrs)["multiscales"][0]["datasets"][0]["path"]
    labels = np.asarray(group[full])
    return (labels[0] if coloured else labels), csv_columns(tmp_path / "a_srm_regions.csv")


@pytest.mark.parametrize("make, options, arguments", CASES.values(), ids=CASES.keys())
def test_every_front_end_gives_the_labels_and_columns_of_regions(tmp_path, dask_cluster, make, options, arguments):
    image = make()
    coloured = "channel_axis" in options
    expected = regions(image, **options)
    columns = list(expected.table)
    assert expected.count > 3  # a partition worth comparing

    got: dict[str, tuple[np.ndarray, list[str]]] = {}
    for name in ("file", "cluster"):
        (tmp_path / name).mkdir()
    got["command line, file"] = from_files(tmp_path / "file", image, arguments)
    got["command line, cluster"] = from_files(tmp_path / "cluster", image, arguments,
                                              ["--scheduler", dask_cluster.address])
    got["command line, OME-Zarr"] = from_zarr(tmp_path, image, arguments, coloured)

    stack_options = {k: v for k, v in options.items() if k != "channel_axis"}
    if coloured:
        stack_options["channel_axis"] = -1
    stacked = regions_stack(image[np.newaxis], **stack_options)
    labels, table = dask.compute(label_stack(image[np.newaxis], **stack_options), stacked.table)
    assert list(table.columns[:2]) == ["image", "image-0"]
    got["label_stack, regions_stack"] = (labels[0], list(table.columns[2:]))

    napari_plugin = pytest.importorskip("velk_srm_tools._napari")
    labels, _, table = napari_plugin.segment_layer_data(
        image, options["Q"], bits=options.get("bits", "auto"), min_size=options.get("min_size", 1), rgb=coloured)
    got["napari"] = (labels, list(table))

    for front_end, (labels, names) in got.items():
        assert np.array_equal(labels, expected.labels), front_end
        assert names == columns, front_end
