"""
Measuring a second stain per region
===================================

Segment on the channel that outlines the objects, measure the others in each
region. ``regions(..., measure={"gfp": gfp})`` adds the columns
``gfp_mean``, ``gfp_min``, ``gfp_max`` and ``gfp_std`` to the region table,
as ``skimage.measure.regionprops_table(labels, intensity_image=gfp)`` would
give them, in one run; ``spacing`` puts the areas and centroids in microns.
The two stains here are synthetic: nuclei in DAPI, and a GFP reporter
expressed at three levels.
"""

# %%
# Two stains
# ----------
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from velk_srm_tools import regions
from velk_srm_tools.figure import overlay

rng = np.random.default_rng(0)
height, width, pixel = 96, 128, 0.65
rows, cols = np.indices((height, width))
centres = [(y, x) for y in (16, 48, 80) for x in (16, 48, 80, 112)] + rng.integers(-4, 5, (12, 2))
dapi = np.full((height, width), 400, np.uint16)
gfp = np.full((height, width), 150, np.uint16)
for k, (y, x) in enumerate(centres):
    inside = (rows - y) ** 2 + (cols - x) ** 2 < (6 + k % 4) ** 2
    dapi[inside] = 2600
    gfp[inside] = 150 + 300 * (k % 3)
dapi += rng.integers(0, 120, dapi.shape, dtype=np.uint16)
gfp += rng.integers(0, 60, gfp.shape, dtype=np.uint16)

# %%
# Segment on DAPI, measure GFP
# ----------------------------
found = regions(dapi, spacing=(pixel, pixel), measure={"gfp": gfp})
table = pd.DataFrame(found.table)
nuclei = table[table["num_pixels"] < 1000]  # the background is the one large region
print(f"{found.count} regions, {len(nuclei)} nuclei")
print(nuclei[["label", "area", "centroid-0", "centroid-1", "gfp_mean", "gfp_std"]].round(2).to_string(index=False))

# %%
# Which nuclei express it
# -----------------------
# The table sorts the nuclei by their mean GFP; the adjacency says which
# regions touch (here every nucleus touches the background, label 1).
touching = pd.DataFrame(found.adjacency())
print(f"{len(touching)} pairs of regions touch; the background touches {int((touching['label_a'] == 1).sum())}")
expression = np.zeros(found.count + 1)
expression[table["label"]] = table["gfp_mean"]
shown = np.where(found.labels > 1, expression[found.labels], np.nan)

fig, axes = plt.subplots(1, 3, figsize=(13, 3.8), layout="constrained")
axes[0].imshow(overlay(dapi, found.labels, (0, 3000)))
axes[0].set_title("DAPI and the regions")
axes[1].imshow(gfp, cmap="gray")
axes[1].set_title("GFP")
image = axes[2].imshow(shown, cmap="viridis")
axes[2].set_title("nuclei by mean GFP")
fig.colorbar(image, ax=axes[2], shrink=0.8)
for ax in axes:
    ax.set_axis_off()
plt.show()
