"""Results of the classes on inputs too large for the plain reference, pinned
by digest: a result never changes from one version to the next.

The digests were recorded from a build that the reference suite had checked;
a changed digest means changed results, not a test to update.
"""

import hashlib

import numpy as np
import pytest

from grids import chain_image, run_class

TOP = {np.uint8: 255, np.uint16: 65535, np.uint32: 4294967295}


def textured(shape, dtype, seed):
    """Smooth blocks at a few scales plus noise: many regions of every size."""
    rng = np.random.default_rng(seed)
    top = TOP[dtype]
    image = np.zeros(shape)
    for cell, weight in ((16, 0.5), (4, 0.3)):
        coarse = rng.random(tuple(n // cell + 1 for n in shape))
        image += weight * coarse[tuple(np.indices(shape) // cell)]
    image += rng.normal(0, 0.05, size=shape)
    return np.clip(image * top, 0, top).astype(dtype)


def chain(dtype):
    """Chain images 4096 wide; 8-bit values only make short chains, repeated."""
    if dtype == np.uint8:
        return np.tile(chain_image(120, dtype), (1, 34))
    return chain_image(4096, dtype)


def cases():
    for dtype in (np.uint8, np.uint16, np.uint32):
        name = np.dtype(dtype).name
        for Q in (2.0, 32.0, 512.0):
            yield f"{name}-1024x1024-Q{Q:g}", lambda d=dtype: textured((1024, 1024), d, 1), Q
            yield f"{name}-64x64x64-Q{Q:g}", lambda d=dtype: textured((64, 64, 64), d, 2), Q
        for Q in (0.0, 1e-6, 32.0):
            yield f"{name}-chain2d-Q{Q:g}", lambda d=dtype: chain(d), Q
            yield f"{name}-chain3d-Q{Q:g}", lambda d=dtype: chain(d).reshape(2, 1, -1), Q


def digest(result):
    h = hashlib.sha256()
    h.update(f"{result.dtype.str}{result.shape}".encode())
    h.update(np.ascontiguousarray(result).tobytes())
    return h.hexdigest()[:32]


def run(make, Q):
    return run_class(make(), Q)


DIGESTS = {
    "uint8-1024x1024-Q2": "43ad57399a0f5ed4f23ca08f89640135",
    "uint8-64x64x64-Q2": "f041f25ef10a1dfb7a481a1a531f325e",
    "uint8-1024x1024-Q32": "77b6cb12eeb4d7725d1ed64c9cb8765a",
    "uint8-64x64x64-Q32": "1fc2f8253f9a2474957744a27a7c5bae",
    "uint8-1024x1024-Q512": "c5501ad0852d8b5fac033a534cb68b44",
    "uint8-64x64x64-Q512": "be4eefa7290a542d5be5179db7225699",
    "uint8-chain2d-Q0": "e00bde08532479781067bedc2accbcab",
    "uint8-chain3d-Q0": "38b02ac230e93fecd639f05099b81768",
    "uint8-chain2d-Q1e-06": "e00bde08532479781067bedc2accbcab",
    "uint8-chain3d-Q1e-06": "38b02ac230e93fecd639f05099b81768",
    "uint8-chain2d-Q32": "cc88584469998aab0ec33cb2389d359c",
    "uint8-chain3d-Q32": "485277d7ba1ede6a494e0fd66f0fc74b",
    "uint16-1024x1024-Q2": "2519a8854d958397d734bc777e0d1069",
    "uint16-64x64x64-Q2": "0ea2b7f008db56ba34e6214e57167718",
    "uint16-1024x1024-Q32": "df60befcb8a136119c53ceeaf25fc39e",
    "uint16-64x64x64-Q32": "e3b804f3d68041a745146c993eeb9175",
    "uint16-1024x1024-Q512": "68b7ea79f19a59cc910b863de6cf69b1",
    "uint16-64x64x64-Q512": "c5e45ac2fe511430fe21ca4704f0030d",
    "uint16-chain2d-Q0": "ac3a205d7dc1f006966ea46d5ee3fdd6",
    "uint16-chain3d-Q0": "b25dd36b598b4b39a44fdf47b909a05d",
    "uint16-chain2d-Q1e-06": "ac3a205d7dc1f006966ea46d5ee3fdd6",
    "uint16-chain3d-Q1e-06": "b25dd36b598b4b39a44fdf47b909a05d",
    "uint16-chain2d-Q32": "46c879292b08eac8b140b0253fea4839",
    "uint16-chain3d-Q32": "4e1e002eea591b9300c34d9face4fc8b",
    "uint32-1024x1024-Q2": "c26ed04917aabfdad84f241d9053ad1e",
    "uint32-64x64x64-Q2": "b7754d6c04132cb473592aa09cc72e3d",
    "uint32-1024x1024-Q32": "2ffeecd2dd69cb78a055c4b8f5dc8ce7",
    "uint32-64x64x64-Q32": "e49523e76c61c47821609a59e2232c38",
    "uint32-1024x1024-Q512": "a9c29259a49e54835a356c418b2067a2",
    "uint32-64x64x64-Q512": "a90b0c034aab1fba4b82a536c3556fbb",
    "uint32-chain2d-Q0": "f77c9c9b1d2939e3348e8c3788a459f6",
    "uint32-chain3d-Q0": "1c47be8a3578b21cdaeb284dd386ff44",
    "uint32-chain2d-Q1e-06": "f77c9c9b1d2939e3348e8c3788a459f6",
    "uint32-chain3d-Q1e-06": "1c47be8a3578b21cdaeb284dd386ff44",
    "uint32-chain2d-Q32": "315639e44888c55b27707448d0f1aa51",
    "uint32-chain3d-Q32": "da9a004add9d65f909fc8cd33f8bc632",
}


@pytest.mark.parametrize("name, make, Q", list(cases()), ids=lambda v: v if isinstance(v, str) else "")
def test_result_digest_is_unchanged(name, make, Q):
    assert digest(run(make, Q)) == DIGESTS[name]
