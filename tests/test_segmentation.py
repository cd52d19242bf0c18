"""Whole segmentations, compared bit for bit with the plain reference."""

import numpy as np
import pytest

import velk_srm
from grids import MAX, blocks_with_noise, difference_row, make, run_class, spread_differences
from reference import log_delta, merge_scale, srm_reference
from velk_srm_tools._core import segmenter_class


# ---- larger grids ------------------------------------------------------------
# The drawn grids of test_properties stay within 16 a side (the reference is
# plain Python), too few pairs for what the core does with many: in the
# bucket lists of 8- and 16-bit pixels, an entry point every 128 pairs of one
# difference and batches of 2048 pairs, and the buckets of at least 1/32 of
# the pairs, which are read from the pixels instead of their lists, cut by
# the batches and by the ends of rows; for 32-bit pixels, keys sorted in
# bands of the high difference bits (radix passes over the low bits, or a
# plain sort of a band larger than the scratch buffer) and batches of 4096
# pairs. Each grid is segmented twice by one object.

def spanning(image, span):
    """The image, whose values lie in 0..span, with both ends taken: span is
    the range that decides how many difference bits a 32-bit key stores."""
    assert image.max() <= span
    image.flat[0], image.flat[-1] = 0, span
    return image


def spiked_row(width, spikes, seed):
    """A flat 32-bit row but for a few pixels near the top: nearly every pair
    lands in the band of the smallest differences."""
    row = np.zeros((1, width), np.uint32)
    row[0, np.random.default_rng(seed).choice(width, spikes, replace=False)] = 2**31 + 12345
    return row


LARGER = {
    # 8-bit buckets: every difference; 256 pairs of difference 1 (a whole
    # number of stretches, no partial one at the head), exactly one stretch of
    # difference 2, 2200 of difference 3 (more than a batch holds), 130 of 255,
    # all read from their lists beside the 70000 pairs of difference 200,
    # which are read from the pixels
    "uint8-bucket-sizes": (lambda: difference_row(
        np.uint8, {0: 300, 1: 256, 2: 128, 3: 2200} | spread_differences(255, 1) | {200: 70_000, 255: 130}, 1),
        32.0),
    "uint8-noise-96x96": (lambda: make(np.uint8, (96, 96), "wide", 2), 32.0),
    "uint8-blocks-16x18x20": (lambda: make(np.uint8, (16, 18, 20), "blocks", 3), 32.0),
    # 16-bit buckets: the largest two differences with several stretches
    # each, from their lists beside 70000 pairs read from the pixels
    "uint16-bucket-sizes": (lambda: difference_row(
        np.uint16, {0: 256, 1: 2050} | spread_differences(65535, 61) | {40_000: 70_000, 65534: 128, 65535: 384},
        4), 32.0),
    # nearly every pair alone in its bucket: batches of mostly one-pair stretches
    "uint16-noise-64x64": (lambda: make(np.uint16, (64, 64), "wide", 5), 32.0),
    "uint16-gradient-72x80": (lambda: make(np.uint16, (72, 80), "gradient", 6), 8.0),
    # a few differences, each in a large share of the pairs, so read from the
    # pixels, in rows wider than a group of 32 pixels
    "uint8-levels-40x100": (lambda: make(np.uint8, (40, 100), "levels", 19), 32.0),
    "uint16-levels-40x100": (lambda: make(np.uint16, (40, 100), "levels", 20), 32.0),
    # batch boundaries: exactly one batch of pairs, and one pair more
    "uint8-2048-pairs": (lambda: make(np.uint8, (1, 2049), "wide", 7), 32.0),
    "uint16-2049-pairs": (lambda: make(np.uint16, (1, 2050), "blocks", 8), 32.0),
    "uint32-4096-pairs": (lambda: make(np.uint32, (1, 4097), "blocks", 9), 32.0),
    "uint32-4097-pairs": (lambda: make(np.uint32, (1, 4098), "wide", 10), 32.0),
    "uint8-3d-2048-pairs": (lambda: make(np.uint8, (8, 8, 12), "blocks", 11), 32.0),
    "uint32-3d-4097-pairs": (lambda: make(np.uint32, (6, 11, 23), "gradient", 18), 8.0),
    # 32-bit keys: range 65535 stores no difference bits (one band per
    # difference); 65536 stores one (a single radix pass); 2**24 stores nine
    # (two passes, the second over one bit); the whole range stores 16. Values
    # within 2**b merge at Q * 4**(32 - b) as b-bit values do at Q.
    "uint32-range-65535": (lambda: spanning(blocks_with_noise(np.uint32, (64, 64), 16, 12, 65535), 65535),
                           32.0 * 4**16),
    "uint32-range-65536": (lambda: spanning(blocks_with_noise(np.uint32, (64, 64), 2, 13, 65536), 65536),
                           32.0 * 4**16),
    "uint32-range-2**24": (lambda: spanning(blocks_with_noise(np.uint32, (64, 64), 512, 14, 2**24), 2**24),
                           32.0 * 4**8),
    "uint32-blocks-64x64": (lambda: blocks_with_noise(np.uint32, (64, 64), 2**16, 15), 32.0),
    "uint32-blocks-3d": (lambda: blocks_with_noise(np.uint32, (12, 16, 20), 2**12, 16), 32.0),
    # one band of more than 65536 pairs: sorted in place, without scratch
    "uint32-band-beyond-scratch": (lambda: spiked_row(70_000, 9, 17), 32.0),
}


@pytest.mark.parametrize("make_image, Q", LARGER.values(), ids=LARGER.keys())
def test_larger_grids_match_reference(make_image, Q):
    image = make_image()
    s = segmenter_class(image.ndim, image.dtype)(image, Q)
    expected = srm_reference(image, Q)
    for _ in range(2):  # the second run starts from the state the first left
        s.segment()
        assert np.array_equal(s.get_result(), expected)
    assert 1 < len(np.unique(expected)) < image.size  # it merged some, not all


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
