"""The region table (velk_srm_tools._table) on its own: its column names
(those of scikit-image's regionprops_table) and types, a run's values made
into a table, and the tables made of tables: empty, one after the other,
joined over the images of a stack, planes lifted into a volume.

The tables regions() and the front ends give are tested with them:
tests/test_regions.py, test_channels.py, test_stack.py, test_napari.py."""

from __future__ import annotations

import numpy as np
import pytest
from skimage.measure import regionprops_table

from grids import PROPERTIES
from velk_srm_tools._table import INDEX, Measured, concat, dtypes, empty, from_run, join, names, planes_as_volume


# Three regions on 3 x 4 pixels, small enough to measure by hand (below).
LABELS = np.array([[1, 1, 2, 2],
                   [1, 3, 3, 2],
                   [3, 3, 3, 2]])
GREY = np.array([[10, 12, 50, 52],
                 [11, 30, 31, 54],
                 [29, 30, 32, 56]], np.uint8)
# region 1: (0,0) (0,1) (1,0); region 2: (0,2) (0,3) (1,3) (2,3); region 3: (1,1) (1,2) (2,0) (2,1) (2,2)
BY_HAND = {
    "label": [1, 2, 3],
    "area": [3, 4, 5],
    "num_pixels": [3, 4, 5],
    "bbox-0": [0, 0, 1], "bbox-1": [0, 2, 0], "bbox-2": [2, 3, 3], "bbox-3": [2, 4, 3],  # lows, then highs (exclusive)
    "centroid-0": [1 / 3, 0.75, 1.6], "centroid-1": [1 / 3, 2.75, 1.2],
    "intensity_mean": [11.0, 53.0, 30.4], "intensity_min": [10, 50, 29], "intensity_max": [12, 56, 32],
    "intensity_std": [np.sqrt(2 / 3), np.sqrt(5), np.sqrt(1.04)],  # population: over n
}

# A second plane: two regions.
LABELS_2 = np.array([[1, 1, 1, 1],
                     [2, 2, 1, 1],
                     [2, 2, 2, 2]])
GREY_2 = np.array([[200, 201, 203, 204],
                   [90, 91, 205, 202],
                   [92, 93, 94, 95]], np.uint8)


def run_values(labels: np.ndarray, image: np.ndarray, channels: int = 0) -> dict:
    """What a run hands to from_run for regions 1..R, counted plainly: each
    column's values ("channel" columns region-major)."""
    pixels = image if channels else image[..., np.newaxis]
    count = int(labels.max())
    where = [np.argwhere(labels == r) for r in range(1, count + 1)]
    inside = [pixels[labels == r] for r in range(1, count + 1)]  # pixels x channels
    ndim = labels.ndim
    return {
        "area": np.array([len(w) for w in where], np.int64),
        "bbox": [*(np.array([w[:, k].min() for w in where], np.int64) for k in range(ndim)),
                 *(np.array([w[:, k].max() + 1 for w in where], np.int64) for k in range(ndim))],
        "centroid": [np.array([w[:, k].mean() for w in where]) for k in range(ndim)],
        "intensity_mean": np.concatenate([v.mean(axis=0) for v in inside]) if count else np.zeros(0),
        "intensity_min": np.concatenate([v.min(axis=0) for v in inside]) if count else np.zeros(0, image.dtype),
        "intensity_max": np.concatenate([v.max(axis=0) for v in inside]) if count else np.zeros(0, image.dtype),
        "intensity_std": np.concatenate([v.std(axis=0) for v in inside]) if count else np.zeros(0),
    }


def of_skimage(labels: np.ndarray, image: np.ndarray) -> dict:
    return regionprops_table(labels, intensity_image=image, properties=PROPERTIES)


def assert_same_table(got: dict, expected: dict) -> None:
    """The same columns in the same order, with the same values."""
    assert list(got) == list(expected)
    for name, column in expected.items():
        assert len(got[name]) == len(column), name
        np.testing.assert_allclose(got[name], column, rtol=1e-12, atol=0, err_msg=name)


def assert_types(table: dict, ndim: int, channels: int, pixel) -> None:
    assert {name: column.dtype for name, column in table.items()} == dtypes(ndim, channels, pixel)


def two_channels(image: np.ndarray) -> np.ndarray:
    return np.stack([image, 255 - image], axis=-1)


# ---- the columns -----------------------------------------------------------------

