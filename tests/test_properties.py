"""Random grids, pixel types, values and Q: the module agrees with the plain
reference bit for bit and with itself across runs and memory layouts."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import class_for
from reference import srm_reference

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])

SPECIAL_Q = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 1e308, 5e-324]


@st.composite
def images(draw, ranks=(2, 3)):
    """Small grids whose values sit in a band of random width: spread over
    it, taken from a few levels (many equal differences), or in flat patches
    with a little noise; sometimes a zero extent."""
    dtype = np.dtype(draw(st.sampled_from([np.uint8, np.uint16, np.uint32])))
    rank = draw(st.sampled_from(ranks))
    if draw(st.integers(0, 9)) == 0:
        shape = draw(st.lists(st.integers(0, 3), min_size=rank, max_size=rank).filter(lambda s: 0 in s))
    else:
        shape = draw(st.lists(st.integers(1, 16 if rank == 2 else 7), min_size=rank, max_size=rank))
    top = int(np.iinfo(dtype).max)
    span = int(top * draw(st.sampled_from([2.0**-8, 2.0**-5, 2.0**-3, 0.5, 1.0])))
    low = draw(st.integers(0, top - span))
    # pixels from a seeded generator: hypothesis' own element draws are mostly
    # one repeated value, which hides every merge
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["noise", "levels", "blocks", "blocks"]))
    if kind == "noise":
        pixels = rng.integers(low, low + span, size=shape, endpoint=True)
    elif kind == "levels":
        levels = rng.integers(low, low + span, size=int(rng.integers(2, 5)), endpoint=True)
        pixels = rng.choice(levels, size=shape)
    else:  # flat patches with a little noise
        block = int(rng.integers(2, 4))
        coarse = rng.integers(low, low + span, size=tuple(n // block + 1 for n in shape), endpoint=True)
        noise = rng.integers(0, span // 16, size=shape, endpoint=True)
        pixels = np.minimum(coarse[tuple(np.indices(shape) // block)] + noise, top)
    return pixels.astype(dtype)


@st.composite
def q_values(draw):
    # the useful range spans decades: log-uniform, and now and then an odd value
    if draw(st.integers(0, 9)) == 0:
        return draw(st.sampled_from(SPECIAL_Q))
    return 10.0 ** (draw(st.integers(-100, 400)) / 100)


def run(image, Q):
    s = class_for(image.dtype, image.ndim)(image, Q)
    s.segment()
    first = s.get_result()
    s.segment()
    return first, s.get_result()


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # the reference's scale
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
@given(image=images(), Q=q_values(), layout=st.sampled_from(["fortran", "reversed-twice", "strided", "float64"]))
def test_layout_of_the_input_does_not_matter(image, Q, layout):
    if layout == "fortran":
        other = np.asfortranarray(image)
    elif layout == "reversed-twice":
        other = image[::-1].copy()[::-1]
    elif layout == "strided":
        other = np.repeat(image, 2, axis=-1)[..., ::2]
    else:  # exact in double for every pixel type
        other = image.astype(np.float64)
    cls = class_for(image.dtype, image.ndim)
    a, b = cls(np.ascontiguousarray(image), Q), cls(other, Q)
    a.segment()
    b.segment()
    assert np.array_equal(a.get_result(), b.get_result())


@SETTINGS
@given(image=images(ranks=(2,)), Q=q_values(), axis=st.integers(0, 2))
def test_volume_with_one_unit_axis_segments_as_the_image(image, Q, axis):
    # a unit axis adds no pairs and keeps both the pixel order and the order
    # of the pair identifiers, so the 3-D result must equal the 2-D one
    volume = np.expand_dims(image, axis)
    flat = class_for(image.dtype, 2)(image, Q)
    deep = class_for(image.dtype, 3)(volume, Q)
    flat.segment()
    deep.segment()
    assert np.array_equal(deep.get_result(), np.expand_dims(flat.get_result(), axis))
