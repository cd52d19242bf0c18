"""The reference's pure-Python merge arithmetic against the hardware it stands for.

On x86-64 Linux numpy.longdouble is the x87 extended format and the C
library's logf and log are glibc's: there every step of the reference must
agree with them bit for bit, on ordinary inputs and on inputs built to sit
at, just above and just below a rounding midpoint. Elsewhere those
comparisons cannot run; the pinned digest shows the reference still gives
x86-64's results."""

import ctypes
import ctypes.util
import functools
import hashlib
import math
import operator
import platform
import random
import sys
from fractions import Fraction

import numpy as np
import pytest

from reference import (
    accepts, deviation, ext_add, ext_div, ext_mul, extended, log_delta, logf, merge_bound, merge_scale,
    round64, single,
)

X87 = sys.platform.startswith("linux") and platform.machine() == "x86_64" and np.finfo(np.longdouble).nmant == 63
hardware = pytest.mark.skipif(
    not X87, reason="needs x86-64 Linux: the x87 long double and glibc's logf")

LEVELS = [2, 256, 4096, 65536, 2**24, 2**32]


@pytest.fixture(scope="module")
def libm_logf():
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.logf.restype = ctypes.c_float
    libm.logf.argtypes = [ctypes.c_float]
    return libm.logf


def value(x):
    """A reference pair (m, e) as an exact fraction."""
    m, e = x
    return Fraction(m) * Fraction(2) ** e


def exact(x):
    return Fraction(*np.longdouble(x).as_integer_ratio())


def to_ld(x):
    """A pair with at most a 64-bit significand as a long double, exactly."""
    m, e = x
    magnitude = np.longdouble(abs(m) >> 32) * np.longdouble(2**32) + np.longdouble(abs(m) & 0xFFFFFFFF)
    return np.ldexp(-magnitude if m < 0 else magnitude, e)


def unit(x):
    """The spacing of numbers with a 64-bit significand at the nonzero fraction x."""
    x = abs(x)
    k = x.numerator.bit_length() - x.denominator.bit_length()  # 2**(k-1) < x < 2**(k+1)
    return Fraction(2) ** (k - 64 if x < Fraction(2) ** k else k - 63)


def midpoint_offset(x):
    """How far the nonzero fraction x lies beyond a midpoint between two
    numbers of 64-bit significand, in units of their spacing: 0 at a tie."""
    scaled = abs(x) / unit(x)
    return scaled - math.floor(scaled) - Fraction(1, 2)


# ---- the single-precision logarithm and logDelta -----------------------------

@functools.cache
def logf_arguments():
    """Integers 2..2**24 by a stride and the edges of that range; integral
    floats above it by a stride through their bit patterns up to 1.9e19;
    powers of two and their neighbours, 2**31 and 2**32 among them."""
    bits = np.array([2.0**24, 1.9e19], np.float32).view(np.uint32)
    small = [float(n) for n in range(2, 2**24 + 1, 61)] + [float(n) for n in range(2, 5000)]
    large = np.arange(bits[0], bits[1], 2003, dtype=np.uint32).view(np.float32).tolist()
    edges = [2.0**24 - 1, 2.0**24, 2.0**24 + 2, 1.9e19]
    powers = [float(np.nextafter(np.float32(2.0**k), np.float32(t))) for k in range(1, 64) for t in (0, 2.0**k, np.inf)]
    return [single(x) for x in small + large + edges + powers if single(x) >= 2.0 and single(x) == math.floor(x)]


@hardware
def test_logf_is_glibcs(libm_logf):
    arguments = logf_arguments()
    assert len(arguments) > 300_000
    assert [x for x in arguments if logf(x) != libm_logf(x)] == []


