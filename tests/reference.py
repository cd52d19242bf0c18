"""A short, deliberately plain Statistical Region Merging in pure Python.

Written independently of the C++ core to check it bit for bit: every pair is
listed explicitly and sorted, roots are found by walking links, and the merge
test is evaluated step by step in the precisions the core uses on x86-64.
Nothing here rests on the platform: single precision is IEEE binary32 through
struct, the single-precision logarithm is the C library's logf (glibc 2.28 and
later) redone in double-precision Python arithmetic, ln(6N) is correctly
rounded with decimal, and the x87 extended steps are exact integer arithmetic
rounded to a 64-bit significand. The reference so gives x86-64's results on
every platform, whatever its long double or its libm.
"""

import decimal
import math
import struct

import numpy as np

LEVELS = {np.dtype(np.uint8): 256, np.dtype(np.uint16): 65536, np.dtype(np.uint32): 2**32}
TENTH = float.fromhex("0x1.99999ap-4")  # float32(0.1), exactly


# ---- single precision --------------------------------------------------------

def single(x):
    """x rounded to the nearest float32 (ties to even), as a float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _single_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _from_single_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


# glibc's logf: ln(x) = k ln2 + ln(c) + ln(z/c), with z in [0x1.66p-1, 0x1.66p0)
# and c near z from a 16-entry table, the last term by a cubic in r = z/c - 1.
_LOGF_TABLE = [(float.fromhex(invc), float.fromhex(logc)) for invc, logc in [
    ("0x1.661ec79f8f3bep+0", "-0x1.57bf7808caadep-2"), ("0x1.571ed4aaf883dp+0", "-0x1.2bef0a7c06ddbp-2"),
    ("0x1.49539f0f010bp+0", "-0x1.01eae7f513a67p-2"), ("0x1.3c995b0b80385p+0", "-0x1.b31d8a68224e9p-3"),
    ("0x1.30d190c8864a5p+0", "-0x1.6574f0ac07758p-3"), ("0x1.25e227b0b8eap+0", "-0x1.1aa2bc79c81p-3"),
    ("0x1.1bb4a4a1a343fp+0", "-0x1.a4e76ce8c0e5ep-4"), ("0x1.12358f08ae5bap+0", "-0x1.1973c5a611cccp-4"),
    ("0x1.0953f419900a7p+0", "-0x1.252f438e10c1ep-5"), ("0x1p+0", "0x0p+0"),
    ("0x1.e608cfd9a47acp-1", "0x1.aa5aa5df25984p-5"), ("0x1.ca4b31f026aap-1", "0x1.c5e53aa362eb4p-4"),
    ("0x1.b2036576afce6p-1", "0x1.526e57720db08p-3"), ("0x1.9c2d163a1aa2dp-1", "0x1.bc2860d22477p-3"),
    ("0x1.886e6037841edp-1", "0x1.1058bc8a07ee1p-2"), ("0x1.767dcf5534862p-1", "0x1.4043057b6ee09p-2"),
]]
_LN2 = float.fromhex("0x1.62e42fefa39efp-1")
_A0, _A1, _A2 = (float.fromhex(h) for h in ("-0x1.00ea348b88334p-2", "0x1.5575b0be00b6ap-2", "-0x1.ffffef20a4123p-2"))


def logf(x):
    """The C library's single-precision natural logarithm of the float32 x,
    for the arguments the merge test passes: integral values of at least 2.
    Each Python operation rounds to double on its own, as the C code does
    without fused multiply-adds."""
    assert not math.isinf(x) and x == single(x) and x >= 2.0 and x == math.floor(x), x
    ix = _single_bits(x)
    tmp = (ix - 0x3F330000) & 0xFFFFFFFF
    i = (tmp >> 19) % 16
    k = (tmp - (1 << 32) if tmp >= 1 << 31 else tmp) >> 23
    z = _from_single_bits((ix - (tmp & 0xFF800000)) & 0xFFFFFFFF)
    invc, logc = _LOGF_TABLE[i]
    r = z * invc - 1.0
    y0 = logc + k * _LN2
    r2 = r * r
    y = _A1 * r + _A2
    y = _A0 * r2 + y
    y = y * r2 + (y0 + r)
    return single(y)


def ln(x):
    """ln(x) correctly rounded to a double, for an integer x > 1."""
    digits = 50
    while True:
        context = decimal.Context(prec=digits)
        value = decimal.Decimal(x).ln(context)  # correctly rounded to `digits` digits
        # the exact logarithm lies between the neighbours of value; float()
        # rounds a decimal's exact value correctly, so when both neighbours
        # round to one double, so does the logarithm (never a midpoint: it is
        # transcendental)
        if float(value.next_minus(context)) == float(value.next_plus(context)):
            return float(value)
        digits *= 2


def merge_scale(levels, Q):
    # Q + Q and the quotient overflow for extreme Q, by design: inf and 0 are
    # the scales that decide those cases
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        return np.float64(levels) * np.float64(levels) / (np.float64(Q) + np.float64(Q))


def log_delta(n_pixels):
    return np.float32(2.0 * ln(6 * n_pixels)) if n_pixels > 0 else np.float32(-np.inf)


# ---- x87 extended precision --------------------------------------------------
# A value is a pair (m, e) of ints meaning m * 2**e, exactly. Each step forms
# its exact result and rounds it to a 64-bit significand, ties to even; the
# x87 exponent range is wide enough that nothing here overflows or underflows,
# so the exponent is left unbounded.

def extended(x):
    """The float x as a pair, exactly."""
    m, d = float(x).as_integer_ratio()
    return m, 1 - d.bit_length()  # d is a power of two


def round64(m, e):
    """m * 2**e rounded to a 64-bit significand, ties to even."""
    extra = abs(m).bit_length() - 64
    if extra <= 0:
        return m, e
    q = abs(m) >> extra
    rest = abs(m) - (q << extra)
    half = 1 << (extra - 1)
    if rest > half or (rest == half and q & 1):
        q += 1
    return (q if m > 0 else -q), e + extra


def ext_add(a, b):
    (ma, ea), (mb, eb) = a, b
    e = min(ea, eb)
    return round64((ma << (ea - e)) + (mb << (eb - e)), e)


def ext_mul(a, b):
    return round64(a[0] * b[0], a[1] + b[1])


def ext_div(a, b):
    (ma, ea), (mb, eb) = a, b
    assert mb != 0
    # at least 66 quotient bits, then a sticky bit for any remainder: below
    # the rounding bit, it only breaks what would look like a tie
    shift = max(0, 66 + abs(mb).bit_length() - abs(ma).bit_length())
    q, rest = divmod(abs(ma) << shift, abs(mb))
    q = (q << 1) | (rest != 0)
    return round64(q if (ma < 0) == (mb < 0) else -q, ea - eb - shift - 1)


def ext_less(a, b):
    (ma, ea), (mb, eb) = a, b
    e = min(ea, eb)
    return (ma << (ea - e)) < (mb << (eb - e))


# ---- the merge test ----------------------------------------------------------

def deviation(n, levels, delta):
    """A region's term of the bound: (min(n, g) logf(n + 1) + logDelta) / n,
    from a region of n pixels, g levels and logDelta (a float32)."""
    size = single(n)
    log_size = logf(single(size + 1.0))
    capped = single(min(n, levels))
    product = capped * log_size  # exact in double: two 24-bit significands
    return ext_div(ext_add(extended(product), extended(delta)), extended(float(n)))


def merge_bound(scale, deviation_a, deviation_b):
    """TENTH * scale * (deviation_a + deviation_b), for a finite scale."""
    return ext_mul(ext_mul(extended(TENTH), extended(scale)), ext_add(deviation_a, deviation_b))


def accepts(differences, scale, deviation_a, deviation_b):
    """Whether two regions merge: every channel's squared difference of means
    below the one bound. An infinite scale merges all, a NaN, zero or negative
    one none, not even equal means."""
    if math.isnan(scale) or scale <= 0.0:
        return False
    if math.isinf(scale):
        return True
    bound = merge_bound(scale, deviation_a, deviation_b)
    return all(ext_less(ext_mul(extended(d), extended(d)), bound) for d in differences)


def neighbour_pairs(shape):
    """(pairId, p, q) for every neighbour pair; direction k steps along axis -1-k."""
    D = len(shape)
    steps = [int(np.prod(shape[D - k:])) for k in range(D)]  # 1, width, width*height
    pairs = []
    for p, coords in enumerate(np.ndindex(*shape)):
        for k in range(D):
            axis = D - 1 - k
            if coords[axis] < shape[axis] - 1:
                pairs.append((D * p + k, p, p + steps[k]))
    return pairs


def srm_partition(image, Q, levels=None, min_size=1, ties_descending=False, channel_axis=None, mask=None):
    """(root of every pixel in raster order, running mean of every root).

    levels replaces the pixel type's number of levels in the merge test (the
    data's significant bits); min_size > 1 adds a second pass over the same
    pairs that merges any two regions when either has fewer pixels. A root is
    its region's first pixel, since the smaller root always survives.
    ties_descending visits equal differences in the wrong order, to show that
    a result depends on the order.

    With channel_axis, that axis holds the channels: a pair's difference is
    its largest channel difference, a merge needs the test to accept every
    channel, and a root's mean is a list, one per channel. Pixels where mask
    is False are in no pair, and N counts the pixels inside."""
    image = np.asarray(image)
    levels = LEVELS[image.dtype] if levels is None else levels
    pixels = image[..., None] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    grid = pixels.shape[:-1]
    values = [[int(v) for v in pixel] for pixel in pixels.reshape(-1, pixels.shape[-1])]
    n_pixels = len(values)
    inside = [True] * n_pixels if mask is None else [bool(m) for m in np.ravel(mask)]
    scale = float(merge_scale(levels, Q))
    delta = float(log_delta(sum(inside)))
    deviations = {}  # by region size: the term depends on nothing else

    def region_deviation(n):
        if n not in deviations:
            deviations[n] = deviation(n, levels, delta)
        return deviations[n]

    def merges(a, b):
        differences = [x - y for x, y in zip(mean[a], mean[b])]
        return accepts(differences, scale, region_deviation(size[a]), region_deviation(size[b]))

    def too_small(a, b):
        return size[a] < min_size or size[b] < min_size

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x

    def difference(p, q):
        return max(abs(x - y) for x, y in zip(values[p], values[q]))

    parent = list(range(n_pixels))
    mean = [[float(v) for v in pixel] for pixel in values]
    size = [1] * n_pixels
    tie = -1 if ties_descending else 1
    pairs = [t for t in neighbour_pairs(grid) if inside[t[1]] and inside[t[2]]]
    order = sorted(pairs, key=lambda t: (difference(t[1], t[2]), tie * t[0]))
    for test in [merges] + ([too_small] if min_size > 1 else []):
        for _, p, q in order:
            a, b = root(p), root(q)
            if a != b and test(a, b):
                keep, gone = min(a, b), max(a, b)
                mean[keep] = [(x * float(size[a]) + y * float(size[b])) / float(size[a] + size[b])
                              for x, y in zip(mean[a], mean[b])]
                size[keep] = size[a] + size[b]
                parent[gone] = keep
    roots = [root(i) for i in range(n_pixels)]
    if channel_axis is None:
        return roots, {r: mean[r][0] for r in roots}
    return roots, {r: mean[r] for r in roots}


def srm_reference(image, Q, ties_descending=False, levels=None, min_size=1):
    """Segmented image: every pixel holds its region's mean, truncated."""
    image = np.asarray(image)
    roots, mean = srm_partition(image, Q, levels, min_size, ties_descending)
    result = np.array([math.trunc(mean[r]) for r in roots], dtype=np.uint64)
    return result.astype(image.dtype).reshape(image.shape)


def reference_labels(image, Q, levels=None, min_size=1):
    """Regions numbered 1..R in raster order of their first pixels."""
    return reference_regions(image, Q, levels, min_size)[0]


def reference_regions(image, Q, levels=None, min_size=1, channel_axis=None, mask=None):
    """Regions numbered 1..R in raster order of their first pixels, 0 outside
    the mask, and the truncated means in the image's layout (0 outside)."""
    image = np.asarray(image)
    roots, mean = srm_partition(image, Q, levels, min_size, channel_axis=channel_axis, mask=mask)
    inside = np.ones(len(roots), bool) if mask is None else np.ravel(mask).astype(bool)
    kept = np.unique(np.asarray(roots)[inside])
    labels = np.where(inside, np.searchsorted(kept, roots) + 1, 0).astype(np.uint32)
    grid = image.shape if channel_axis is None else np.delete(image.shape, channel_axis)
    means = np.array([np.trunc(mean[r]) * m for r, m in zip(roots, inside)]).astype(image.dtype)
    if channel_axis is not None:
        means = np.moveaxis(means.reshape(*grid, -1), -1, channel_axis)
    return labels.reshape(tuple(grid)), means.reshape(image.shape)
