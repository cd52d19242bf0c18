"""regions() keeps its region state in 32-bit words, and lists the pairs of
8- and 16-bit pixels from the pixels in bands, where the grid allows it,
and in 64-bit numbers and pair lists beyond; both, forced on small grids,
give what the classes and the reference give.  The merge test's outcomes
that the scale alone decides (Q = 0 and other extremes, equal means) match
the reference in both storages and in the classes."""

import functools
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velk_srm_tools
import velk_srm_tools._engine
from grids import CLASSES, run_class
from reference import reference_regions, srm_reference
from velk_srm_tools import _regions, regions

STORAGES = ["auto", "narrow", "wide"]


def sanitized():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def run(image, Q, storage, *, levels=None, channels=0, min_size=1, mask=None):
    """The private run of regions() with its storage forced."""
    function = getattr(_regions, f"regions{image.ndim - (channels > 0)}d_{image.dtype.name}")
    levels = 2 ** (8 * image.dtype.itemsize) if levels is None else levels
    return function(image, Q, levels, min_size, None, channels, mask, storage=storage)


def blocks(shape, dtype, seed):
    """Blocks of four levels plus noise of four steps: few distinct
    differences, so every bucket holds far more pairs than a stretch of the
    bucket walk, and the grids have more pairs than a batch of it."""
    rng = np.random.default_rng(seed)
    top = int(np.iinfo(dtype).max)
    cell = np.zeros(shape, np.int64)
    for axis, n in enumerate(shape):
        cell = cell * 4 + np.indices(shape)[axis] * 4 // max(n, 1)
    level = rng.integers(0, 4, size=int(cell.max()) + 1)[cell]
    return (level * (top // 5) + rng.integers(0, 4, size=shape) * (top // 64)).astype(dtype)


def case(name, grid, dtype, Q, *, channels=0, bits=None, min_size=1, mask=False, seed=0):
    shape = grid + (channels,) if channels else grid
    image = blocks(shape, dtype, seed)
    if bits is not None:
        image >>= 8 * image.dtype.itemsize - bits
    inside = None
    if mask:
        inside = np.random.default_rng(seed + 100).random(grid) > 0.15
    return pytest.param(image, Q, channels, bits, min_size, inside, id=name)


CASES = [
    case("2d-uint8", (40, 52), np.uint8, 32.0),
    case("2d-uint16-12-bit-min-size", (36, 41), np.uint16, 16.0, bits=12, min_size=4, seed=1),
    case("2d-uint32", (33, 40), np.uint32, 64.0, seed=2),
    case("3d-uint8-min-size", (9, 10, 12), np.uint8, 32.0, min_size=3, seed=3),
    case("3d-uint16", (8, 11, 13), np.uint16, 32.0, seed=4),
    case("3d-uint32-mask", (8, 9, 10), np.uint32, 32.0, mask=True, seed=5),
    case("2d-rgb-uint8-mask-min-size", (30, 34), np.uint8, 32.0, channels=3, mask=True, min_size=3, seed=6),
    case("3d-2-channel-uint16", (6, 9, 11), np.uint16, 8.0, channels=2, seed=7),
]


@pytest.mark.parametrize("image, Q, channels, bits, min_size, mask", CASES)
def test_every_storage_matches_reference_and_classes(monkeypatch, image, Q, channels, bits, min_size, mask):
    levels = None if bits is None else 2**bits
    axis = -1 if channels else None
    labels, means = reference_regions(image, Q, levels, min_size, axis, mask)
    assert 1 < labels.max() < labels.size // 4  # merges happen, and not everywhere
    results = {}
    for storage in STORAGES:
        with monkeypatch.context() as m:
            # regions() itself, with its argument handling, on the forced run
            for key, function in list(velk_srm_tools._engine.RUNS.items()):
                m.setitem(velk_srm_tools._engine.RUNS, key, functools.partial(function, storage=storage))
            r = regions(image, Q, bits=bits, min_size=min_size, channel_axis=axis, mask=mask)
        assert np.array_equal(r.labels, labels), storage
        assert np.array_equal(r.means, means), storage
        results[storage] = r
    for storage in STORAGES[1:]:
        table, auto = results[storage].table, results["auto"].table
        assert table.keys() == auto.keys()
        assert all(np.array_equal(table[k], auto[k]) for k in table), storage
    if not channels and bits is None and min_size == 1 and mask is None:
        assert np.array_equal(run_class(image, Q), means)


def test_compact_32_bit_pair_order_matches_the_wide_one():
    """32-bit pixels in 32-bit storage keep only pair numbers and sort each
    band of differences again from the pixels: through a buffer of keys, or,
    for a band larger than that buffer, split in place first.  Here the
    values span 32 bits and nearly every pair falls in the first band
    (differences below 2^16): a flat half (one long run of equal
    differences, larger than the buffer), and below it pixels of one of 40
    levels (long runs) or of any value below 2^16 (short runs)."""
    rng = np.random.default_rng(11)
    shape = (300, 310)
    image = np.where(rng.random(shape) < 0.5, rng.choice(rng.integers(0, 60000, 40), shape),
                     rng.integers(0, 2**16, shape)).astype(np.uint32)
    image[:140] = 1234
    image[200, 150] = 2**32 - 1
    Q = 1e11  # singletons merge below a difference of about 22000: the order decides
    results = {storage: run(image, Q, storage) for storage in STORAGES}
    labels, means = results["wide"][:2]
    assert 1 < labels.max() < labels.size // 4
    for storage in ("auto", "narrow"):
        assert np.array_equal(results[storage][0], labels) and np.array_equal(results[storage][1], means), storage
    assert np.array_equal(run_class(image, Q), means)


def ramp_with_noise(shape, dtype, seed, spread):
    """A ramp across the grid plus noise of +-spread: differences spread
    over thousands of values, none holding a large share of the pairs."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    ramp = sum(np.indices(shape)) * (top // 2) // sum(shape)
    return np.clip(ramp + rng.integers(-spread, spread, size=shape), 0, top).astype(dtype)


@pytest.mark.parametrize(
    "image, Q, channels, min_size, masked",
    [
        # ~270000 pairs over ~6000 differences: several bands of at most 2^16
        pytest.param(ramp_with_noise((360, 370), np.uint16, 1, 3000), 512.0, 0, 1, False, id="2d-uint16-bands"),
        pytest.param(ramp_with_noise((40, 50, 60), np.uint16, 2, 3000), 128.0, 0, 3, False,
                     id="3d-uint16-bands-min-size"),
        # with a mask or channels, differences of over 2^16 pairs listed in pieces
        pytest.param(blocks((40, 60, 64), np.uint8, 3), 32.0, 0, 1, True, id="3d-uint8-mask-pieces"),
        pytest.param(blocks((300, 310, 3), np.uint8, 4), 32.0, 3, 4, False, id="2d-rgb-pieces-min-size"),
    ],
)
def test_lean_pair_bands_on_larger_grids_match_wide_storage(image, Q, channels, min_size, masked):
    # The lean storage lists the pairs of 8- and 16-bit pixels a band of
    # differences at a time; grids with more pairs than a band holds, whose
    # every band, piece and second visit (min_size) must give the wide
    # storage's pair lists' result to the bit: labels, means and table.
    grid = image.shape[:-1] if channels else image.shape
    mask = (np.random.default_rng(9).random(grid) > 0.15).view(np.uint8) if masked else None
    lean, wide = (run(image, Q, storage, channels=channels, min_size=min_size, mask=mask)
                  for storage in ("narrow", "wide"))
    assert 1 < lean[0].max() < lean[0].size // 4

    def arrays(result):  # labels, means and the table's columns, per axis where the run gives lists
        return [a for part in result for a in (part if isinstance(part, list) else [part])]

    assert all(np.array_equal(a, b) for a, b in zip(arrays(lean), arrays(wide), strict=True))


# Q = 0 and Q small enough for the scale to overflow: infinite scale, every
# pair merges.  -0.0: minus infinity, none does.  NaN, inf, 1e308 (Q + Q
# overflows): no bound above zero, not even equal means merge.  8.98e307:
# the smallest positive scale, only equal means merge.
Q_FIXED = [0.0, 5e-324, -0.0, math.nan, math.inf, 1e308, -1.0, 8.98e307]


def two_levels(shape, seed):
    """Values 0 and 1: equal neighbours in some channels, unequal in others."""
    return np.random.default_rng(seed).integers(0, 2, size=shape)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the reference's scale
@pytest.mark.parametrize("Q", Q_FIXED, ids=repr)
def test_scale_extremes_match_reference(Q):
    for cls, dtype, rank in CLASSES:
        image = two_levels((5, 6, 7)[-rank:], 1).astype(dtype)
        assert np.array_equal(run_class(image, Q), srm_reference(image, Q)), cls.__name__
    for grid, channels, dtype in [((9, 11), 3, np.uint8), ((4, 5, 6), 2, np.uint32), ((9, 11), 0, np.uint16)]:
        image = two_levels(grid + ((channels,) if channels else ()), 2).astype(dtype)
        labels, means = reference_regions(image, Q, channel_axis=-1 if channels else None)
        for storage in STORAGES[1:]:
            r = run(image, Q, storage, channels=channels)
            assert np.array_equal(r[0], labels) and np.array_equal(r[1], means), (dtype, storage)


def test_storage_switch_refuses_what_it_cannot_hold():
    image = np.zeros((2, 3), np.uint8)
    with pytest.raises(ValueError, match="storage must be"):
        run(image, 32.0, "compact")
    # One voxel more than 32-bit pair numbers can count, three per voxel, and
    # one pixel more than an int32 numbers: refused before anything is
    # allocated (the zeros are never touched).
    for huge in (np.zeros((1, 1, 2**32 // 3 + 1), np.uint8), np.zeros((2, 2**30), np.uint8)):
        with pytest.raises(ValueError, match="too many pixels for the storage"):
            run(huge, 32.0, "narrow")


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer's allocator keeps freed memory and maps shadow memory")
@pytest.mark.parametrize("dtype, scale", [("uint8", 1), ("uint32", 2**24)])
def test_auto_takes_the_narrow_storage_and_it_needs_less_room(dtype, scale):
    # 28 bytes a pixel beyond what is mapped, and the run's own copy of the
    # pixels: 32-bit region state and pair lists or pair numbers (24, and for
    # 32-bit pixels at most 1 of sort buffer) fit, 64-bit ones (40) do not.
    # Each run that fits gives the result of a run with no limit.
    body = textwrap.dedent(
        f"""
        import resource
        import numpy as np
        from velk_srm_tools import _regions

        def mapped():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        shape, n = (1024, 2048), 1024 * 2048
        image = (np.indices(shape).sum(axis=0) // 50 % 7 * 36 * {scale}).astype(np.{dtype})
        run = _regions.regions2d_{dtype}
        levels = 2 ** (8 * image.itemsize)
        expected = run(image, 32.0, levels, 1, None)[0]
        for storage in ("auto", "narrow", "wide"):
            resource.setrlimit(resource.RLIMIT_AS, (mapped() + (28 + image.itemsize) * n, hard))
            try:
                labels = run(image, 32.0, levels, 1, None, storage=storage)[0]
                print(storage, "fits", np.array_equal(labels, expected))
            except MemoryError:
                print(storage, "MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split("\n") == ["auto fits True", "narrow fits True", "wide MemoryError", ""]