@hardware
def test_log_delta_is_glibcs():
    n_pixels = list(range(1, 5000)) + random.Random(1).sample(range(5000, 2**40), 5000) + [2**40, 2**53 // 6]
    assert [n for n in n_pixels if log_delta(n) != np.float32(2.0 * math.log(6 * n))] == []
    assert log_delta(0) == np.float32(-np.inf)


# ---- rounding to a 64-bit significand --------------------------------------

def near_midpoint_product(rng, x_bits, y_bits, offset):
    """Integers of x_bits and y_bits bits whose product lies offset of its last
    bits beyond a 64-bit rounding midpoint (0: exactly at it)."""
    while True:
        x = rng.getrandbits(x_bits) | 1 << (x_bits - 1) | 1
        cut = x_bits + y_bits - 1 - 64  # the bits rounded off a product of that length
        low = ((1 << (cut - 1)) + offset) * pow(x, -1, 1 << cut) % (1 << cut)
        y = (rng.getrandbits(y_bits - cut) | 1 << (y_bits - cut - 1)) << cut | low
        if (x * y).bit_length() == x_bits + y_bits - 1:
            return x, y


def near_midpoint_quotient(rng, n_bits, offset):
    """A 64-bit x and an odd n below 2**n_bits with x / n exactly offset / (2n)
    of a unit beyond a 64-bit rounding midpoint. A quotient by an integer
    never sits on a midpoint itself."""
    n = rng.getrandbits(n_bits) | 1 << (n_bits - 1) | 1
    cut = n.bit_length() + 1
    odd = (-offset * pow(n, -1, 1 << cut)) % (1 << cut)  # n * odd + offset is a multiple of 2**cut
    odd = (rng.getrandbits(65 - cut) | 1 << (64 - cut)) << cut | odd
    return (n * odd + offset) >> cut, n


def random_significand(rng, bits):
    return rng.getrandbits(bits) | 1 << (bits - 1)


def step_cases():
    """(step, a, b) for each step the merge test takes, with the operand
    sizes it takes it on: random operands and ones built to round at,
    just above and just below a midpoint; every scale from 2**-3000 to 2**3000."""
    rng = random.Random(7)

    def scales():
        return rng.choice([0, rng.randint(-70, 70), rng.randint(-3000, 3000)])

    def sign():
        return rng.choice([1, -1])

    cases = []
    for _ in range(300):
        for x_bits, y_bits in [(53, 53), (24, 53), (64, 64)]:  # d * d, TENTH * scale, the bound
            for offset in (0, 1, -1, rng.randint(-2**20, 2**20)):
                x, y = near_midpoint_product(rng, x_bits, y_bits, offset)
                cases.append(("mul", (sign() * x, scales()), (sign() * y, scales())))
            cases.append(("mul", (sign() * random_significand(rng, x_bits), scales()),
                          (random_significand(rng, y_bits), scales())))
        for n_bits in (2, 12, 40):  # P + logDelta over a region's size
            for offset in (1, -1, rng.randint(-2**20, 2**20)):
                x, n = near_midpoint_quotient(rng, n_bits, offset)
                e = scales()
                cases.append(("div", (x, e), (n << rng.randint(0, 8), 0)))
            cases.append(("div", (random_significand(rng, 64), scales()), (random_significand(rng, n_bits), 0)))
        # a 64-bit value plus half a unit of its last place, exactly, a little
        # more or a little less; both tie directions; the carry out of 2**64 - 1
        m = rng.choice([random_significand(rng, 64), 2**64 - 1, 2**63])
        for half in [(1, -1), (2**40 + 1, -41), (2**40 - 1, -41), (2**62 + 1, -63), (-1, -1), (-2**62 - 1, -63)]:
            e = scales()
            cases.append(("add", (m, e), (half[0], half[1] + e)))
        for x_bits, y_bits in [(53, 24), (64, 64)]:  # P + logDelta, the two regions' terms
            e = rng.randint(-80, 80)
            cases.append(("add", (sign() * random_significand(rng, x_bits), e),
                          (sign() * random_significand(rng, y_bits), e + rng.randint(-70, 70))))
    return cases


# each step as the reference takes it, and as an operator on long doubles or fractions
STEPS = {"add": (ext_add, operator.add), "mul": (ext_mul, operator.mul), "div": (ext_div, operator.truediv)}


def test_step_cases_reach_the_midpoints():
    # the comparison below is only as strong as its cases
    reached = set()
    for step, a, b in step_cases():
        offset = midpoint_offset(STEPS[step][1](value(a), value(b)))
        if offset == 0:
            reached.add((step, "at"))
        elif abs(offset) < Fraction(1, 2**20):
            reached.add((step, "above" if offset > 0 else "below"))
    assert reached == {(s, where) for s in STEPS for where in ("at", "above", "below")} - {("div", "at")}


@hardware
def test_steps_round_as_the_x87_does():
    wrong = []
    for step, a, b in step_cases():
        ours, operation = STEPS[step]
        if value(ours(a, b)) != exact(operation(to_ld(a), to_ld(b))):
            wrong.append((step, a, b))
    assert wrong == []


@pytest.mark.parametrize("m, expected", [
    pytest.param(2**64 - 1, 2**64 - 1, id="fits"),
    pytest.param(2**65 - 1, 2**65, id="carry"),
    pytest.param(2**64 + 1, 2**64, id="tie-to-even-below"),
    pytest.param(2**64 + 3, 2**64 + 4, id="tie-to-even-above"),
    pytest.param((2**63 + 1) << 40 | 1 << 39, (2**63 + 2) << 40, id="tie-to-even-long"),
    pytest.param((2**63 + 1) << 40 | (1 << 39) - 1, (2**63 + 1) << 40, id="below-half"),
    pytest.param((2**63 + 1) << 40 | (1 << 39) + 1, (2**63 + 2) << 40, id="above-half"),
    pytest.param(-(2**64 + 3), -(2**64 + 4), id="negative-tie"),
])
def test_round64(m, expected):
    assert value(round64(m, -7)) == Fraction(expected, 2**7)


# ---- whole merge tests --------------------------------------------------------

def hardware_deviation(libm_logf, n, levels, n_pixels):
    """A region's term as the x86-64 build evaluates it."""
    delta = np.longdouble(np.float32(2.0 * math.log(6 * n_pixels)))
    size = np.float32(n)
    log_size = np.float32(libm_logf(np.float32(size + np.float32(1))))
    product = float(np.float32(min(n, levels))) * float(log_size)
    return (np.longdouble(product) + delta) / np.longdouble(float(n))


def hardware_bound(libm_logf, n_a, n_b, levels, scale, n_pixels):
    return (np.longdouble(np.float32(0.1)) * np.longdouble(scale)) * (
        hardware_deviation(libm_logf, n_a, levels, n_pixels) + hardware_deviation(libm_logf, n_b, levels, n_pixels))


def random_regions(rng):
    """(levels, N, n_a, n_b): regions of any size up to N, below and above the levels."""
    levels = rng.choice(LEVELS)
    n_pixels = rng.choice([2, rng.randint(2, 10_000), rng.randint(2, 2**40)])
    n_a, n_b = (min(n_pixels - 1, int(math.exp(rng.uniform(0, math.log(n_pixels))))) for _ in range(2))
    return levels, n_pixels, n_a, n_b


def random_scale(rng):
    return float(merge_scale(rng.choice(LEVELS), math.exp(rng.uniform(-30, 30))))


def bound_of(levels, n_pixels, n_a, n_b, scale):
    delta = float(log_delta(n_pixels))
    return merge_bound(scale, deviation(n_a, levels, delta), deviation(n_b, levels, delta))


def near_ties(rng, wanted, exact_only=False):
    """Whole merge tests whose d * d, rounded, lies within 4 units of the last
    place of the bound (or on it): [(exact tie?, (levels, N, n_a, n_b, scale, d))]."""
    found = []
    while len(found) < wanted:
        levels, n_pixels, n_a, n_b = random_regions(rng)
        delta = float(log_delta(n_pixels))
        terms = deviation(n_a, levels, delta), deviation(n_b, levels, delta)
        for _ in range(100):
            scale = random_scale(rng)
            m, e = merge_bound(scale, *terms)
            last = e + m.bit_length() - 64  # the bound's unit in the last place is 2**last
            root = math.ldexp(math.sqrt(m << (e & 1)), e >> 1)
            for d in (math.nextafter(root, 0), root, math.nextafter(root, math.inf)):
                sm, se = ext_mul(extended(d), extended(d))
                low = min(se, e, last)
                gap = abs((sm << (se - low)) - (m << (e - low)))
                if gap == 0 or (gap <= 4 << (last - low) and not exact_only):
                    found.append((gap == 0, (levels, n_pixels, n_a, n_b, scale, d)))
    return found[:wanted]


@hardware
def test_bound_is_the_x87_bound(libm_logf):
    rng = random.Random(11)
    wrong = []
    for _ in range(3000):
        levels, n_pixels, n_a, n_b = random_regions(rng)
        scale = random_scale(rng)
        if value(bound_of(levels, n_pixels, n_a, n_b, scale)) != exact(
                hardware_bound(libm_logf, n_a, n_b, levels, scale, n_pixels)):
            wrong.append((levels, n_pixels, n_a, n_b, scale))
    assert wrong == []


@hardware
def test_decisions_are_the_x87_decisions(libm_logf):
    rng = random.Random(13)
    random_cases = []
    for _ in range(2000):
        levels, n_pixels, n_a, n_b = random_regions(rng)
        scale = rng.choice([random_scale(rng)] * 4 + [math.inf, 0.0, -0.0, -1.0, math.nan, 5e-324, 1.7e308])
        # differences about the square root of the bound, which decide
        if math.isfinite(scale) and scale > 0:
            bound = value(bound_of(levels, n_pixels, n_a, n_b, scale))
            d = rng.gauss(1.0, 0.1) * math.exp((math.log(bound.numerator) - math.log(bound.denominator)) / 2)
        else:
            d = rng.uniform(0, levels)
        random_cases.append((levels, n_pixels, n_a, n_b, scale, [d, rng.uniform(-d, d)][:rng.randint(1, 2)]))
    ties = near_ties(rng, 60)
    assert any(exact_tie for exact_tie, _ in ties)
    cases = random_cases + [(*tie[:-1], [tie[-1]]) for _, tie in ties]
    decisions = set()
    wrong = []
    for levels, n_pixels, n_a, n_b, scale, differences in cases:
        delta = float(log_delta(n_pixels))
        ours = accepts(differences, scale, deviation(n_a, levels, delta), deviation(n_b, levels, delta))
        bound = hardware_bound(libm_logf, n_a, n_b, levels, scale, n_pixels)
        x87 = all(np.longdouble(d) * np.longdouble(d) < bound for d in differences)
        decisions.add(ours)
        if ours != x87:
            wrong.append((levels, n_pixels, n_a, n_b, scale, differences))
    assert wrong == []
    assert decisions == {True, False}


def test_exact_ties_are_refused():
    # d * d equal to the bound does not merge; a unit less does
    [(_, (levels, n_pixels, n_a, n_b, scale, d))] = near_ties(random.Random(17), 1, exact_only=True)
    delta = float(log_delta(n_pixels))
    terms = deviation(n_a, levels, delta), deviation(n_b, levels, delta)
    assert value(ext_mul(extended(d), extended(d))) == value(merge_bound(scale, *terms))
    assert not accepts([d], scale, *terms)
    assert accepts([math.nextafter(d, 0)], scale, *terms)


# ---- every platform -----------------------------------------------------------

def test_pinned_results():
    # computed on x86-64 Linux, where the tests above compare the same
    # functions with glibc's logf and log and the x87 long double
    rng = random.Random(19)
    results = [logf(x).hex() for x in logf_arguments()[::100]]
    results += [float(log_delta(n)).hex() for n in rng.sample(range(1, 2**40), 500)]
    for _ in range(1000):
        levels, n_pixels, n_a, n_b = random_regions(rng)
        results.append(str(value(bound_of(levels, n_pixels, n_a, n_b, random_scale(rng)))))
    digest = hashlib.sha256("\n".join(results).encode()).hexdigest()
    assert digest == "befdf2b9578a551dd8b27586e02e0eb69a298054ff539d24303b8c1595b68789"
