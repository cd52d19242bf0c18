"""
CT in Hounsfield units
======================

A CT slice is stored as integers that the file's rescale slope and intercept
turn into Hounsfield units (HU): air -1000, water 0, bone several hundred and
more. Here pydicom's test file ``CT_small.dcm`` (a 128 × 128 slice through a
vertebra) is rescaled to int16 HU, which `regions()` takes as it is: signed
values, measured by default against their own span, with the means and the
table in HU.
"""

# %%
# Read and rescale
# ----------------
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pydicom
from pydicom.data import get_testdata_file
from skimage.color import label2rgb

from velk_srm_tools import regions
from velk_srm_tools.figure import overlay

ct = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
slope, intercept = float(ct.RescaleSlope), float(ct.RescaleIntercept)
hu = np.rint(ct.pixel_array * slope + intercept).astype(np.int16)
print(f"stored {ct.pixel_array.dtype} {ct.pixel_array.min()}..{ct.pixel_array.max()}; "
      f"HU = stored × {slope:g} + {intercept:g}: {hu.min()}..{hu.max()}")

# %%
# Segment
# -------
# A slice of 128 × 128 pixels needs a larger ``Q`` than the default for its
# structure; ``min_size`` merges the specks of noise into their neighbours.
found = regions(hu, Q=256, min_size=10)
print(f"{found.count} regions; means in {found.means.dtype}, "
      f"{found.means.min()}..{found.means.max()} HU")

# %%
# The region table
# ----------------
# One row per region: its area, bounding box, centroid, and its mean, minimum
# and maximum in HU. The largest: the soft tissue around the spine, the lungs
# in the upper corners, the vertebral body.
table = pd.DataFrame(found.table)
names = ["label", "area", "centroid-0", "centroid-1", "intensity_mean", "intensity_min", "intensity_max"]
print(table.nlargest(8, "area")[names].round(1).to_string(index=False))

# %%
# The table selects regions by what they hold: here those whose mean is above
# 200 HU, bone: the dense cortex, and the spongy bone of the vertebral body.
bone = table.loc[table["intensity_mean"] > 200, "label"].to_numpy()
print(f"{len(bone)} regions of bone, {table.loc[table['label'].isin(bone), 'area'].sum()} pixels")

window = (-400, 600)  # a display window wide enough for lung, soft tissue and bone
fig, axes = plt.subplots(1, 3, figsize=(13, 4.8), layout="constrained")
axes[0].imshow(hu, cmap="gray", vmin=window[0], vmax=window[1])
axes[0].set_title(f"HU, window {window[0]}..{window[1]}")
axes[1].imshow(overlay(hu, found.labels, window))
axes[1].set_title(f"{found.count} regions")
shown = np.where(np.isin(found.labels, bone), found.labels, 0)
grey = np.clip((hu - window[0]) / (window[1] - window[0]), 0, 1)
axes[2].imshow(label2rgb(shown, image=grey, bg_label=0, alpha=0.5))
axes[2].set_title("regions of mean above 200 HU")
for ax in axes:
    ax.set_axis_off()
plt.show()
