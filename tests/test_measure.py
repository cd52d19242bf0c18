"""What regions() measures beside the segmentation: physical spacing, other
images per region, region adjacency and polygons, each against scikit-image
or a direct count on the run's own labels, and the measured means and
deviations against their exact values."""

from __future__ import annotations

import sys
from fractions import Fraction

import numpy as np
import pytest
from skimage.measure import label as connected_components
from skimage.measure import regionprops_table

from grids import exact_statistics, x87_quotient
from velk_srm_tools import regions

shapely = pytest.importorskip("shapely")
geopandas = pytest.importorskip("geopandas")


def blocks(shape, seed=0, dtype=np.uint8):
    """Blocks of a few levels with a little noise: a few dozen regions."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, [-(-s // 4) for s in shape]) * 50
    image = coarse
    for axis in range(len(shape)):
        image = np.repeat(image, 4, axis=axis)
    image = image[tuple(slice(0, s) for s in shape)]
    return (image + rng.integers(0, 6, shape)).astype(dtype)


def faces(labels):
    """Neighbour pixel pairs across faces between two regions, counted
    plainly."""
    found = {}
    for axis in range(labels.ndim):
        first = np.moveaxis(labels, axis, 0)[:-1].ravel()
        second = np.moveaxis(labels, axis, 0)[1:].ravel()
        touch = (first != second) & (first > 0) & (second > 0)
        for a, b in zip(first[touch], second[touch]):
            key = (int(min(a, b)), int(max(a, b)))
            found[key] = found.get(key, 0) + 1
    return found


# ---- spacing and other images ------------------------------------------------------

CASES = [
    # grid, spacing, other image's extra shape and type, mask
    pytest.param((24, 30), (2.0, 0.5), (), np.float64, False, id="2d-float"),
    pytest.param((24, 30), (0.25, 0.25), (3,), np.uint16, True, id="2d-3-channels-mask"),
    pytest.param((8, 12, 16), (2.0, 0.5, 0.5), (), np.int32, True, id="3d-int32-mask"),
    pytest.param((8, 12, 16), (1.5, 1.0, 3.0), (2,), np.float32, False, id="3d-2-channels-float32"),
]


@pytest.mark.parametrize("grid, spacing, extra, dtype, masked", CASES)
def test_spacing_and_measured_images_are_regionprops_table(grid, spacing, extra, dtype, masked):
    image = blocks(grid)
    rng = np.random.default_rng(3)
    other = (rng.normal(1000, 300, grid + extra)).astype(dtype)
    mask = None
    if masked:
        mask = np.ones(grid, bool)
        mask[(slice(0, 3),) * len(grid)] = False
    plain = regions(image, mask=mask)
    r = regions(image, mask=mask, spacing=spacing, measure={"stain": other})
    assert np.array_equal(r.labels, plain.labels)  # spacing and measuring never change the segmentation

    labels = r.labels.astype(np.int64)
    # NumPy sums float32 in float32; ours are the float64 values' statistics.
    exact = other.astype(np.float64) if dtype == np.float32 else other
    expected = regionprops_table(labels, intensity_image=exact, spacing=spacing,
                                 properties=["area", "num_pixels", "centroid", "intensity_mean", "intensity_min",
                                             "intensity_max", "intensity_std"])
    assert r.table["area"].dtype == np.float64 and r.table["num_pixels"].dtype == np.int64
    for name in ("area", "num_pixels", *(f"centroid-{k}" for k in range(len(grid)))):
        np.testing.assert_allclose(r.table[name], expected[name], rtol=1e-12, err_msg=name)
    suffixes = [f"-{c}" for c in range(extra[0])] if extra else [""]
    for stat in ("mean", "min", "max", "std"):
        for suffix in suffixes:
            ours, theirs = r.table[f"stain_{stat}{suffix}"], expected[f"intensity_{stat}{suffix}"]
            np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-9 * np.abs(other).max(), err_msg=stat)
            if stat in ("min", "max"):
                assert ours.dtype == dtype and np.array_equal(ours, theirs)
    # the rest of the table is that of the run without them
    for name, column in plain.table.items():
        if name not in ("area",) and not name.startswith("centroid"):
            assert np.array_equal(r.table[name], column), name


def test_without_spacing_area_is_the_pixel_count():
    r = regions(blocks((16, 20)))
    assert r.table["area"].dtype == np.int64 and np.array_equal(r.table["area"], r.table["num_pixels"])


def test_measured_values_nan_and_types():
    image = np.zeros((6, 8), np.uint8)
    image[:, 4:] = 200
    values = np.arange(48, dtype=np.float64).reshape(6, 8)
    values[0, 5] = np.nan  # in region 2 only
    found = regions(image, measure={"v": values, "inside": image > 0, "half": values.astype(np.float16)}).table
    assert np.isnan(found["v_mean"][1]) and np.isnan(found["v_min"][1]) and np.isnan(found["v_std"][1])
    assert found["v_mean"][0] == values[:, :4].mean() and found["v_min"][0] == 0 and found["v_max"][0] == 43
    assert found["inside_min"].dtype == np.bool_ and found["inside_max"].tolist() == [False, True]
    assert found["half_max"].dtype == np.float16


def test_measured_values_are_a_snapshot():
    """A view of a non-contiguous, byte-swapped array reads as its values."""
    image = blocks((12, 14))
    other = np.arange(12 * 28, dtype=">i4").reshape(12, 28)[:, ::2]
    r = regions(image, measure={"o": other})
    expected = regionprops_table(r.labels.astype(int), intensity_image=other.astype(np.int64),
                                 properties=["intensity_mean"])
    np.testing.assert_allclose(r.table["o_mean"], expected["intensity_mean"], rtol=1e-12)
    assert r.table["o_min"].dtype == np.dtype(np.int32)


# ---- exact statistics of the values measured ----------------------------------------

def measured(values):
    """The table of regions() on a flat row with `values` measured: one
    region of them all."""
    values = np.asarray(values)
    return regions(np.zeros((1, values.size), np.uint8), measure={"v": values[np.newaxis]}).table


@pytest.mark.parametrize("values", [
    pytest.param(np.full(7, 2**63 - 1, np.int64), id="int64-flat-top"),
    pytest.param(np.full(7, -2**63, np.int64), id="int64-flat-bottom"),
    pytest.param(np.array([-2**63, 2**63 - 1] * 3 + [-2**63], np.int64), id="int64-both-ends"),
    pytest.param(np.array([2**64 - 1, 2**64 - 2, 2**63, 0, 2**64 - 1], np.uint64), id="uint64-spread"),
    pytest.param(np.array([2**32 - 1] * 3 + [2**32 - 2], np.uint32), id="uint32-top"),
    pytest.param(np.array([2**31 - 1, -2**31, 7, 2**31 - 1], np.int32), id="int32-ends"),
    pytest.param(np.array([-128, 127, -128, 5, 0], np.int8), id="int8-ends"),
    # summed in double, or in 80 bits, the ones are lost
    pytest.param(np.array([1e30, 1.0, -1e30, 1.0]), id="float64-cancelling"),
    pytest.param(np.array([1.7e308, 1.5e308, 1e308]), id="float64-sum-beyond-the-range"),
    pytest.param(np.array([5e-324, 0.0, 1e-323, 5e-324, 2.5e-323]), id="float64-subnormal"),
    pytest.param(1e17 + np.array([0.0, 16, 48, 64, 64]), id="float64-units-in-the-last-place"),
    pytest.param(np.array([1.0, 1.0 + 2**-52] * 3 + [1.0]), id="float64-neighbours"),
    pytest.param(np.full(6, -3.5), id="float64-flat"),
    pytest.param(np.array([3e38, -3e38, 1.5e-45, 7.0], np.float32), id="float32-ends"),
])
def test_measured_values_give_their_exact_statistics(values):
    table = measured(values)
    mean, std = exact_statistics(values)
    assert table["v_mean"][0] == mean and table["v_std"][0] == std


# Halfway between two doubles, the lower one even.
HALFWAY = 2**62 + 5 * 2**9


@pytest.mark.parametrize("values", [[HALFWAY] * 4 + [HALFWAY + 1], [HALFWAY + 2**10] * 4 + [HALFWAY + 2**10 - 1]],
                         ids=["above", "below"])
def test_a_measured_integer_mean_is_rounded_once(values):
    """A fifth of a unit past a halfway point: rounded to a 64-bit significand
    first, the quotient would land on the halfway point itself and then go
    to the even neighbour, the wrong one."""
    total, n = sum(values), len(values)
    assert x87_quotient(total, n) != float(Fraction(total, n))
    assert measured(np.array(values, np.int64))["v_mean"][0] == float(Fraction(total, n))


@pytest.mark.parametrize("dtype, offset", [(np.int64, 10**17), (np.int64, 2**63 - 2**20), (np.int64, -2**63),
                                           (np.uint64, 2**64 - 2**20)])
def test_an_offset_leaves_the_measured_deviation_as_it_is(dtype, offset):
    image = blocks((12, 16), seed=3)
    small = np.random.default_rng(4).integers(0, 2**20, image.shape)
    values = np.array([int(v) + offset for v in small.ravel()], dtype).reshape(image.shape)
    plain = regions(image, measure={"v": small}).table
    r = regions(image, measure={"v": values})
    assert r.count > 3 and np.array_equal(r.table["v_std"], plain["v_std"])
    for label in range(1, r.count + 1):
        expected = exact_statistics(values[r.labels == label])
        assert (r.table["v_mean"][label - 1], r.table["v_std"][label - 1]) == expected


@pytest.mark.parametrize("dtype, channels", [(np.float32, 0), (np.float64, 2)])
def test_measured_noise_gives_its_exact_statistics(dtype, channels):
    """Per region and channel, values of many magnitudes around 1000."""
    image = blocks((20, 24), seed=6)
    rng = np.random.default_rng(8)
    shape = image.shape + ((channels,) if channels else ())
    values = (1000 + rng.normal(0, 1, shape) * 10.0 ** rng.integers(-3, 4, shape)).astype(dtype)
    r = regions(image, measure={"v": values})
    for c, suffix in enumerate([f"-{c}" for c in range(channels)] or [""]):
        for label in range(1, r.count + 1):
            inside = values[r.labels == label]
            expected = exact_statistics(inside[:, c] if channels else inside)
            assert (r.table[f"v_mean{suffix}"][label - 1], r.table[f"v_std{suffix}"][label - 1]) == expected


@pytest.mark.parametrize("values, mean", [([np.inf, 1.0], np.inf), ([2.0, -np.inf, 3.0], -np.inf),
                                          ([np.inf, -np.inf], np.nan)], ids=["above", "below", "both"])
def test_an_infinity_makes_the_mean_its_own_and_the_deviation_nan(values, mean):
    table = measured(np.array(values))
    assert np.array_equal(table["v_mean"], [mean], equal_nan=True) and np.isnan(table["v_std"][0])
    assert table["v_min"][0] == min(values) and table["v_max"][0] == max(values)


@pytest.mark.parametrize("kwargs, words", [
    ({"spacing": (1.0,)}, "spacing must be 2"),
    ({"spacing": (1.0, 0.0)}, "spacing must be positive"),
    ({"spacing": (1.0, float("nan"))}, "spacing must be positive"),
    ({"spacing": (1.0, -2)}, "spacing must be positive"),
    ({"spacing": "1 1"}, "spacing must be 2"),
    ({"spacing": (True, 1.0)}, "spacing must be positive"),
    ({"measure": {"stain": np.zeros((8, 9))}}, "measure 'stain' must have the grid's shape (8, 8)"),
    ({"measure": {"stain": np.zeros((8, 8, 2, 1))}}, "measure 'stain' must have the grid's shape"),
    ({"measure": {"stain": np.zeros((8, 8), complex)}}, "measure 'stain' must hold numbers"),
    ({"measure": {"2nd": np.zeros((8, 8))}}, "'2nd' is not a name"),
    ({"measure": {"intensity": np.zeros((8, 8))}}, "'intensity' would clash"),
    ({"measure": {"area": np.zeros((8, 8))}}, "'area' would clash"),
    ({"measure": [np.zeros((8, 8))]}, "measure must map names to images"),
])
def test_wrong_spacing_or_measure_is_refused(kwargs, words):
    with pytest.raises(ValueError, match=None) as raised:
        regions(np.zeros((8, 8), np.uint8), **kwargs)
    assert words in str(raised.value)


# ---- adjacency -------------------------------------------------------------------

@pytest.mark.parametrize("grid, masked", [((30, 37), False), ((30, 37), True), ((9, 10, 11), True)])
def test_adjacency_counts_the_faces_between_regions(grid, masked):
    image = blocks(grid, seed=5)
    mask = None
    if masked:
        mask = np.random.default_rng(1).random(grid) > 0.1
    r = regions(image, mask=mask)
    found = r.adjacency()
    assert list(found) == ["label_a", "label_b", "pairs"]
    assert all(column.dtype == np.int64 for column in found.values())
    pairs = list(zip(found["label_a"].tolist(), found["label_b"].tolist()))
    assert pairs == sorted(pairs) and all(a < b for a, b in pairs)
    assert dict(zip(pairs, found["pairs"].tolist())) == faces(r.labels)
    assert len(pairs) > 10


def test_adjacency_of_one_region_is_empty():
    found = regions(np.full((5, 5), 7, np.uint8)).adjacency()
    assert all(len(column) == 0 and column.dtype == np.int64 for column in found.values())


# ---- polygons --------------------------------------------------------------------

def covers_exactly(frame, labels, transform=(1, 0, 0, 0, 1, 0)):
    """Each region's polygon holds the centres of its pixels and of no other."""
    a, b, c, d, e, f = transform
    rows, cols = np.indices(labels.shape)
    x, y = cols + 0.5, rows + 0.5
    X, Y = a * x + b * y + c, d * x + e * y + f
    for label, geometry in zip(frame["label"], frame.geometry):
        inside = shapely.contains_xy(geometry, X, Y)
        assert np.array_equal(inside, labels == label), label