@pytest.mark.parametrize("ndim, channels", [(2, 0), (3, 0), (2, 1), (2, 3), (3, 2)])
def test_names_are_those_of_regionprops_table(ndim, channels):
    labels = np.ones((2,) * ndim, np.int64)
    image = np.zeros(labels.shape + ((channels,) if channels else ()), np.uint8)
    assert names(ndim, channels) == list(of_skimage(labels, image))


def test_names_by_hand():
    assert names(2) == ["label", "area", "num_pixels", "bbox-0", "bbox-1", "bbox-2", "bbox-3", "centroid-0",
                        "centroid-1", "intensity_mean", "intensity_min", "intensity_max", "intensity_std"]
    # One channel is still a channel axis: its columns are numbered.
    assert names(3, 1)[-4:] == ["intensity_mean-0", "intensity_min-0", "intensity_max-0", "intensity_std-0"]
    assert names(2, 2)[9:] == ["intensity_mean-0", "intensity_mean-1", "intensity_min-0", "intensity_min-1",
                               "intensity_max-0", "intensity_max-1", "intensity_std-0", "intensity_std-1"]
    # Other images measured: four columns each, after the image's own.
    stain = Measured("stain", 2, np.dtype(np.float32))
    assert names(2, 0, [stain, Measured("dapi", 0, np.dtype(np.uint16))])[13:] == [
        "stain_mean-0", "stain_mean-1", "stain_min-0", "stain_min-1", "stain_max-0", "stain_max-1", "stain_std-0",
        "stain_std-1", "dapi_mean", "dapi_min", "dapi_max", "dapi_std"]


@pytest.mark.parametrize("ndim, channels, pixel", [(2, 0, np.uint8), (3, 0, np.int16), (2, 3, np.uint32),
                                                   (3, 2, np.int32)])
def test_dtypes(ndim, channels, pixel):
    types = dtypes(ndim, channels, pixel)
    assert list(types) == names(ndim, channels)
    for name, dtype in types.items():
        if name.startswith(("intensity_min", "intensity_max")):
            assert dtype == np.dtype(pixel), name  # the image's own type and values
        elif name.startswith(("centroid", "intensity_mean", "intensity_std")):
            assert dtype == np.float64, name
        else:  # label, area, num_pixels, bbox
            assert dtype == np.int64, name


# ---- one run -----------------------------------------------------------------------

def test_run_values_are_the_fixture_counted_by_hand():
    values = run_values(LABELS, GREY)
    table = from_run(values, 2, 0)
    assert_same_table(table, BY_HAND)
    assert_types(table, 2, 0, np.uint8)


@pytest.mark.parametrize("channels", [0, 2])
def test_from_run_is_regionprops_table(channels):
    image = two_channels(GREY) if channels else GREY
    table = from_run(run_values(LABELS, image, channels), 2, channels)
    assert_same_table(table, of_skimage(LABELS, image))
    assert_types(table, 2, channels, np.uint8)


def test_from_run_splits_channel_values_region_major():
    values = run_values(LABELS, two_channels(GREY), 2)
    assert values["intensity_min"].tolist() == [10, 243, 50, 199, 29, 223]  # region 1's channels, then region 2's
    table = from_run(values, 2, 2)
    assert table["intensity_min-0"].tolist() == [10, 50, 29] and table["intensity_min-1"].tolist() == [243, 199, 223]
    assert table["intensity_mean-1"].tolist() == pytest.approx([244.0, 202.0, 224.6])


# ---- tables of tables ----------------------------------------------------------------

@pytest.mark.parametrize("ndim, channels, pixel", [(2, 0, np.uint8), (3, 2, np.int16)])
@pytest.mark.parametrize("lead", [None, 0, 2])
def test_empty(ndim, channels, pixel, lead):
    table = empty(ndim, channels, pixel, lead=lead)
    index = [] if lead is None else [INDEX, *(f"{INDEX}-{k}" for k in range(lead))]
    assert list(table) == [*index, *names(ndim, channels)]
    assert all(len(column) == 0 for column in table.values())
    assert all(table[name].dtype == np.int64 for name in index)
    assert_types({name: table[name] for name in names(ndim, channels)}, ndim, channels, pixel)


def test_concat_puts_the_rows_one_after_the_other():
    first = from_run(run_values(LABELS, GREY), 2, 0)
    second = from_run(run_values(LABELS_2, GREY_2), 2, 0)
    table = concat([first, second], empty(2, 0, np.uint8))
    assert list(table) == names(2)
    for name in table:
        assert table[name].tolist() == [*first[name].tolist(), *second[name].tolist()], name
    assert_types(table, 2, 0, np.uint8)
    assert table["label"].tolist() == [1, 2, 3, 1, 2]  # as they were: numbering is not concat's


