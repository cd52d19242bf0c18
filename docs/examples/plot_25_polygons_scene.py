"""
A satellite-like scene as polygons
==================================

Object-based image analysis segments a scene, then classifies its regions
in a GIS. ``Regions.polygons()`` turns the regions of a 2-D image into a
GeoPandas ``GeoDataFrame``: one polygon per region along its pixels' edges,
in the scene's coordinates, with the region table as attributes, ready to
write as a GeoPackage for QGIS. The scene here is synthetic: four bands of
12-bit reflectance (blue, green, red, near infrared) over fields of four
kinds of crop and a lake, on a 10 m grid in UTM zone 33 N.
"""

# %%
# The scene
# ---------
import matplotlib.pyplot as plt
import numpy as np

from velk_srm_tools import regions

rng = np.random.default_rng(4)
fields = rng.integers(0, 4, (6, 8))
crops = np.array([[400, 700, 500, 3200], [300, 500, 350, 2600], [900, 1100, 1300, 1800], [250, 400, 300, 3900]])
scene = crops[np.kron(fields, np.ones((16, 16), int))]
scene[30:60, 40:90] = [600, 500, 300, 100]  # the lake
scene = (scene + rng.normal(0, 40, scene.shape)).clip(0, 4095).astype(np.uint16)
west, north, pixel = 500000.0, 4650000.0, 10.0
print(f"scene {scene.shape}, {scene.dtype}, {scene.min()}..{scene.max()}")

# %%
# Segment the bands together, then vectorise
# ------------------------------------------
# The spacing makes the table's areas square metres; the transform maps the
# pixel corners (x = column, y = row) onto the map.
found = regions(scene, channel_axis=-1, spacing=(pixel, pixel))
frame = found.polygons(transform=(pixel, 0.0, west, 0.0, -pixel, north), crs="EPSG:32633")
red, nir = frame["intensity_mean-2"], frame["intensity_mean-3"]
frame["ndvi"] = (nir - red) / (nir + red)
print(f"{len(frame)} polygons in {frame.crs.name}; the polygons' areas equal the table's: "
      f"{np.allclose(frame.geometry.area, frame['area'])}")
print(frame.nlargest(5, "area")[["label", "area", "num_pixels", "ndvi"]].round(2).to_string(index=False))

# %%
# The polygons over the scene, coloured by NDVI
# ---------------------------------------------
# Water has a negative NDVI (it absorbs the near infrared); the crops differ
# by how green they are. ``frame.to_file("scene.gpkg")`` writes them for QGIS.
extent = (west, west + scene.shape[1] * pixel, north - scene.shape[0] * pixel, north)
false_colour = np.clip(scene[..., [3, 2, 1]] / 4095 * 1.3, 0, 1)
fig, axes = plt.subplots(1, 2, figsize=(12, 4.6), layout="constrained")
axes[0].imshow(false_colour, extent=extent)
frame.boundary.plot(ax=axes[0], color="yellow", linewidth=0.8)
axes[0].set_title("false colour (NIR, red, green) and the polygons")
frame.plot(column="ndvi", cmap="RdYlGn", legend=True, ax=axes[1], edgecolor="black", linewidth=0.4)
axes[1].set_title("regions by NDVI")
for ax in axes:
    ax.set_xlabel("easting (m)")
axes[0].set_ylabel("northing (m)")
plt.show()