def test_polygons_cover_each_region_exactly():
    image = blocks((40, 44), seed=2)
    mask = np.ones(image.shape, bool)
    mask[10:14, 10:30] = False  # a hole of no region
    r = regions(image, mask=mask)
    frame = r.polygons()
    assert frame["label"].tolist() == list(range(1, r.count + 1))
    assert list(frame.columns[:-1]) == list(r.table)
    assert frame.geometry.is_valid.all()
    np.testing.assert_array_equal(frame.geometry.area, r.table["num_pixels"])
    covers_exactly(frame, r.labels)


@pytest.mark.parametrize("seed", range(4))
def test_polygons_of_rings_holes_and_corners(seed):
    """Regions with holes and with parts that meet at a corner: labels of
    random connected pieces, as a run's regions are connected."""
    rng = np.random.default_rng(seed)
    labels = connected_components(rng.integers(0, 3, (23, 19)) + 1, connectivity=1, background=0)
    from velk_srm_tools._engine import Regions

    r = Regions(labels.astype(np.uint32), labels, {"label": np.arange(1, labels.max() + 1)})
    frame = r.polygons()
    assert frame.geometry.is_valid.all()
    assert (frame.geometry.geom_type == "Polygon").all()
    np.testing.assert_array_equal(frame.geometry.area, np.bincount(labels.ravel())[1:])
    covers_exactly(frame, labels)


