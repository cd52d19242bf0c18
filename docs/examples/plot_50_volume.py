"""
A volume, plane by plane, with its region table
===============================================

A 3-D array, shaped (planes, rows, columns), is segmented as one volume: each
voxel's neighbours are the six that share a face with it, across planes as
well as within them, so a region is one connected body however many planes it
spans, and its row in the table gives its size, bounding box and centroid in
three dimensions.

The volume is synthetic: 96³ voxels of 12-bit values in uint16, blobs of
different brightness from scikit-image's ``binary_blobs``, dimmer with depth,
in strong noise.
"""

# %%
# A volume of blobs
# -----------------
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from skimage import data, measure

from velk_srm_tools import regions
from velk_srm_tools.figure import overlay

blobs = measure.label(data.binary_blobs(length=96, n_dim=3, volume_fraction=0.15, blob_size_fraction=0.15, rng=3))
rng = np.random.default_rng(3)
brightness = np.concatenate([[300], rng.uniform(1200, 3500, blobs.max())])  # the background, then each blob
depth = np.linspace(1.0, 0.6, blobs.shape[0])[:, np.newaxis, np.newaxis]  # light fades with depth
volume = np.clip(np.rint(rng.normal(brightness[blobs] * depth, 200)), 0, 4095).astype(np.uint16)
print(f"{volume.shape} {volume.dtype}, values {volume.min()}..{volume.max()}, made of {blobs.max()} blobs")

# %%
# Segment the volume
# ------------------
# The noise leaves specks of a few voxels; ``min_size`` merges each region of
# fewer voxels into a neighbour.
specks = regions(volume, Q=32)
found = regions(volume, Q=32, min_size=20)
print(f"{specks.count} regions; with min_size=20: {found.count}")

# %%
# Each blob should be one region: for every blob, the region that holds most of
# its voxels, and whether that region is the blob and nothing more (nine tenths
# of each in the other).
pairs = pd.DataFrame({"blob": blobs.ravel(), "region": found.labels.ravel()})
overlap = pairs[pairs["blob"] > 0].value_counts().rename("voxels").reset_index()
best = overlap.sort_values("voxels").drop_duplicates("blob", keep="last")
blob_size = np.bincount(blobs.ravel())
region_size = np.bincount(found.labels.ravel())
matched = (best["voxels"] >= 0.9 * blob_size[best["blob"]]) & (best["voxels"] >= 0.9 * region_size[best["region"]])
print(f"{matched.sum()} of {blobs.max()} blobs found as one region each")

# %%
# Planes and a side view
# ----------------------
# Three planes of the volume, and a side view (a plane across all of them, at
# row 48) with the boundaries of the regions where they cross it. A region that
# looks split within a plane may be one body joined in another.
low, high = int(volume.min()), int(volume.max())
views = [(f"plane z = {z}", volume[z], found.labels[z]) for z in (16, 48, 80)]
views.append(("side view, row y = 48", volume[:, 48, :], found.labels[:, 48, :]))
fig, axes = plt.subplots(1, 4, figsize=(16, 4.5), layout="constrained")
for ax, (title, plane, labels) in zip(axes, views):
    ax.imshow(overlay(plane, labels, (low, high)))
    ax.set_title(title)
    ax.set_axis_off()
plt.show()

# %%
# The region table
# ----------------
# One row per region. In 3-D the boxes and centroids have three coordinates:
# ``-0`` the plane, ``-1`` the row, ``-2`` the column. The largest region is the
# background.
table = pd.DataFrame(found.table)
names = ["label", "area", "bbox-0", "bbox-3", "centroid-0", "centroid-1", "centroid-2", "intensity_mean"]
print(table.nlargest(8, "area")[names].round(1).to_string(index=False))

# %%
# The table against the volume: the blobs were made between 1200 and 3500,
# then dimmed with depth; their means, plotted at the depth of their
# centroids, fall with depth between those bounds.
inside = table[table["label"] != table.nlargest(1, "area")["label"].item()]
fig, ax = plt.subplots(figsize=(5.5, 3.5), layout="constrained")
ax.scatter(inside["centroid-0"], inside["intensity_mean"], s=np.sqrt(inside["area"]), alpha=0.6)
planes = np.arange(volume.shape[0])
for made in (1200, 3500):
    ax.plot(planes, made * depth.ravel(), "k--", lw=1)
ax.set_xlabel("centroid's plane (depth)")
ax.set_ylabel("region's mean value")
plt.show()
