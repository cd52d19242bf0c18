"""Stacks as Dask arrays: label_stack() and regions_stack() give regions()
image by image, with each argument meaning what it means there; results of
different calls never mix when computed together. Computed on a distributed
cluster of two worker processes, and on the local schedulers."""

from __future__ import annotations

import re

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
pytest.importorskip("distributed")  # the cluster of conftest.py
pd = pytest.importorskip("pandas")

from velk_srm_tools import label_stack, regions, regions_stack  # noqa: E402


def _stack(shape: tuple[int, ...], dtype: type, seed: int = 0, channel_axis: int | None = None) -> np.ndarray:
    """Flat squares on noise, so that each image has regions of many sizes."""
    rng = np.random.default_rng(seed)
    top = int(np.iinfo(dtype).max)
    stack = rng.integers(0, top // 8, size=shape).astype(dtype)
    grid = stack if channel_axis is None else np.moveaxis(stack, channel_axis, 0)  # a view
    grid[..., 3:9, 4:12] += np.asarray(top // 2, dtype=dtype)
    return stack


def _twelve_bit(shape: tuple[int, ...] = (2, 3, 18, 22), seed: int = 0) -> np.ndarray:
    """12-bit data in uint16; every image reaches 4095, so that each refuses
    bits=10 in the same words."""
    pixels = _stack(shape, np.uint16, seed) >> 4
    pixels[..., 0, 0] = 4095
    return pixels


def _holes(shape: tuple[int, ...], seed: int = 0) -> np.ndarray:
    """A mask with a stripe and scattered holes, so that it splits regions."""
    inside = np.random.default_rng(seed).random(shape) > 0.15
    inside[..., :, 5] = False
    return inside


def image_by_image(pixels, Q=32.0, *, ndim=2, channel_axis=None, mask=None, **options):
    """What regions() gives each image of a stack, by its index over the
    leading axes; `channel_axis` in the stack's axes, `mask` of one image's
    grid or of the stack's shape without its channel axis."""
    lead = pixels.ndim - ndim - (channel_axis is not None)
    inner = channel_axis if channel_axis is None or channel_axis < 0 else channel_axis - lead
    mask = None if mask is None else np.asarray(mask)
    return {
        index: regions(pixels[index], Q, channel_axis=inner,
                       mask=mask if mask is None or mask.ndim == ndim else mask[index], **options)
        for index in np.ndindex(*pixels.shape[:lead])
    }


def assert_labels(labels, found):
    for index, expected in found.items():
        np.testing.assert_array_equal(labels[index], expected.labels, err_msg=str(index))


def case(shape, chunks, ndim=2, dtype=np.uint8, channel_axis=None, mask=None, mask_chunks=None):
    """chunks, mask_chunks: None for a NumPy array; mask: "one" for every
    image, "each" image its own."""
    return shape, chunks, ndim, dtype, channel_axis, mask, mask_chunks


CASES = {
    "2-D, two leading axes, chunks cut the images": case((3, 2, 20, 24), (2, 1, 7, 10)),
    "3-D, one leading axis, chunks cut the volumes": case((3, 6, 14, 16), (2, 4, 14, 5), 3, np.uint16),
    "2-D, a NumPy stack": case((5, 18, 22), None, dtype=np.uint32),
    "3-D, a single volume cut in chunks": case((6, 10, 12), (3, 5, 12), 3),
    "2-D, no image at all": case((0, 9, 9), (1, 9, 9)),
    "2-D colour, channels last, chunks cut the images and the channels": case(
        (3, 20, 24, 3), (2, 7, 10, 2), channel_axis=-1),
    "3-D, two channels before each volume, a NumPy stack": case(
        (2, 2, 6, 14, 16), None, 3, np.uint16, channel_axis=1),
    "2-D, one NumPy mask for every image": case((2, 3, 20, 24), (1, 2, 20, 7), dtype=np.uint16, mask="one"),
    "3-D, one Dask mask for every volume, cut in chunks": case(
        (3, 6, 14, 16), (2, 4, 14, 5), 3, mask="one", mask_chunks=(3, 7, 8)),
    "2-D colour, channels first, a Dask mask per image cut unlike the stack": case(
        (4, 3, 18, 22), (3, 2, 18, 22), channel_axis=-3, mask="each", mask_chunks=(1, 9, 11)),
    "2-D colour, a NumPy mask per image of a NumPy stack": case(
        (3, 16, 20, 3), None, channel_axis=3, mask="each"),
}


@pytest.mark.parametrize("shape, chunks, ndim, dtype, channel_axis, mask, mask_chunks", CASES.values(),
                         ids=CASES.keys())
def test_labels_are_regions_image_by_image(dask_cluster, shape, chunks, ndim, dtype, channel_axis, mask, mask_chunks):
    pixels = _stack(shape, dtype, channel_axis=channel_axis)
    stack = pixels if chunks is None else da.from_array(pixels, chunks=chunks)
    grid = tuple(n for k, n in enumerate(shape) if channel_axis is None or k != channel_axis % len(shape))
    lead = len(grid) - ndim
    inside = None if mask is None else _holes(grid[lead:] if mask == "one" else grid)
    lazy_mask = inside if mask_chunks is None else da.from_array(inside, chunks=mask_chunks)

    lazy = label_stack(stack, 8.0, ndim=ndim, min_size=2, channel_axis=channel_axis, mask=lazy_mask)

    assert isinstance(lazy, da.Array) and lazy.dtype == np.uint32 and lazy.shape == grid
    if chunks is not None:
        assert lazy.chunks[:lead] == stack.chunks[:lead]  # leading axes keep their chunks
    assert all(len(c) == 1 for c in lazy.chunks[lead:])  # each image whole
    labels = dask_cluster.client.compute(lazy).result()
    found = image_by_image(pixels, 8.0, ndim=ndim, min_size=2, channel_axis=channel_axis, mask=inside)
    assert_labels(labels, found)
    for index, expected in found.items():
        assert labels[index].max() == expected.count  # numbered 1..R on its own
        if inside is not None:
            assert not labels[index][~(inside if mask == "one" else inside[index])].any()


@pytest.mark.parametrize("shape, chunks, options", [
    ((2, 3, 16, 20), (1, 2, 16, 7), {"bits": 15}),
    ((3, 16, 20, 3), (2, 16, 7, 1), {"channel_axis": -1, "mask": "each"}),
], ids=["15-bit, two leading axes", "colour with a Dask mask per image"])
def test_labels_means_and_table_from_one_run_per_image(dask_cluster, shape, chunks, options):
    pixels = _stack(shape, np.uint16, seed=3) // 2  # 15 bits
    if options.get("mask") == "each":
        inside = _holes(shape[:-1], seed=4)
        options = {**options, "mask": da.from_array(inside, chunks=(1, 8, 20))}

    found = regions_stack(da.from_array(pixels, chunks=chunks), 16.0, **options)
    labels, means, table = dask_cluster.client.compute([found.labels, found.means, found.table], sync=True)

    assert means.dtype == np.uint16 and means.shape == pixels.shape  # the means keep the channels
    expected = image_by_image(pixels, 16.0, **options)
    index_columns = ["image", *(f"image-{k}" for k in range(len(next(iter(expected)))))]
    assert list(table.columns) == [*index_columns, *next(iter(expected.values())).table]
    for image, (index, one) in enumerate(expected.items()):
        np.testing.assert_array_equal(labels[index], one.labels)
        np.testing.assert_array_equal(means[index], one.means)
        rows = table[table["image"] == image]
        assert (rows[index_columns[1:]].to_numpy() == index).all()
        pd.testing.assert_frame_equal(rows.drop(columns=index_columns).reset_index(drop=True),
                                      pd.DataFrame(one.table))
    assert len(table) == sum(one.count for one in expected.values())


def test_spacing_measurements_and_adjacency_image_by_image():
    pixels = _stack((2, 3, 16, 20), np.uint8, seed=6)
    stain = np.random.default_rng(7).normal(100, 10, pixels.shape + (2,))
    options = {"spacing": (2.0, 0.5), "measure": {"stain": da.from_array(stain, chunks=(1, 1, 8, 8, 1))}}
    found = regions_stack(da.from_array(pixels, chunks=(1, 2, 16, 20)), 16.0, **options)
    table, adjacency = dask.compute(found.table, found.adjacency, scheduler="threads")

    index_columns = ["image", "image-0", "image-1"]
    assert list(adjacency.columns) == [*index_columns, "label_a", "label_b", "pairs"]
    for image, index in enumerate(np.ndindex(2, 3)):
        one = regions(pixels[index], 16.0, spacing=(2.0, 0.5), measure={"stain": stain[index]})
        rows = table[table["image"] == image].drop(columns=index_columns).reset_index(drop=True)
        pd.testing.assert_frame_equal(rows, pd.DataFrame(one.table))
        touching = adjacency[adjacency["image"] == image]
        assert (touching[index_columns[1:]].to_numpy() == index).all()
        pd.testing.assert_frame_equal(touching.drop(columns=index_columns).reset_index(drop=True),
                                      pd.DataFrame(one.adjacency()))
    # the spacing and the images measured are part of the keys
    plain = regions_stack(pixels, 16.0)
    assert len({plain.table.key, regions_stack(pixels, 16.0, spacing=(2.0, 0.5)).table.key,
                regions_stack(pixels, 16.0, measure={"stain": stain}).table.key,
                regions_stack(pixels, 16.0, measure={"stain": stain + 1}).table.key}) == 4


def test_runs_on_the_local_schedulers_too():
    pixels = _stack((4, 12, 14), np.uint8, seed=5)
    expected = np.stack([regions(image, 32.0).labels for image in pixels])
    for scheduler in ("threads", "synchronous"):
        np.testing.assert_array_equal(label_stack(pixels).compute(scheduler=scheduler), expected)


# Two calls that differ in one thing: (the stack's seed, options) each, over
# a stack of six 12-bit images.
BASE = {"Q": 256.0, "bits": 12}
PAIRS = {
    "other pixels": ((0, {}), (1, {})),
    "another Q": ((0, {}), (0, {"Q": 4.0})),
    "another bits": ((0, {}), (0, {"bits": 14})),
    "another min_size": ((0, {}), (0, {"min_size": 8})),
    "another ndim": ((0, {}), (0, {"ndim": 3})),
    "another mask": ((0, {"mask": _holes((18, 22), 1)}), (0, {"mask": _holes((18, 22), 2)})),
}


@pytest.mark.parametrize("first, second", PAIRS.values(), ids=PAIRS.keys())
def test_calls_computed_together_keep_their_own_results(first, second):
    calls = [(_twelve_bit(seed=seed), {**BASE, **options}) for seed, options in (first, second)]
    lazy = [(label_stack(pixels, **options), regions_stack(pixels, **options)) for pixels, options in calls]

    # One graph for all six; the arrays come first, since Dask 2026.11 hands
    # back arrays and delayed objects grouped by kind, whatever their order.
    computed = dask.compute(*[(labels, found.labels) for labels, found in lazy],
                            *[found.table for _, found in lazy], scheduler="threads")

    for (pixels, options), (labels, stacked), table in zip(calls, computed[:2], computed[2:], strict=True):
        found = image_by_image(pixels, **options)
        assert_labels(labels, found)
        assert_labels(stacked, found)
        assert len(table) == sum(one.count for one in found.values())
    # equal calls share their keys, different ones never do
    pixels, options = calls[0]
    assert label_stack(pixels, **options).name == lazy[0][0].name != lazy[1][0].name
    assert regions_stack(pixels, **options).table.key == lazy[0][1].table.key != lazy[1][1].table.key


# One argument over BASE, on the stack of six 12-bit images. own_words: the
# stack refuses it in words of its own (its shape rules); otherwise in the
# very words of regions(). channel_axis's accepted values change which axes
# are an image: they are rows of test_labels_are_regions_image_by_image, and
# its stack-only refusals rows of test_refuses_at_once_what_every_image_would_refuse.
SHARED = {
    "small Q": ("Q", 2.0, False),
    "large Q": ("Q", 65536.0, False),
    "Q of zero": ("Q", 0, False),
    "Q as text": ("Q", "8", False),
    "full bits": ("bits", 16, False),
    "the type's bits": ("bits", None, False),
    "bits beyond the type": ("bits", 17, False),
    "bits below the data": ("bits", 10, False),
    "min_size": ("min_size", 6, False),
    "min_size of zero": ("min_size", 0, False),
    "min_size of a fraction": ("min_size", 2.5, False),
    "mask": ("mask", _holes((18, 22)), False),
    "mask of floats": ("mask", np.ones((18, 22)), False),
    "mask of another shape": ("mask", np.ones((18, 21), bool), True),
    "channel_axis of a fraction": ("channel_axis", 1.5, False),
    "channel_axis beyond the axes": ("channel_axis", -5, True),
}


@pytest.mark.filterwarnings("ignore::velk_srm_tools.CollapseWarning")  # the type's levels collapse 12-bit data
@pytest.mark.parametrize("name, value, own_words", SHARED.values(), ids=SHARED.keys())
def test_each_argument_changes_the_stack_as_it_changes_regions(name, value, own_words):
    pixels = _twelve_bit()
    options = {**BASE, name: value}
    try:
        found = image_by_image(pixels, **options)
    except (TypeError, ValueError) as refusal:
        for make in (label_stack, regions_stack):
            with pytest.raises(type(refusal)) as caught:
                dask.compute(make(pixels, **options), scheduler="synchronous")
            if own_words:
                assert name in str(caught.value) and name in str(refusal)
            else:
                assert str(caught.value) == str(refusal)
        return

    # the fixture is one where the argument changes what regions() finds
    base = image_by_image(pixels, **BASE)
    assert any(not np.array_equal(found[i].labels, base[i].labels) for i in found)
    stacked = regions_stack(pixels, **options)
    labels, from_regions, table = dask.compute(label_stack(pixels, **options), stacked.labels, stacked.table,
                                               scheduler="threads")
    assert_labels(labels, found)
    assert_labels(from_regions, found)
    assert len(table) == sum(one.count for one in found.values())


@pytest.mark.parametrize(
    "stack, options, error, fragment",
    [
        (np.zeros((2, 4, 4), np.float32), {}, TypeError, "{caller} takes uint8, uint16 or uint32 pixels, or int8, int16 or int32, got float32"),
        (np.zeros((2, 4, 4), np.int64), {}, TypeError, "int64"),
        (np.zeros((2, 4, 4), np.int16), {"bits": "some"}, ValueError, "bits must be a whole number or"),
        (np.zeros((4, 4), np.uint8), {"ndim": 3}, ValueError, "{caller}: the last 3 axes .* rank 2"),
        (np.zeros((2, 4, 4), np.uint8), {"ndim": 4}, ValueError, "ndim"),
        (np.zeros((2, 4, 4), np.uint8), {"bits": 9}, ValueError, "1..8"),
        (np.zeros((2, 4, 4), np.uint8), {"min_size": 0}, ValueError, "min_size"),
        (np.zeros((2, 4, 4), np.uint8), {"Q": 0}, ValueError, "Q"),
        (np.zeros((4, 4), np.uint8), {"channel_axis": 0}, ValueError, "{caller}: with channel_axis.* rank 2"),
        (np.zeros((3, 2, 4, 4), np.uint8), {"channel_axis": 0}, ValueError, "last 3 axes of the stack"),
        (np.zeros((3, 0, 4, 4), np.uint8), {"channel_axis": 1}, ValueError, "no channel"),
        (np.zeros((3, 4, 4), np.uint8), {"mask": da.zeros((3, 4, 5), bool)}, ValueError,
         r"{caller}: mask must have the grid's shape \(4, 4\) .* \(3, 4, 4\)"),
        (np.zeros((3, 4, 4, 2), np.uint8), {"channel_axis": -1, "mask": da.zeros((3, 4, 4, 2), bool)}, ValueError,
         "without its channel axis"),
        (np.zeros((3, 4, 4), np.uint8), {"mask": da.zeros((3, 4, 4), np.float32)}, TypeError, "boolean"),
    ],
)
def test_refuses_at_once_what_every_image_would_refuse(stack, options, error, fragment):
    for make in (label_stack, regions_stack):
        with pytest.raises(error, match=fragment.format(caller=re.escape(f"{make.__name__}()"))):
            make(da.from_array(stack), **options)


def test_values_beyond_bits_are_found_when_computed():
    stack = np.zeros((2, 4, 4), np.uint16)
    stack[1, 0, 0] = 5000
    lazy = label_stack(stack, bits=12)  # what the values hold is not read before compute
    with pytest.raises(ValueError, match="largest pixel value is 5000"):
        lazy.compute(scheduler="synchronous")


@pytest.mark.parametrize("bits, Q", [(None, 65536.0), ("auto", 8.0), (12, 8.0)])
def test_signed_stacks_are_regions_image_by_image(bits, Q):
    # CT-like int16 images around different levels: each image gets its own
    # offset with bits="auto", and the means and table keep the input's values.
    pixels = (_twelve_bit((3, 18, 22), seed=5).astype(np.int16) - 2048)
    pixels[1] += 700 if bits is None else 0
    stacked = regions_stack(pixels, Q, bits=bits)
    labels, means, table = dask.compute(stacked.labels, stacked.means, stacked.table, scheduler="synchronous")
    found = image_by_image(pixels, Q, bits=bits)
    assert all(one.count > 1 for one in found.values())
    assert_labels(labels, found)
    assert means.dtype == np.int16
    for index, one in found.items():
        assert np.array_equal(means[index], one.means)
        rows = table[table["image"] == index[0]]
        assert np.array_equal(rows["intensity_min"].to_numpy(), one.table["intensity_min"])
