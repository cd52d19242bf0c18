"""What several test modules share: the six classes as the package lists
them, a way to run one, and the test images and the hypothesis strategies
that draw them. A helper module, not a test module: nothing here is
collected."""

import math
from fractions import Fraction

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from velk_srm_tools import _checks, _engine
from velk_srm_tools._core import CLASSES as TOOL_CLASSES, segmenter_class

# The region table's columns, as scikit-image's regionprops_table names them.
PROPERTIES = ["label", "area", "num_pixels", "bbox", "centroid", "intensity_mean", "intensity_min", "intensity_max",
              "intensity_std"]

# (class, pixel type, rank) from the package's one table
CLASSES = [(cls, dtype.type, ndim) for (ndim, dtype), cls in TOOL_CLASSES.items()]
MAX = {np.uint8: 255, np.uint16: 65535, np.uint32: 4294967295}


def run_class(image, Q):
    """Drives the velk_srm class of the image's rank and pixel type directly
    (construct, segment, get_result), without velk_srm_tools.segment()'s
    checks: Q may be zero, negative or NaN here. The image must already be a
    2-D or 3-D array of uint8, uint16 or uint32 pixels."""
    s = segmenter_class(image.ndim, image.dtype)(image, Q)
    s.segment()
    return s.get_result()


def engine_regions(image, Q=32.0, *, bits="auto", min_size=1, channel_axis=None, mask=None, progress=None,
                   wait_for_memory=False):
    """The engine under regions(), as the front ends in threads call it: the
    result and the collapse warning it hands back instead of raising it."""
    image = np.asarray(image)
    run = _engine.settings(image.shape, image.dtype, Q, bits=bits, min_size=min_size, channel_axis=channel_axis)
    inside = None if mask is None else _checks.mask_array(mask, _checks.grid_of(image.shape, run.channel_axis))
    return _engine.run_image(run, image, inside, progress, wait_for_memory=wait_for_memory)


# ---- seeded images ---------------------------------------------------------

def chain_image(width, dtype):
    """Two rows whose horizontal differences shrink from left to right, so
    regions merge right to left, each under a smaller new root; the vertical
    differences are the largest and come last, looking up the deepest links."""
    d = np.arange(width - 1, 0, -1)  # distinct, decreasing
    row = np.concatenate([[0], np.cumsum(np.where(np.arange(width - 1) % 2 == 0, d, -d))])
    row = row - row.min()
    scale = MAX[dtype] // (2 * width + 2)
    return (np.stack([row, row + width + 1]) * scale).astype(dtype)