def test_concat_of_no_table_is_a_new_copy_of_none():
    none = empty(2, 0, np.uint8)
    table = concat([], none)
    assert table == none and table is not none


def test_join_puts_each_image_index_before_its_rows():
    first = from_run(run_values(LABELS, GREY), 2, 0)
    second = from_run(run_values(LABELS_2, GREY_2), 2, 0)
    nothing = empty(2, 0, np.uint8)
    # A stack of 2 x 3 images: (0, 1) is image 1 in C order, (1, 2) image 5.
    table = join([((0, 1), first), ((1, 0), nothing), ((1, 2), second)], (2, 3), 2, 0, np.uint8)

    assert list(table) == [INDEX, f"{INDEX}-0", f"{INDEX}-1", *names(2)]
    assert table[INDEX].tolist() == [1, 1, 1, 5, 5]
    assert table[f"{INDEX}-0"].tolist() == [0, 0, 0, 1, 1]
    assert table[f"{INDEX}-1"].tolist() == [1, 1, 1, 2, 2]
    assert all(table[name].dtype == np.int64 for name in (INDEX, f"{INDEX}-0", f"{INDEX}-1"))
    rest = {name: table[name] for name in names(2)}
    assert_same_table(rest, concat([first, second], nothing))
    assert_types(rest, 2, 0, np.uint8)


def test_join_of_one_image_without_leading_axes():
    first = from_run(run_values(LABELS, GREY), 2, 0)
    table = join([((), first)], (), 2, 0, np.uint8)
    assert list(table) == [INDEX, *names(2)] and table[INDEX].tolist() == [0, 0, 0]


@pytest.mark.parametrize("leading", [(2, 3), (4,), ()])
def test_join_of_no_image_is_the_empty_table_of_the_stack(leading):
    table = join([], leading, 3, 2, np.uint16)
    reference = empty(3, 2, np.uint16, lead=len(leading))
    assert list(table) == list(reference)
    assert {n: c.dtype for n, c in table.items()} == {n: c.dtype for n, c in reference.items()}
    assert all(len(column) == 0 for column in table.values())


@pytest.mark.parametrize("channels", [0, 2])
def test_planes_as_volume_is_regionprops_table_of_the_volume(channels):
    """Planes 0 and 2 hold regions, plane 1 none: the volume's labels
    continue from plane to plane, as if the planes' regions were the
    volume's."""
    grey = [GREY, np.zeros_like(GREY), GREY_2]
    planes = [two_channels(g) if channels else g for g in grey]
    labels = [LABELS, np.zeros_like(LABELS), LABELS_2]
    tables = [from_run(run_values(l, p, channels), 2, channels) if l.any() else empty(2, channels, np.uint8)
              for l, p in zip(labels, planes, strict=True)]

    table = planes_as_volume(tables, channels, np.uint8)

    volume = np.stack([LABELS, np.zeros_like(LABELS), np.where(LABELS_2 > 0, LABELS_2 + 3, 0)])
    assert_same_table(table, of_skimage(volume, np.stack(planes)))
    assert_types(table, 3, channels, np.uint8)


def test_planes_as_volume_by_hand():
    first = from_run(run_values(LABELS, GREY), 2, 0)
    second = from_run(run_values(LABELS_2, GREY_2), 2, 0)
    table = planes_as_volume([first, second], 0, np.uint8)
    assert table["label"].tolist() == [1, 2, 3, 4, 5]
    assert table["bbox-0"].tolist() == [0, 0, 0, 1, 1] and table["bbox-3"].tolist() == [1, 1, 1, 2, 2]
    assert table["bbox-1"].tolist() == [*BY_HAND["bbox-0"], *second["bbox-0"].tolist()]
    assert table["bbox-5"].tolist() == [*BY_HAND["bbox-3"], *second["bbox-3"].tolist()]
    assert table["centroid-0"].tolist() == [0.0, 0.0, 0.0, 1.0, 1.0]
    assert table["centroid-2"].tolist() == [*BY_HAND["centroid-1"], *second["centroid-1"].tolist()]
    assert table["intensity_max"].tolist() == [*BY_HAND["intensity_max"], *second["intensity_max"].tolist()]


@pytest.mark.parametrize("channels", [0, 3])
def test_planes_as_volume_of_no_plane(channels):
    table = planes_as_volume([], channels, np.int8)
    assert list(table) == names(3, channels) and all(len(column) == 0 for column in table.values())
    assert_types(table, 3, channels, np.int8)
