"""Whole segmentations, compared bit for bit with the plain reference."""

import numpy as np
import pytest

import velk_srm
from grids import MAX, run_class
from reference import log_delta, merge_scale, srm_reference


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
    result = run_class(image, 32)
    assert (result[50, 50] == result[50, 51]) == merged
    assert np.array_equal(result, srm_reference(image, 32))


@pytest.mark.parametrize("diff, merged", [(77, True), (78, False)])
def test_512x512_uses_its_own_log_delta(diff, merged):
    # 2 ln(6 * 512 * 512) = 28.5368...: two single pixels now merge up to 77.
    image = np.where(np.indices((512, 512)).sum(axis=0) % 2 == 0, 0, 65535).astype(np.uint16)
    image[0, 0], image[0, 1] = 30000, 30000 + diff * 256
    # at Q = 32 the 16-bit bound is exactly 256 times the 8-bit one
    result = run_class(image, 32.0)
    assert (result[0, 0] == result[0, 1]) == merged


@pytest.mark.parametrize("Q", [1.0, 2.0, 4.0])
def test_region_of_1000_pixels_caps_size_term_at_levels(Q):
    # for 8-bit pixels min(n, 256) enters the bound: a 1000-pixel flat region
    # beside a single pixel; the reference uses the cap, so agreement shows it.
    image = np.full((25, 40), 100, np.uint8)
    image[0, 0] = 140
    assert np.array_equal(run_class(image, Q), srm_reference(image, Q))


# ---- Q outside the usual range ---------------------------------------------

@pytest.mark.parametrize("Q, merges_all", [
    (0.0, True),  # g * g / 0 is infinite: every pair merges
    (5e-324, True),  # Q + Q is tiny and the scale overflows to infinity
    (-0.0, False), (-1.0, False), (float("nan"), False), (float("-inf"), False), (float("inf"), False),
    (1e308, False),  # Q + Q overflows: the bound is 0, so not even equal pixels merge
    (np.finfo(np.float64).max, False),
])
def test_special_q(srm_class, Q, merges_all):
    cls, dtype, rank = srm_class
    rng = np.random.default_rng(5)
    image = rng.integers(0, MAX[dtype], size=(3, 4, 5)[-rank:], endpoint=True).astype(dtype)
    image[..., :2] = image[..., :1]  # equal neighbours, which merge under any positive bound
    s = cls(image, Q)
    s.segment()
    result = s.get_result()
    if merges_all:
        assert len(np.unique(result)) == 1
    else:
        assert np.array_equal(result, image)
    assert np.array_equal(result, srm_reference(image, Q))


# ---- visiting order --------------------------------------------------------

@pytest.mark.parametrize("Q", [50.0, 200.0, 800.0, 3200.0, 12800.0])
def test_2x3_order_example(Q):
    image = np.array([[10, 12, 10], [11, 10, 13]], np.uint8)
    assert np.array_equal(run_class(image, Q), srm_reference(image, Q))


@pytest.mark.parametrize("image, Q", [
    ([[12, 6, 30], [30, 0, 0]], 400.0),
    ([[12, 30, 30], [30, 12, 0], [6, 30, 6]], 100.0),
    ([[[0, 0], [30, 6]], [[6, 0], [12, 12]]], 400.0),
    ([[[30, 12], [12, 30], [12, 30]], [[30, 0], [0, 6], [6, 30]]], 400.0),
], ids=["2x3", "3x3", "2x2x2", "2x3x2"])
def test_equal_differences_are_visited_in_ascending_pair_id(image, Q):
    # on these inputs visiting ties in descending pairId gives another result
    image = np.array(image, np.uint8)
    expected = srm_reference(image, Q)
    assert not np.array_equal(expected, srm_reference(image, Q, ties_descending=True))
    assert np.array_equal(run_class(image, Q), expected)


def test_2x2x2_equal_values_merge_into_one():
    s = velk_srm.SRM3D_u16(np.full((2, 2, 2), 777, np.uint16), 1e9)
    s.segment()
    assert (s.get_result() == 777).all()


@pytest.mark.parametrize("Q, expected", [
    (32.0, [[4294967295, 0]]),  # the difference is 4294967295, not 1: no merge
    (0.0, [[2147483647, 2147483647]]),
])
def test_32_bit_extremes(Q, expected):
    s = velk_srm.SRM2D_u32(np.array([[4294967295, 0]], np.uint32), Q)
    s.segment()
    assert s.get_result().tolist() == expected
