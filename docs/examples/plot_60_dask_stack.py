"""
A stack of frames with Dask
===========================

`label_stack()` and `regions_stack()` take a stack of images as a NumPy or
Dask array, its last two axes one image (or three, a volume, with
``ndim=3``) and any leading axes (time, position), and segment every image
on its own, exactly as `regions()` would, on whatever Dask scheduler computes
the result. Here a synthetic time-lapse of 16 frames of 12-bit values, cells
drifting across the field, is labelled on Dask's threaded scheduler: the run
releases the interpreter lock, so threads segment frames side by side.
"""

# %%
# A time-lapse as a Dask array
# ----------------------------
# Stored, say, in chunks that cut each frame in four.
import dask
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from skimage.color import label2rgb

from velk_srm_tools import label_stack, regions, regions_stack

rng = np.random.default_rng(1)
frames, size = 16, 192
rows, columns = np.mgrid[:size, :size]
start = rng.uniform(30, size - 30, (7, 2))
velocity = rng.uniform(-3, 3, (7, 2))
brightness = rng.uniform(1500, 3500, 7)
movie = np.empty((frames, size, size), dtype=np.uint16)
for t in range(frames):
    light = np.full((size, size), 200.0)
    for (r, c), value in zip(start + t * velocity, brightness):
        light[(rows - r) ** 2 + (columns - c) ** 2 < 14**2] = value
    movie[t] = np.clip(rng.normal(light, 120), 0, 4095)
stack = da.from_array(movie, chunks=(4, size // 2, size // 2))
print(f"{stack.shape} {stack.dtype}, chunks {stack.chunksize}")

# %%
# Labels, lazily
# --------------
# Nothing runs until the result is computed. Chunks that cut an image are
# merged first, so that every frame is segmented whole; the time axis keeps its
# chunks, each chunk of four frames one task.
labels = label_stack(stack, Q=32, bits=12, min_size=20)
print(f"labels: {labels.shape} {labels.dtype}, chunks {labels.chunksize}, {labels.npartitions} tasks")
with dask.config.set(scheduler="threads", num_workers=2):
    computed = labels.compute()
print("regions per frame:", computed.max(axis=(1, 2)).tolist())

# %%
# Each frame equals what `regions()` gives for it alone:
print("frame 5 as regions() labels it:",
      bool((computed[5] == regions(movie[5], Q=32, bits=12, min_size=20).labels).all()))

# Labels count in the raster order of each region's first pixel: 1 is the
# background, which holds the top left corner; it is left uncoloured.
fig, axes = plt.subplots(1, 4, figsize=(14, 3.9), layout="constrained")
for ax, t in zip(axes, (0, 5, 10, 15)):
    ax.imshow(label2rgb(computed[t], image=movie[t] / 4095, bg_label=1, alpha=0.45))
    ax.set_title(f"frame {t}: {computed[t].max()} regions")
    ax.set_axis_off()
plt.show()

# %%
# Labels, means and one table
# ---------------------------
# `regions_stack()` gives the labels, the means and one table of every frame's
# regions, a pandas DataFrame with the frame's index in ``image``; computed
# together, each frame is segmented once. Here the table follows the cells:
# each frame's brightest region, then its centroid from frame to frame.
found = regions_stack(stack, Q=32, bits=12, min_size=20)
with dask.config.set(scheduler="threads", num_workers=2):
    table, = dask.compute(found.table)
print(table[["image", "label", "area", "centroid-0", "centroid-1", "intensity_mean"]].head(8).round(1)
      .to_string(index=False))

cells = table[table["area"] < 2000]  # the background is one region of each frame
brightest = cells.loc[cells.groupby("image")["intensity_mean"].idxmax()]
made = start[brightness.argmax()] + np.arange(frames)[:, np.newaxis] * velocity[brightness.argmax()]
steps = np.hypot(*np.diff(brightest[["centroid-0", "centroid-1"]].to_numpy(), axis=0).T)
print(f"the brightest cell moves {np.median(steps):.2f} pixels a frame; "
      f"it was made to move {np.hypot(*velocity[brightness.argmax()]):.2f}")

fig, axes = plt.subplots(1, 2, figsize=(10, 3.8), layout="constrained")
axes[0].imshow(movie.max(axis=0), cmap="gray")
axes[0].plot(brightest["centroid-1"], brightest["centroid-0"], "o-", color="tab:orange", ms=3)
axes[0].set_title("all frames' maximum; the brightest cell's track")
axes[0].set_axis_off()
axes[1].plot(brightest["image"], brightest["centroid-0"], "o", label="row, from the table")
axes[1].plot(brightest["image"], brightest["centroid-1"], "o", label="column, from the table")
axes[1].plot(made, "k--", lw=1)[0].set_label("as made")
axes[1].set_xlabel("frame")
axes[1].set_ylabel("centroid (pixels)")
axes[1].legend()
plt.show()
