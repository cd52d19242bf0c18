"""Random grids, pixel types, values and Q: the module agrees with the plain
reference bit for bit and with itself across runs and ranks. (Memory layouts
and conversions of the input: the tables of test_robustness.)"""

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

from grids import SETTINGS, images, q_values
from reference import srm_reference
from velk_srm_tools._core import segmenter_class


def run(image, Q):
    s = segmenter_class(image.ndim, image.dtype)(image, Q)
    s.segment()
    first = s.get_result()
    s.segment()
    return first, s.get_result()


@SETTINGS
@given(image=images(), Q=q_values())
def test_matches_reference_and_repeats(image, Q):
    first, second = run(image, Q)
    expected = srm_reference(image, Q)
    assert first.dtype == image.dtype and first.shape == image.shape
    assert np.array_equal(first, expected)
    assert np.array_equal(second, expected)
    if image.size:
        assert image.min() <= first.min() and first.max() <= image.max()


@SETTINGS
@given(image=images(ranks=(2,)), Q=q_values(), axis=st.integers(0, 2))
def test_volume_with_one_unit_axis_segments_as_the_image(image, Q, axis):
    # a unit axis adds no pairs and keeps both the pixel order and the order
    # of the pair identifiers, so the 3-D result must equal the 2-D one
    volume = np.expand_dims(image, axis)
    flat = segmenter_class(2, image.dtype)(image, Q)
    deep = segmenter_class(3, image.dtype)(volume, Q)
    flat.segment()
    deep.segment()
    assert np.array_equal(deep.get_result(), np.expand_dims(flat.get_result(), axis))