def make(dtype, shape, kind, seed):
    """A seeded image: "narrow" noise in a band of 9 values, "wide" noise over
    the whole type, "blocks" (flat 4-pixel squares plus noise), "gradient"
    (a ramp along the diagonal plus noise) or "levels" (six values a sixth
    of the range apart, at random: a few differences, each in many pairs, and
    a pixel's pairs along the row and across it independent)."""
    rng = np.random.default_rng(seed)
    top = MAX[dtype]
    if kind == "levels":
        return (rng.integers(0, 6, size=shape) * (top // 6)).astype(dtype)
    if kind == "narrow":
        base = int(rng.integers(0, top - 8, endpoint=True))
        return rng.integers(base, base + 8, size=shape, endpoint=True).astype(dtype)
    if kind == "wide":
        return rng.integers(0, top, size=shape, endpoint=True).astype(dtype)
    if kind == "blocks":
        spread = max(1, top // 40)
        coarse = rng.integers(0, top, size=tuple(s // 4 + 1 for s in shape), endpoint=True)
        image = coarse[tuple(np.indices(shape) // 4)] + rng.integers(-spread, spread, size=shape, endpoint=True)
        return np.clip(image, 0, top).astype(dtype)
    assert kind == "gradient", kind
    ramp = np.add.reduce(np.indices(shape), axis=0).astype(np.float64)
    ramp = ramp / max(1.0, ramp.max(initial=0.0)) * top * 0.8
    return np.clip(ramp + rng.normal(0, top * 0.02, size=shape), 0, top).astype(dtype)


def difference_row(dtype, counts, seed):
    """One row whose neighbour differences come in the given numbers:
    counts maps a difference d to an even number of pairs, shuffled along the
    row (each stretch 0, d, 0 adds two pairs of difference d)."""
    tokens = np.repeat(list(counts), [c // 2 for c in counts.values()])
    assert all(c % 2 == 0 for c in counts.values()) and len(tokens)
    np.random.default_rng(seed).shuffle(tokens)
    row = np.zeros(2 * len(tokens) + 1, np.uint64)
    row[1::2] = tokens
    return row.astype(dtype)[None, :]


def spread_differences(top, step):
    """For difference_row: two pairs of every step-th difference from 4, and
    of the largest, top."""
    return {d: 2 for d in [*range(4, top, step), top]}


def blocks_with_noise(dtype, shape, noise, seed, top=None, cell=4):
    """Flat cells of values from 0 to top (the type's largest by default),
    plus noise below `noise`: the pairs inside the cells share the lowest
    band of differences."""
    rng = np.random.default_rng(seed)
    top = MAX[dtype] if top is None else top
    coarse = rng.integers(0, top - noise, size=tuple(n // cell + 1 for n in shape), endpoint=True)
    return (coarse[tuple(np.indices(shape) // cell)] + rng.integers(0, noise, size=shape)).astype(dtype)


# ---- exact statistics ------------------------------------------------------

def nearest_sqrt(x):
    """The double nearest to the square root of the rational x >= 0, ties to
    even: the integer root of x scaled to 2^120 or more, its last bit set
    when it is inexact, rounds as the exact root would."""
    x = Fraction(x)
    if x == 0:
        return 0.0
    p, q = x.numerator, x.denominator
    k = (120 - (p.bit_length() - q.bit_length())) // 2 + 1
    num, den = (p * 4**k, q) if k >= 0 else (p, q * 4**-k)
    root = math.isqrt(num // den)
    if root * root * den != num:
        root |= 1
    return float(Fraction(root) / Fraction(2) ** k)


def exact_statistics(values):
    """The mean and the population standard deviation of numbers taken
    exactly (integers, or floats as the rationals they are), each rounded
    once to the nearest double."""
    xs = [Fraction(int(v)) if isinstance(v, (int, np.integer)) else Fraction(float(v)) for v in values]
    mean = sum(xs) / len(xs)
    return float(mean), nearest_sqrt(sum((x - mean) ** 2 for x in xs) / len(xs))


def x87_quotient(total, count):
    """total / count rounded to a 64-bit significand, then to double, ties to
    even both times: the region table's mean and centroid once their sum
    reaches 2^53, as the x87 format divided them."""
    q = Fraction(total, count)
    k = 63 - (q.numerator.bit_length() - q.denominator.bit_length())
    while q * Fraction(2) ** k >= 2**64:
        k -= 1
    while q * Fraction(2) ** k < 2**63:
        k += 1
    return float(Fraction(round(q * Fraction(2) ** k)) / Fraction(2) ** k)


def table_mean(total, count):
    """The region table's mean of integers summing to total: the exact
    quotient rounded once below 2^53, twice (x87_quotient) from there."""
    return float(Fraction(total, count)) if total < 2**53 else x87_quotient(total, count)


# ---- drawn images ----------------------------------------------------------

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])

SPECIAL_Q = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 1e308, 5e-324]


@st.composite
def images(draw, ranks=(2, 3)):
    """Small grids whose values sit in a band of random width: spread over
    it, taken from a few levels (many equal differences), in flat patches
    with a little noise, or on a noisy ramp; sometimes a zero extent."""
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
    kind = draw(st.sampled_from(["noise", "levels", "blocks", "blocks", "ramp"]))
    if kind == "noise":
        pixels = rng.integers(low, low + span, size=shape, endpoint=True)
    elif kind == "levels":
        levels = rng.integers(low, low + span, size=int(rng.integers(2, 5)), endpoint=True)
        pixels = rng.choice(levels, size=shape)
    elif kind == "blocks":  # flat patches with a little noise
        block = int(rng.integers(2, 4))
        coarse = rng.integers(low, low + span, size=tuple(n // block + 1 for n in shape), endpoint=True)
        noise = rng.integers(0, span // 16, size=shape, endpoint=True)
        pixels = np.minimum(coarse[tuple(np.indices(shape) // block)] + noise, top)
    else:  # a ramp across the band with a little noise: long runs of small differences
        ramp = np.add.reduce(np.indices(shape), axis=0)
        ramp = low + ramp * span // max(1, int(ramp.max(initial=0)))
        noise = rng.integers(0, span // 32, size=shape, endpoint=True)
        pixels = np.minimum(ramp + noise, top)
    return pixels.astype(dtype)


@st.composite
def q_values(draw):
    # the useful range spans decades: log-uniform, and now and then an odd value
    if draw(st.integers(0, 9)) == 0:
        return draw(st.sampled_from(SPECIAL_Q))
    return 10.0 ** (draw(st.integers(-100, 400)) / 100)
