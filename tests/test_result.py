"""The result image: a new array of the input's shape and the class's dtype."""

import numpy as np
import pytest

import velk_srm


def test_before_segment_it_is_zeros_and_every_call_is_new(srm_class):
    cls, dtype, rank = srm_class
    shape = (3, 5) if rank == 2 else (2, 3, 4)
    image = np.arange(np.prod(shape), dtype=dtype).reshape(shape) + 1
    s = cls(image, 32.0)
    first, second = s.get_result(), s.get_result()
    for r in (first, second):
        assert r.shape == shape and r.dtype == dtype
        assert r.flags.c_contiguous and r.flags.owndata and r.base is None
        assert not r.any()
    first[...] = 9
    assert not second.any() and not s.get_result().any()


def test_results_are_independent_of_later_runs(srm_class):
    cls, dtype, rank = srm_class
    image = np.arange(24, dtype=dtype).reshape((4, 6) if rank == 2 else (2, 3, 4))
    s = cls(image, -1.0)
    s.segment()
    earlier = s.get_result()
    image[...] = 0  # no copy was made, so the next run sees this
    s.segment()
    assert np.array_equal(earlier, np.arange(24).reshape(image.shape))
    assert not s.get_result().any()


@pytest.mark.parametrize(
    "cls, values, expected",
    [
        # two pixels merge to a mean of 17.5, truncated
        (velk_srm.SRM2D_u8, [[17, 18]], [[17, 17]]),
        (velk_srm.SRM2D_u16, [[65535, 65534]], [[65534, 65534]]),
        # the largest 32-bit value survives the conversion unchanged
        (velk_srm.SRM2D_u32, [[4294967295, 4294967295]], [[4294967295, 4294967295]]),
        (velk_srm.SRM3D_u32, [[[4294967295]], [[4294967294]]], [[[4294967294]], [[4294967294]]]),
    ],
)
def test_means_are_truncated(cls, values, expected):
    s = cls(values, 32.0)
    s.segment()
    assert s.get_result().tolist() == expected


def test_3d_elements_follow_their_pixels():
    volume = (np.arange(24, dtype=np.uint16) * 1000).reshape(2, 3, 4)
    s = velk_srm.SRM3D_u16(volume, -5.0)  # no merges: every pixel keeps its value
    s.segment()
    assert np.array_equal(s.get_result(), volume)
