"""A short, deliberately plain Statistical Region Merging in pure Python.

Written independently of the C++ core to check it bit for bit: every pair is
listed explicitly and sorted, roots are found by walking links, and the merge
test is evaluated step by step in the stated precisions (single precision via
the C library's logf, extended precision via numpy.longdouble).
"""

import ctypes
import ctypes.util
import math

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]

LEVELS = {np.dtype(np.uint8): 256, np.dtype(np.uint16): 65536, np.dtype(np.uint32): 2**32}
TENTH = np.longdouble(np.float32(0.1))


def merge_scale(levels, Q):
    # Q + Q and the quotient overflow for extreme Q, by design: inf and 0 are
    # the scales that decide those cases
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        return np.float64(levels) * np.float64(levels) / (np.float64(Q) + np.float64(Q))


def log_delta(n_pixels):
    return np.float32(2.0 * math.log(6 * n_pixels)) if n_pixels > 0 else np.float32(-np.inf)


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
    scale = np.longdouble(merge_scale(levels, Q))
    delta = np.longdouble(log_delta(sum(inside)))

    def deviation(n):
        size = np.float32(n)
        log_size = np.float32(_libm.logf(np.float32(size + np.float32(1))))
        capped = np.float32(min(n, levels))
        product = float(capped) * float(log_size)  # exact in double
        return (np.longdouble(product) + delta) / np.longdouble(float(n))

    def accepts(a, b):
        bound = (TENTH * scale) * (deviation(size[a]) + deviation(size[b]))
        return all(np.longdouble(x - y) * np.longdouble(x - y) < bound for x, y in zip(mean[a], mean[b]))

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
    for test in [accepts] + ([too_small] if min_size > 1 else []):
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
