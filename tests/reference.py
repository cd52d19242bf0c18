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
    with np.errstate(divide="ignore", invalid="ignore"):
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


def srm_reference(image, Q, ties_descending=False):
    """Segmented image; ties_descending visits equal differences in the wrong
    order, to show that a result depends on the order."""
    image = np.asarray(image)
    levels = LEVELS[image.dtype]
    values = [int(v) for v in image.ravel()]
    n_pixels = len(values)
    scale = np.longdouble(merge_scale(levels, Q))
    delta = np.longdouble(log_delta(n_pixels))

    def deviation(n):
        size = np.float32(n)
        log_size = np.float32(_libm.logf(np.float32(size + np.float32(1))))
        capped = np.float32(min(n, levels))
        product = float(capped) * float(log_size)  # exact in double
        return (np.longdouble(product) + delta) / np.longdouble(float(n))

    def accepts(a, b):
        d = np.longdouble(mean[a] - mean[b])
        bound = (TENTH * scale) * (deviation(size[a]) + deviation(size[b]))
        return bool(d * d < bound)

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x

    parent = list(range(n_pixels))
    mean = [float(v) for v in values]
    size = [1] * n_pixels
    tie = -1 if ties_descending else 1
    order = sorted(neighbour_pairs(image.shape), key=lambda t: (abs(values[t[1]] - values[t[2]]), tie * t[0]))
    for _, p, q in order:
        a, b = root(p), root(q)
        if a != b and accepts(a, b):
            keep, gone = min(a, b), max(a, b)
            mean[keep] = (mean[a] * float(size[a]) + mean[b] * float(size[b])) / float(size[a] + size[b])
            size[keep] = size[a] + size[b]
            parent[gone] = keep
    result = np.array([math.trunc(mean[root(i)]) for i in range(n_pixels)], dtype=np.uint64)
    return result.astype(image.dtype).reshape(image.shape)
