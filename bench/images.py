"""Seeded benchmark images.

- photo: scikit-image's bundled camera photograph, upscaled 2x, mirror-tiled
  to the size and given Gaussian noise, so the detail per pixel stays the
  same at every size; scaled to the full range of the pixel type.
- colour: scikit-image's astronaut photograph (RGB), upscaled, with noise;
  colour-grey is its luminance.
- blobs: a smooth gradient with soft blobs and noise, 2-D or 3-D.
- chain: the crafted 2 x N image on which root lookups without path
  shortening are quadratic (32-bit; 16-bit within runs of 30000 columns).
  The top row's neighbour differences shrink from
  left to right, so its pixels merge right to left, each step under a smaller
  new root, which leaves one link chain as long as the row (or run); every pair that
  touches the bottom row has a larger difference and is visited afterwards,
  and each of its lookups starts somewhere along that chain.
"""

import numpy as np

SCALE = {np.dtype(np.uint8): 1, np.dtype(np.uint16): 257, np.dtype(np.uint32): 16843009}


def _to_dtype(values, dtype):
    """values: float array on the 8-bit scale [0, 255]."""
    dtype = np.dtype(dtype)
    top = np.iinfo(dtype).max
    return np.clip(np.rint(np.asarray(values, np.float64) * SCALE[dtype]), 0, top).astype(dtype)


def photo(size, dtype=np.uint8, seed=0, noise=3.0):
    from skimage import data
    from skimage.transform import resize

    base = data.camera().astype(np.float64)
    up = resize(base, (base.shape[0] * 2, base.shape[1] * 2), order=1, preserve_range=True, anti_aliasing=False)
    tile = np.block([[up, up[:, ::-1]], [up[::-1, :], up[::-1, ::-1]]])
    reps = -(-size // tile.shape[0])
    img = np.tile(tile, (reps, reps))[:size, :size]
    rng = np.random.default_rng(seed)
    return _to_dtype(img + rng.normal(0.0, noise, img.shape), dtype)


def colour_photo(size, seed=0, noise=3.0, grey=False):
    """scikit-image's astronaut photograph (RGB) upscaled to size x size, with
    noise in every channel; `grey` gives its luminance, for the time per
    channel against a greyscale run of the same picture."""
    from skimage import data
    from skimage.transform import resize

    base = data.astronaut().astype(np.float64)
    img = resize(base, (size, size, 3), order=1, preserve_range=True, anti_aliasing=False)
    rng = np.random.default_rng(seed)
    img = img + rng.normal(0.0, noise, img.shape)
    if grey:
        img = img @ np.array([0.299, 0.587, 0.114])
    return _to_dtype(img, np.uint8)


def blobs(shape, dtype=np.uint8, seed=0, noise=4.0, count=None):
    rng = np.random.default_rng(seed)
    shape = tuple(shape)
    axes = np.meshgrid(*[np.linspace(0.0, 1.0, n, dtype=np.float32) for n in shape], indexing="ij", sparse=True)
    img = np.zeros(shape, np.float32)
    weights = rng.uniform(40, 120, len(shape))
    for w, a in zip(weights, axes):
        img = img + np.float32(w) * a
    count = count if count is not None else 12 * len(shape)
    for _ in range(count):
        centre = rng.uniform(0.0, 1.0, len(shape))
        radius = rng.uniform(0.03, 0.15)
        height = rng.uniform(-80, 80)
        dist2 = sum((a - np.float32(c)) ** 2 for a, c in zip(axes, centre))
        img = img + np.float32(height) * np.exp(-dist2 / np.float32(2 * radius * radius))
    img = img + rng.normal(0.0, noise, shape).astype(np.float32)
    return _to_dtype(img, dtype)


# Differences available to one chain of the top row, and the Q that makes
# every top-row merge pass the test.
_CHAIN = {np.dtype(np.uint32): (None, 32.0), np.dtype(np.uint16): (30000, 1e-6), np.dtype(np.uint8): (120, 1e-6)}


def chain_q(dtype):
    return _CHAIN[np.dtype(dtype)][1]


def chain(width, dtype=np.uint32):
    """2 x width image.  Top row: a zigzag whose neighbour differences fall
    by one per column, so the rightmost pair is visited first.  Pixel types
    with fewer levels than columns repeat the pattern in runs of 30000
    (16-bit) or 120 (8-bit) columns, so one chain per run forms, as long as
    the run; the runs then join left to right (equal differences go in
    pair order), which adds no depth.  Bottom row: one constant level,
    farther from every top value than any top-row difference."""
    dtype = np.dtype(dtype)
    run = _CHAIN[dtype][0] or width
    x = np.arange(width, dtype=np.int64)
    k = x % run
    d0 = run  # difference of the first pair of a run; the last one is >= 1
    # zigzag with differences d0, d0 - 1, ...: even k at k/2, odd k at d0 - (k - 1)/2
    top = np.where(k % 2 == 0, k // 2, d0 - (k - 1) // 2)
    # Pairs that join runs: the boundary difference is the last value of the
    # run (about run/2) to 0; it lies among the run's own differences.
    bottom_level = np.iinfo(dtype).max if dtype != np.uint32 else 2**31
    img = np.empty((2, width), np.int64)
    img[0] = top
    img[1] = bottom_level
    return img.astype(dtype)
