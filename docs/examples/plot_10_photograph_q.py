"""
A photograph at several Q
=========================

``Q`` sets how readily neighbouring regions merge: the larger ``Q``, the
stricter the merge test, and the more and smaller the regions that remain.
Here scikit-image's ``camera`` photograph (512 × 512, uint8) is segmented at
five values of ``Q``, a power of four apart.
"""

# %%
# Segment at each Q
# -----------------
# `regions()` returns the labels, the image of region means and a table of
# region measurements from one run.
import matplotlib.pyplot as plt
from skimage import data

from velk_srm_tools import regions
from velk_srm_tools.figure import overlay

camera = data.camera()
results = {q: regions(camera, Q=q) for q in (2, 8, 32, 128, 512)}
for q, found in results.items():
    print(f"Q = {q:3d}: {found.count:5d} regions")

# %%
# Boundaries and means
# --------------------
# Top row: the boundaries between regions in red over the photograph (both
# pixels of each differing pair are marked). Bottom row: every pixel holds the
# mean of its region; at Q = 2 the man, the sky and the lawn are left.
fig, axes = plt.subplots(2, 5, figsize=(15, 6.4), layout="constrained")
for (q, found), top, bottom in zip(results.items(), *axes):
    top.imshow(overlay(camera, found.labels, (0, 255)))
    top.set_title(f"Q = {q}: {found.count} regions")
    bottom.imshow(found.means, cmap="gray", vmin=0, vmax=255)
for ax in axes.flat:
    ax.set_axis_off()
plt.show()

# %%
# How the count grows with Q
# --------------------------
# Each doubling of ``Q`` gives a few times more regions on this picture; 32,
# the default, is a reasonable start, and powers of two on each side are the
# usual steps.
fig, ax = plt.subplots(figsize=(5, 3.5), layout="constrained")
ax.loglog(list(results), [found.count for found in results.values()], "o-")
ax.set_xlabel("Q")
ax.set_ylabel("regions")
ax.set_xticks(list(results), [str(q) for q in results])
ax.grid(True, which="both", alpha=0.3)
plt.show()
