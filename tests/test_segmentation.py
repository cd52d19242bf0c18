"""Whole segmentations, compared bit for bit with the plain reference."""

import numpy as np
import pytest

import velk_srm
from conftest import segment
from reference import log_delta, merge_scale, srm_reference

MAX = {np.uint8: 255, np.uint16: 65535, np.uint32: 4294967295}


def chain_image(width, dtype):
    """Two rows whose horizontal differences shrink from left to right, so
    regions merge right to left, each under a smaller new root; the vertical
    differences are the largest and come last, looking up the deepest links."""
    d = np.arange(width - 1, 0, -1)  # distinct, decreasing
    row = np.concatenate([[0], np.cumsum(np.where(np.arange(width - 1) % 2 == 0, d, -d))])
    row = row - row.min()
    scale = MAX[dtype] // (2 * width + 2)
    return (np.stack([row, row + width + 1]) * scale).astype(dtype)


def noise(rng, shape, dtype, lo, hi):
    return rng.integers(lo, hi, size=shape, endpoint=True).astype(dtype)


def blocks(rng, shape, dtype, spread):
    """Piecewise-constant regions plus noise."""
    top = MAX[dtype]
    coarse = rng.integers(0, top, size=tuple(s // 4 + 1 for s in shape), endpoint=True)
    image = coarse[tuple(np.indices(shape) // 4)] + rng.integers(-spread, spread, size=shape, endpoint=True)
    return np.clip(image, 0, top).astype(dtype)


def gradient(rng, shape, dtype):
    top = MAX[dtype]
    ramp = np.add.reduce(np.indices(shape), axis=0).astype(np.float64)
    ramp = ramp / max(1.0, ramp.max(initial=0.0)) * top * 0.8
    return np.clip(ramp + rng.normal(0, top * 0.02, size=shape), 0, top).astype(dtype)


SHAPES_2D = [(1, 1), (1, 17), (19, 1), (0, 4), (3, 0), (2, 3), (12, 15), (25, 31)]
SHAPES_3D = [(1, 1, 1), (1, 6, 7), (4, 1, 5), (3, 4, 1), (0, 2, 2), (2, 2, 2), (4, 5, 6), (6, 7, 5)]
QS = [0.0, -1.0, 0.5, 2.0, 8.0, 32.0, 256.0, 1e6]


def cases():
    seed = 0
    for dtype in (np.uint8, np.uint16, np.uint32):
        for shape in SHAPES_2D + SHAPES_3D:
            for kind in ("narrow", "wide", "blocks", "gradient"):
                seed += 1
                yield pytest.param(dtype, shape, kind, QS[seed % len(QS)], seed,
                                   id=f"{np.dtype(dtype).name}-{'x'.join(map(str, shape))}-{kind}-Q{QS[seed % len(QS)]}")


def make(dtype, shape, kind, seed):
    rng = np.random.default_rng(seed)
    top = MAX[dtype]
    if kind == "narrow":
        base = int(rng.integers(0, top - 8, endpoint=True))
        return noise(rng, shape, dtype, base, base + 8)
    if kind == "wide":
        return noise(rng, shape, dtype, 0, top)
    if kind == "blocks":
        return blocks(rng, shape, dtype, spread=max(1, top // 40))
    return gradient(rng, shape, dtype)


@pytest.mark.parametrize("dtype, shape, kind, Q, seed", list(cases()))
def test_matches_reference(dtype, shape, kind, Q, seed):
    image = make(dtype, shape, kind, seed)
    assert np.array_equal(segment(image, Q), srm_reference(image, Q))


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
@pytest.mark.parametrize("Q", [0.0, 1.0, 32.0, 1e4])
def test_chain_image_matches_reference(dtype, Q):
    image = chain_image(40, dtype)
    assert np.array_equal(segment(image, Q), srm_reference(image, Q))


@pytest.mark.parametrize("seed", range(40))
def test_random_sizes_and_q(seed):
    rng = np.random.default_rng(1000 + seed)
    dtype = (np.uint8, np.uint16, np.uint32)[seed % 3]
    rank = 2 + seed % 2
    shape = tuple(int(n) for n in rng.integers(1, 9 if rank == 3 else 20, size=rank))
    levels = int(rng.choice([2, 16, MAX[dtype]]))
    image = rng.integers(0, levels, size=shape, endpoint=True).astype(dtype)
    Q = float(rng.choice([0.1, 1.0, 4.0, 16.0, 64.0, 1024.0]))
    assert np.array_equal(segment(image, Q), srm_reference(image, Q))


# ---- the exact bound -------------------------------------------------------

def test_reference_constants():
    # pin the reference itself to the documented values
    assert log_delta(1) == np.float32(3.5835189819335938)
    assert log_delta(100 * 100) == np.float32(22.004199981689453)
    assert log_delta(512 * 512) == np.float32(28.53681755065918)
    assert log_delta(2) == np.float32(4.969813346862793)
    assert [merge_scale(g, 32.0) for g in (256, 65536, 2**32)] == [1024.0, 67108864.0, 2.0**58]


@pytest.mark.parametrize("cls", [velk_srm.SRM2D_u8, velk_srm.SRM3D_u8])
@pytest.mark.parametrize("diff, merged", [(34, True), (35, False)])
def test_two_pixels_merge_up_to_34_at_q32(cls, diff, merged):
    image = np.array([[10, 10 + diff]], np.uint8)
    s = cls(image if cls is velk_srm.SRM2D_u8 else image[None], 32)
    s.segment()
    values = set(s.get_result().ravel().tolist())
    assert values == ({10 + diff // 2} if merged else {10, 10 + diff})


@pytest.mark.parametrize("diff, merged", [(68, True), (69, False)])
def test_single_pixels_in_100x100_merge_up_to_68(diff, merged):
    # a 0/255 checkerboard never merges; one pair of mid-grey pixels inside it
    # is the only candidate, so the bound for two single pixels decides.
    image = np.where(np.indices((100, 100)).sum(axis=0) % 2 == 0, 0, 255).astype(np.uint8)
    image[50, 50], image[50, 51] = 100, 100 + diff
    result = segment(image, 32)
    assert (result[50, 50] == result[50, 51]) == merged
    assert np.array_equal(result, srm_reference(image, 32))


@pytest.mark.parametrize("diff, merged", [(77, True), (78, False)])
def test_512x512_uses_its_own_log_delta(diff, merged):
    # 2 ln(6 * 512 * 512) = 28.5368...: two single pixels now merge up to 77.
    image = np.where(np.indices((512, 512)).sum(axis=0) % 2 == 0, 0, 65535).astype(np.uint16)
    image[0, 0], image[0, 1] = 30000, 30000 + diff * 256
    # at Q = 32 the 16-bit bound is exactly 256 times the 8-bit one
    result = segment(image, 32.0)
    assert (result[0, 0] == result[0, 1]) == merged


def test_region_of_1000_pixels_caps_size_term_at_levels():
    # for 8-bit pixels min(n, 256) enters the bound: a 1000-pixel flat region
    # beside a single pixel; the reference uses the cap, so agreement shows it.
    image = np.full((25, 40), 100, np.uint8)
    image[0, 0] = 140
    for Q in (1.0, 2.0, 4.0):
        assert np.array_equal(segment(image, Q), srm_reference(image, Q))


# ---- Q outside the usual range ---------------------------------------------

@pytest.mark.parametrize("Q, merges_all", [(0.0, True), (-0.0, False), (-1.0, False), (float("nan"), False),
                                           (float("-inf"), False), (float("inf"), False)])
def test_special_q(srm_class, Q, merges_all):
    cls, dtype, rank = srm_class
    rng = np.random.default_rng(5)
    image = rng.integers(0, MAX[dtype], size=(3, 4, 5)[-rank:], endpoint=True).astype(dtype)
    image.flat[0] = 0
    s = cls(image, Q)
    s.segment()
    result = s.get_result()
    if merges_all:
        assert len(np.unique(result)) == 1
    else:
        assert np.array_equal(result, image)


# ---- visiting order --------------------------------------------------------

def test_2x3_order_example():
    image = np.array([[10, 12, 10], [11, 10, 13]], np.uint8)
    for Q in (50.0, 200.0, 800.0, 3200.0, 12800.0):
        assert np.array_equal(segment(image, Q), srm_reference(image, Q))


def test_results_depend_on_tie_order_and_follow_ascending_pair_id():
    # inputs with many equal differences: the ascending-pairId rule and its
    # reverse give different results on some of them, and the module follows
    # the ascending rule on all
    differing = 0
    for seed in range(60):
        rng = np.random.default_rng(seed)
        shape = ((2, 3), (3, 3), (2, 2, 2), (2, 3, 2))[seed % 4]
        image = rng.choice([0, 6, 12, 30], size=shape).astype(np.uint8)
        for Q in (100.0, 400.0, 1600.0, 6400.0):
            expected = srm_reference(image, Q)
            assert np.array_equal(segment(image, Q), expected)
            differing += not np.array_equal(expected, srm_reference(image, Q, ties_descending=True))
    assert differing > 0


def test_2x2x2_equal_values_merge_into_one():
    s = velk_srm.SRM3D_u16(np.full((2, 2, 2), 777, np.uint16), 1e9)
    s.segment()
    assert (s.get_result() == 777).all()


def test_32_bit_extremes():
    s = velk_srm.SRM2D_u32(np.array([[4294967295, 0]], np.uint32), 32.0)
    s.segment()
    # the difference is 4294967295, not 1: no merge at Q = 32
    assert s.get_result().tolist() == [[4294967295, 0]]
    s = velk_srm.SRM2D_u32(np.array([[4294967295, 0]], np.uint32), 0.0)
    s.segment()
    assert s.get_result().tolist() == [[2147483647, 2147483647]]


def test_segment_twice_gives_the_same_result(srm_class):
    cls, dtype, rank = srm_class
    image = make(dtype, (6, 7, 8)[-rank:], "blocks", 3)
    s = cls(image, 16.0)
    s.segment()
    first = s.get_result()
    s.segment()
    assert np.array_equal(first, s.get_result())
    assert np.array_equal(first, srm_reference(image, 16.0))


def test_every_result_pixel_lies_within_its_inputs():
    rng = np.random.default_rng(9)
    image = rng.integers(1000, 2000, size=(30, 30)).astype(np.uint16)
    result = segment(image, 4.0)
    assert result.min() >= image.min() and result.max() <= image.max()
    assert len(np.unique(result)) < len(np.unique(image))  # it did merge
