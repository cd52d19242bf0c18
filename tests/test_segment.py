"""segment(): the class of the image's rank and pixel type, and what it
refuses rather than cast."""

import numpy as np
import pytest

import velk_srm
from grids import make
from velk_srm_tools import segment


@pytest.mark.parametrize(
    "shape, dtype, cls",
    [
        ((12, 14), np.uint8, velk_srm.SRM2D_u8),
        ((12, 14), np.uint16, velk_srm.SRM2D_u16),
        ((12, 14), np.uint32, velk_srm.SRM2D_u32),
        ((3, 12, 14), np.uint8, velk_srm.SRM3D_u8),
        ((3, 12, 14), np.uint16, velk_srm.SRM3D_u16),
        ((3, 12, 14), np.uint32, velk_srm.SRM3D_u32),
    ],
)
def test_segment_picks_the_class_of_rank_and_type(shape, dtype, cls):
    pixels = make(dtype, shape, "blocks", 7)
    direct = cls(pixels, 5.0)
    direct.segment()
    result = segment(pixels, 5.0)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, direct.get_result())
    # A big-endian array holds the same values and gets the same result.
    np.testing.assert_array_equal(segment(pixels.astype(pixels.dtype.newbyteorder(">")), 5.0), result)


@pytest.mark.parametrize(
    "image, Q, error, fragments",
    [
        (np.zeros((4, 4)), 32.0, TypeError, ["float64", "uint8, uint16 or uint32"]),
        ([[1, 2], [3, 4]], 32.0, TypeError, ["int64"]),
        (np.zeros((4, 4), np.uint64), 32.0, TypeError, ["uint64"]),
        (np.zeros((4, 4), np.bool_), 32.0, TypeError, ["bool"]),
        (np.zeros(4, np.uint8), 32.0, ValueError, ["rank 1", "2-D image or a 3-D volume"]),
        (np.zeros((1, 2, 3, 4), np.uint8), 32.0, ValueError, ["rank 4", "(1, 2, 3, 4)"]),
        (np.zeros((4, 4), np.uint8), 0.0, ValueError, ["positive"]),
        (np.zeros((4, 4), np.uint8), float("nan"), ValueError, ["positive"]),
        (np.zeros((4, 4), np.uint8), "32", TypeError, ["str"]),
    ],
)
def test_segment_refuses_instead_of_casting(image, Q, error, fragments):
    with pytest.raises(error) as raised:
        segment(image, Q)
    for fragment in fragments:
        assert fragment in str(raised.value)
