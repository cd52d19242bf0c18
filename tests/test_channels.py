"""regions() with several channels per pixel and with a mask, against the
reference extended to both, and the table against scikit-image's."""

import numpy as np
import pytest
from skimage.measure import regionprops_table

from grids import PROPERTIES
from reference import reference_regions
from velk_srm_tools import regions



def scene(shape, channels, dtype, seed, top=None):
    """Blocks whose channels change independently (a region boundary may show
    in one channel only), plus a little noise."""
    rng = np.random.default_rng(seed)
    top = int(np.iinfo(dtype).max) if top is None else top
    grid = np.indices(shape).sum(axis=0) * 0
    for axis, n in enumerate(shape):
        grid = grid * 3 + (np.indices(shape)[axis] * 3 // max(n, 1))
    bands = []
    for c in range(channels):
        levels = rng.integers(0, 4, size=int(grid.max()) + 1)
        noise = rng.integers(0, max(1, top // 40), size=shape)
        bands.append(levels[grid] * (top // 4) + noise)
    return np.stack(bands, axis=-1).astype(dtype)


def blob_mask(shape, seed):
    """Inside a rounded blob, with a few holes: regions must not bridge them."""
    rng = np.random.default_rng(seed)
    centre = [(n - 1) / 2 for n in shape]
    radius = np.sqrt(sum(((np.indices(shape)[k] - centre[k]) / (shape[k] / 2)) ** 2 for k in range(len(shape))))
    return (radius < 0.9) & (rng.random(shape) > 0.1)


def case(name, shape, channels, dtype, axis, Q, *, bits=None, min_size=1, mask=False, seed=1):
    image = scene(shape, channels, dtype, seed, None if bits is None else 2**bits - 1)
    image = np.moveaxis(image, -1, axis) if axis is not None else image[..., 0]
    return pytest.param(image, axis, Q, bits, min_size, blob_mask(shape, seed) if mask else None, id=name)


CASES = [
    case("rgb-last", (18, 21), 3, np.uint8, -1, 32.0),
    case("rgb-first", (18, 21), 3, np.uint8, 0, 32.0, seed=2),
    case("4-band-12-bit", (16, 19), 4, np.uint16, -1, 64.0, bits=12, min_size=3, seed=3),
    case("2-channel-volume", (5, 7, 8), 2, np.uint16, 1, 16.0, seed=4),
    case("rgb-uint32", (14, 17), 3, np.uint32, 2, 128.0, seed=5),
    case("grey-mask-2d", (18, 21), 1, np.uint8, None, 32.0, mask=True, min_size=4, seed=6),
    case("rgb-mask-2d", (18, 21), 3, np.uint16, -1, 32.0, mask=True, seed=7),
    case("2-channel-mask-3d", (6, 7, 8), 2, np.uint8, -1, 32.0, mask=True, min_size=3, seed=8),
]


@pytest.mark.parametrize("image, axis, Q, bits, min_size, mask", CASES)
def test_channels_and_masks_match_reference(image, axis, Q, bits, min_size, mask):
    r = regions(image, Q, bits=bits, min_size=min_size, channel_axis=axis, mask=mask)

    labels, means = reference_regions(image, Q, None if bits is None else 2**bits, min_size, axis, mask)
    assert r.labels.shape == labels.shape and np.array_equal(r.labels, labels)
    assert r.means.shape == image.shape and r.means.dtype == image.dtype
    assert np.array_equal(r.means, means)
    if mask is not None:
        assert not r.labels[~mask].any()
        assert not np.moveaxis(r.means, axis, -1)[~mask].any() if axis is not None else not r.means[~mask].any()

    pixels = np.moveaxis(image, axis, -1) if axis is not None else image
    expected = regionprops_table(r.labels.astype(np.int64), intensity_image=pixels, properties=PROPERTIES)
    assert list(r.table) == list(expected)
    for name, column in expected.items():
        if name.startswith("intensity_mean"):
            # Ours is the correctly rounded quotient of the exact sum.
            np.testing.assert_allclose(r.table[name], column, rtol=1e-14, err_msg=name)
        elif name.startswith("intensity_std"):  # summed in another order
            np.testing.assert_allclose(r.table[name], column, rtol=1e-9, err_msg=name)
        else:
            assert np.array_equal(r.table[name], column), name


@pytest.mark.parametrize("dtype, rank", [(np.uint8, 2), (np.uint16, 3), (np.uint32, 2)])
@pytest.mark.parametrize("axis", [0, -1])
def test_one_channel_is_the_greyscale_result(dtype, rank, axis):
    grey = scene((20, 23) if rank == 2 else (5, 8, 9), 1, dtype, seed=11)[..., 0]
    plain = regions(grey, 16.0, min_size=2)
    one = regions(np.expand_dims(grey, axis), 16.0, min_size=2, channel_axis=axis)
    everywhere = regions(grey, 16.0, min_size=2, mask=np.ones(grey.shape, bool))

    for other in (one, everywhere):
        assert np.array_equal(other.labels, plain.labels)
        assert np.array_equal(other.means.reshape(grey.shape), plain.means)
    for name, column in plain.table.items():
        assert np.array_equal(everywhere.table[name], column)
        suffix = "-0" if name.startswith("intensity") else ""
        assert np.array_equal(one.table[name + suffix], column)


def test_a_boundary_in_one_channel_only_separates_regions():
    # Red and green halves of equal luminance: grey would see one region.
    image = np.zeros((10, 12, 3), np.uint8)
    image[:, :6, 0] = 150
    image[:, 6:, 1] = 150
    r = regions(image, 32.0, channel_axis=-1)
    assert r.count == 2 and r.table["intensity_mean-0"].tolist() == [150.0, 0.0]


def test_an_empty_mask_leaves_no_region():
    image = scene((6, 7), 3, np.uint8, seed=3)
    r = regions(image, 32.0, channel_axis=-1, mask=np.zeros((6, 7), bool))
    assert r.count == 0 and not r.labels.any() and not r.means.any()
    assert all(len(column) == 0 for column in r.table.values())


RGB = np.zeros((4, 5, 3), np.uint8)


@pytest.mark.parametrize(
    "image, kwargs, error, fragment",
    [
        (RGB, {"channel_axis": 3}, ValueError, "channel_axis must be an axis of the image, -3..2"),
        (RGB, {"channel_axis": -4}, ValueError, "-3..2 for its rank 3, got -4"),
        (RGB, {"channel_axis": 1.0}, TypeError, "channel_axis must be a whole number"),
        (RGB[..., 0], {"channel_axis": -1}, ValueError, "rank 3 or 4, got an array of rank 2"),
        (np.zeros((4, 5, 0), np.uint8), {"channel_axis": -1}, ValueError, "holds no channel"),
        (RGB, {"channel_axis": -1, "mask": np.ones((4, 5, 3), bool)}, ValueError, "grid's shape (4, 5), got (4, 5, 3)"),
        (RGB[..., 0], {"mask": np.ones((5, 4), bool)}, ValueError, "grid's shape (4, 5), got (5, 4)"),
        (RGB[..., 0], {"mask": np.ones((4, 5))}, TypeError, "mask must be boolean"),
        (RGB.astype(np.float32), {"channel_axis": -1}, TypeError, "or int8, int16 or int32, got float32"),
    ],
    ids=["axis too large", "axis too small", "float axis", "no room for channels", "no channel",
         "mask with channels", "mask transposed", "float mask", "float"],
)
def test_bad_channel_axis_or_mask_is_refused(image, kwargs, error, fragment):
    with pytest.raises(error) as caught:
        regions(image, 32.0, **kwargs)
    assert fragment in str(caught.value)
