"""
Colour, inside a mask
=====================

``channel_axis=-1`` segments the three channels of a colour photograph
together: two regions merge only when the merge test accepts the difference of
their means in every channel. ``mask=`` keeps pixels out: they get label 0 and
mean 0, and no region reaches across them. Here scikit-image's ``coffee``
photograph (400 × 600 RGB) is segmented inside an ellipse around the cup and
its saucer, leaving the wooden table out.
"""

# %%
# The mask
# --------
# A boolean array of the grid's shape, (rows, columns): the image's without its
# channel axis.
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from skimage import data

from velk_srm_tools import regions
from velk_srm_tools.figure import overlay

coffee = data.coffee()
rows, columns = np.ogrid[: coffee.shape[0], : coffee.shape[1]]
saucer = ((rows - 215) / 195) ** 2 + ((columns - 268) / 232) ** 2 <= 1
print(f"{coffee.shape} {coffee.dtype}; {saucer.sum()} of {saucer.size} pixels inside the mask")

# %%
# Segment in colour
# -----------------
# ``min_size`` merges the specks that the spoon's and the glaze's highlights
# leave into a neighbour.
found = regions(coffee, Q=32, channel_axis=-1, mask=saucer, min_size=20)
print(f"{found.count} regions; labels {found.labels.shape}, means {found.means.shape}")
print("outside the mask, every label and mean is 0:",
      bool((found.labels[~saucer] == 0).all() and (found.means[~saucer] == 0).all()))

fig, axes = plt.subplots(1, 3, figsize=(15, 3.8), layout="constrained")
axes[0].imshow(coffee)
axes[0].contour(saucer, levels=[0.5], colors="yellow")
axes[0].set_title("coffee, and the mask's edge")
axes[1].imshow(overlay(coffee, found.labels, (0, 255)))
axes[1].set_title(f"{found.count} regions (boundaries in cyan)")
axes[2].imshow(found.means)
axes[2].set_title("region means; 0 outside the mask")
for ax in axes:
    ax.set_axis_off()
plt.show()

# %%
# The region table
# ----------------
# One row per region, with a mean, minimum and maximum per channel
# (``-0`` red, ``-1`` green, ``-2`` blue), as scikit-image's
# ``regionprops_table`` names its columns. The largest regions: the saucer's
# glaze on either side of the cup, the shadows on it, the crema and the white
# inside of the cup.
table = pd.DataFrame(found.table)
names = ["label", "area", "centroid-0", "centroid-1",
           "intensity_mean-0", "intensity_mean-1", "intensity_mean-2"]
print(table.nlargest(6, "area")[names].round(1).to_string(index=False))

# %%
# Each of these regions drawn in its mean colour, the rest of the picture
# greyed out:
largest = table.nlargest(6, "area")["label"].to_numpy()
shown = np.where(np.isin(found.labels, largest)[..., np.newaxis], found.means, coffee // 3)
fig, ax = plt.subplots(figsize=(6, 4), layout="constrained")
ax.imshow(shown)
ax.set_axis_off()
plt.show()
