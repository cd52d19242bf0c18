"""
12-bit microscopy: bits="auto" against the type's levels
========================================================

Scientific cameras digitise 12 or 13 bits and store them in uint16. The merge
test measures differences against a number of levels: by default
(``bits="auto"``) the span of the image's own values, from its smallest to its
largest; with ``bits=None`` the pixel type's full range, 65536 levels for
uint16, sixteen times more than a 12-bit camera gives. Against those levels
every difference looks small, and regions merge far more readily.

The frame here is synthetic: nuclei of different brightness on an unevenly lit
background, with shot noise and the camera's offset, in 12 bits.
"""

# %%
# A synthetic 12-bit frame
# ------------------------
import warnings

import matplotlib.pyplot as plt
import numpy as np
from skimage import draw, filters

from velk_srm_tools import CollapseWarning, regions
from velk_srm_tools.figure import overlay

rng = np.random.default_rng(7)
shape = (384, 512)
nuclei = np.zeros(shape)
for _ in range(28):
    centre = rng.uniform(20, shape[0] - 20), rng.uniform(20, shape[1] - 20)
    rr, cc = draw.ellipse(*centre, rng.uniform(8, 22), rng.uniform(8, 22), shape=shape,
                          rotation=rng.uniform(0, np.pi))
    nuclei[rr, cc] = rng.uniform(400, 3000)
nuclei = filters.gaussian(nuclei, sigma=2)  # the optics' blur
rows, columns = np.mgrid[: shape[0], : shape[1]]
illumination = 150 + 120 * np.exp(-((rows - 150) ** 2 + (columns - 300) ** 2) / (2 * 200**2))
photons = rng.poisson(nuclei + illumination)
frame = np.clip(np.rint(photons + rng.normal(100, 3, shape)), 0, 4095).astype(np.uint16)
print(f"{frame.shape} {frame.dtype}, values {frame.min()}..{frame.max()}: "
      f"{int(frame.max()).bit_length()} of its type's 16 bits")

fig, axes = plt.subplots(1, 2, figsize=(11, 3.6), layout="constrained")
axes[0].imshow(frame, cmap="gray")
axes[0].set_title("the frame (display window: its min..max)")
axes[0].set_axis_off()
axes[1].hist(frame.ravel(), bins=256, range=(0, 65535), log=True)
axes[1].set_xlim(0, 65535)
axes[1].set_xlabel("value (the whole uint16 range)")
axes[1].set_ylabel("pixels")
axes[1].set_title("its values fill a sixteenth of the type")
plt.show()

# %%
# Three ways to count the levels
# ------------------------------
# ``bits="auto"`` (the default) takes the frame's own span; ``bits=12``, the
# camera's depth, the same for every frame of the instrument, whatever its
# span (here both give the same regions, as this frame's span needs 12 bits);
# ``bits=None`` the type's 65536 levels. There, the whole frame merges into one
# region, and `regions()` says so with a `CollapseWarning` that names the way
# out.
found = {"auto": regions(frame, Q=32), "12": regions(frame, Q=32, bits=12)}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", CollapseWarning)
    found["None"] = regions(frame, Q=32, bits=None)
for bits, result in found.items():
    print(f"bits={bits}: {result.count} regions")
for warning in caught:
    print(f"{warning.category.__name__}: {warning.message}")

# %%
# Against the type's levels, ``Q`` must grow about 16² = 256 times to find a
# similar partition: the difference the merge test tolerates grows in
# proportion to the number of levels, and shrinks as the square root of ``Q``.
found["None, Q = 32 × 256"] = regions(frame, Q=32 * 256, bits=None)
print(f"bits=None, Q = {32 * 256}: {found['None, Q = 32 × 256'].count} regions")

low, high = int(frame.min()), int(frame.max())
fig, axes = plt.subplots(1, 3, figsize=(15, 4.3), layout="constrained")
for ax, bits in zip(axes, ["auto", "None", "None, Q = 32 × 256"]):
    result = found[bits]
    ax.imshow(overlay(frame, result.labels, (low, high)))
    ax.set_title(f"bits={bits}: {result.count} region{'s' if result.count > 1 else ''}")
    ax.set_axis_off()
plt.show()
