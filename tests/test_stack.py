"""Stacks as Dask arrays: label_stack() and regions_stack() give regions()
image by image, computed on a distributed cluster of two worker processes."""

from __future__ import annotations

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

from velk_srm_tools import label_stack, regions, regions_stack  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster, set_as_default=False) as c:
        yield c


def _stack(shape: tuple[int, ...], dtype: type, seed: int = 0) -> np.ndarray:
    """Flat squares on noise, so that each image has regions of many sizes."""
    rng = np.random.default_rng(seed)
    top = int(np.iinfo(dtype).max)
    stack = rng.integers(0, top // 8, size=shape).astype(dtype)
    stack[..., 3:9, 4:12] += np.asarray(top // 2, dtype=dtype)
    return stack


CASES = {
    # shape, chunks (None: a NumPy stack), ndim, dtype
    "2-D, two leading axes, chunks cut the images": ((3, 2, 20, 24), (2, 1, 7, 10), 2, np.uint8),
    "3-D, one leading axis, chunks cut the volumes": ((3, 6, 14, 16), (2, 4, 14, 5), 3, np.uint16),
    "2-D, a NumPy stack": ((5, 18, 22), None, 2, np.uint32),
    "3-D, a single volume cut in chunks": ((6, 10, 12), (3, 5, 12), 3, np.uint8),
    "2-D, no image at all": ((0, 9, 9), (1, 9, 9), 2, np.uint8),
}


@pytest.mark.parametrize("shape, chunks, ndim, dtype", CASES.values(), ids=CASES.keys())
def test_labels_are_regions_image_by_image(client, shape, chunks, ndim, dtype):
    pixels = _stack(shape, dtype)
    stack = pixels if chunks is None else da.from_array(pixels, chunks=chunks)

    lazy = label_stack(stack, 8.0, ndim=ndim, min_size=2)

    assert isinstance(lazy, da.Array) and lazy.dtype == np.uint32 and lazy.shape == shape
    lead = len(shape) - ndim
    if chunks is not None:
        assert lazy.chunks[:lead] == stack.chunks[:lead]  # leading axes keep their chunks
    assert all(len(c) == 1 for c in lazy.chunks[lead:])  # each image whole
    labels = client.compute(lazy).result()
    for index in np.ndindex(*shape[:lead]):
        expected = regions(pixels[index], 8.0, min_size=2).labels
        np.testing.assert_array_equal(labels[index], expected)
        assert labels[index].max() == len(np.unique(expected))  # numbered 1..R on its own


def test_labels_means_and_table_from_one_run_per_image(client):
    pixels = _stack((2, 3, 16, 20), np.uint16, seed=3) // 2  # 15 bits
    stack = da.from_array(pixels, chunks=(1, 2, 16, 7))

    found = regions_stack(stack, 16.0, bits=15)
    labels, means, table = client.compute([found.labels, found.means, found.table], sync=True)

    assert means.dtype == np.uint16 and means.shape == pixels.shape
    assert list(table.columns[:3]) == ["image", "image-0", "image-1"]
    for image, index in enumerate(np.ndindex(2, 3)):
        expected = regions(pixels[index], 16.0, bits=15)
        np.testing.assert_array_equal(labels[index], expected.labels)
        np.testing.assert_array_equal(means[index], expected.means)
        rows = table[table["image"] == image]
        assert (rows["image-0"] == index[0]).all() and (rows["image-1"] == index[1]).all()
        pd.testing.assert_frame_equal(
            rows.drop(columns=["image", "image-0", "image-1"]).reset_index(drop=True),
            pd.DataFrame(expected.table),
        )
    assert len(table) == sum(regions(pixels[i], 16.0, bits=15).count for i in np.ndindex(2, 3))


def test_runs_on_the_local_schedulers_too():
    pixels = _stack((4, 12, 14), np.uint8, seed=5)
    expected = np.stack([regions(image, 32.0).labels for image in pixels])
    for scheduler in ("threads", "synchronous"):
        np.testing.assert_array_equal(label_stack(pixels).compute(scheduler=scheduler), expected)


@pytest.mark.parametrize(
    "stack, options, error, fragment",
    [
        (np.zeros((2, 4, 4), np.float32), {}, TypeError, "float32"),
        (np.zeros((2, 4, 4), np.int16), {}, TypeError, "int16"),
        (np.zeros((4, 4), np.uint8), {"ndim": 3}, ValueError, "rank 2"),
        (np.zeros((2, 4, 4), np.uint8), {"ndim": 4}, ValueError, "ndim"),
        (np.zeros((2, 4, 4), np.uint8), {"bits": 9}, ValueError, "1..8"),
        (np.zeros((2, 4, 4), np.uint8), {"min_size": 0}, ValueError, "min_size"),
        (np.zeros((2, 4, 4), np.uint8), {"Q": 0}, ValueError, "Q"),
    ],
)
def test_refuses_at_once_what_every_image_would_refuse(stack, options, error, fragment):
    for make in (label_stack, regions_stack):
        with pytest.raises(error, match=fragment):
            make(da.from_array(stack), **options)


def test_values_beyond_bits_are_found_when_computed():
    stack = np.zeros((2, 4, 4), np.uint16)
    stack[1, 0, 0] = 5000
    lazy = label_stack(stack, bits=12)  # what the values hold is not read before compute
    with pytest.raises(ValueError, match="largest pixel value is 5000"):
        lazy.compute(scheduler="synchronous")
