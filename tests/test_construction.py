"""Construction checks: each refusal with its one diagnostic line and message."""

import numpy as np
import pytest

import velk_srm


# Too few or too many axes, and a zero extent in each position: the table of
# test_robustness.test_every_rank_and_zero_extent.
@pytest.mark.parametrize(
    "cls, shape, line, message",
    [
        # extents are held as int: refused before anything is allocated
        (velk_srm.SRM2D_u8, (0, 2**31), "Expected extents of at most 2147483647, but got 2147483648\n",
         "Error: Array extent too large"),
        (velk_srm.SRM3D_u8, (2**31 + 5, 0, 1), "Expected extents of at most 2147483647, but got 2147483653\n",
         "Error: Array extent too large"),
    ],
)
def test_refusals_write_one_line_then_raise(capfd, cls, shape, line, message):
    with pytest.raises(RuntimeError) as err:
        cls(np.empty(shape, np.uint8), 32.0)
    assert str(err.value) == message
    assert capfd.readouterr().err == line


@pytest.mark.parametrize("shape", [(0, 0), (2**31 - 1, 0), (0, 0, 2**31 - 1)])
def test_zero_extents_are_accepted(capfd, shape):
    cls = velk_srm.SRM2D_u16 if len(shape) == 2 else velk_srm.SRM3D_u16
    s = cls(np.empty(shape, np.uint16), 32.0)
    s.segment()
    result = s.get_result()
    assert result.shape == shape and result.dtype == np.uint16
    assert capfd.readouterr().err == ""


def test_construction_keeps_the_converted_array_alive():
    import sys

    a = np.arange(12, dtype=np.uint8).reshape(3, 4)
    before = sys.getrefcount(a)
    s = velk_srm.SRM2D_u8(a, 32.0)
    assert sys.getrefcount(a) == before + 1
    del s
    assert sys.getrefcount(a) == before