def test_polygons_in_the_coordinates_and_crs_given():
    image = blocks((20, 24), seed=4)
    r = regions(image)
    transform = (30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0)  # a north-up UTM grid of 30 m pixels
    frame = r.polygons(transform=transform, crs="EPSG:32633")
    assert frame.crs.to_epsg() == 32633
    np.testing.assert_allclose(frame.geometry.area, r.table["num_pixels"] * 900.0)
    covers_exactly(frame, r.labels, transform)
    assert frame.total_bounds.tolist() == [500000.0, 4200000.0 - 20 * 30, 500000.0 + 24 * 30, 4200000.0]


@pytest.mark.parametrize("call, words", [
    (lambda r: r.polygons(transform=(1, 0, 0, 0, 0, 0)), "onto a line"),
    (lambda r: r.polygons(transform=(1, 0, 0)), "six finite numbers"),
    (lambda r: r.polygons(transform=(1, 0, 0, 0, float("inf"), 0)), "six finite numbers"),
])
def test_wrong_transform_is_refused(call, words):
    with pytest.raises(ValueError, match=words):
        call(regions(blocks((8, 8))))


def test_polygons_of_a_volume_are_refused():
    with pytest.raises(ValueError, match="2-D labels; these are 3-D"):
        regions(blocks((4, 8, 8))).polygons()


def test_polygons_without_geopandas_say_what_to_install(monkeypatch):
    found = regions(blocks((8, 8)))
    monkeypatch.setitem(sys.modules, "geopandas", None)  # as if not installed
    with pytest.raises(ImportError, match=r'pip install "velk-srm\[gis\]" installs them'):
        found.polygons()
