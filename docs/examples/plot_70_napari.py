"""
The napari widget
=================

With the ``napari`` extra and a Qt binding, napari lists **Plugins › Segment
regions (velk-srm)**: a docked widget that segments an Image layer in a
thread worker and adds the Labels layer ``<image> regions``, whose features
are the region table of `regions()`, so that hovering a region shows its
label, area and mean. Here the widget is docked beside scikit-image's
``coins`` photograph, run from a script with the regions drawn as outlines,
and the window's screenshot shown.

Qt needs a display: on a machine without a screen, run this under Xvfb
(``xvfb-run -a python plot_70_napari.py``). Where there is none, the example
says so and leaves the screenshot out.
"""

# %%
# Is there a display?
# -------------------
import os
import sys

import matplotlib.pyplot as plt

has_display = (not sys.platform.startswith("linux") or bool(os.environ.get("DISPLAY"))
               or bool(os.environ.get("WAYLAND_DISPLAY")) or os.environ.get("QT_QPA_PLATFORM") == "offscreen")
if not has_display:
    print("No display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM=offscreen): the napari screenshot is left out.")

# %%
# Dock the widget and run it
# --------------------------
# The widget's button starts the run in a thread worker and returns at once;
# its ``done`` signal carries the Labels layer when the result is in the
# viewer. A script waits for it while Qt's event loop runs.
if has_display:
    import napari
    from skimage import data

    viewer = napari.Viewer(title="napari: velk-srm")
    viewer.window.resize(1400, 860)
    viewer.add_image(data.coins(), name="coins")
    dock, widget = viewer.window.add_plugin_dock_widget("velk-srm", "Segment regions")
    widget.Q.value = 32.0
    widget.min_size.value = 20  # the specks of the background merge into it
    widget.outline.value = 2  # outlines, 2 pixels thick, over the photograph

    finished = []
    widget.done.connect(finished.append)
    widget()  # as the Segment button does
    app = napari.qt.get_qapp()
    while not finished:
        app.processEvents()
    labels = finished[0]
    print(f"{labels.name!r}: {labels.data.shape} {labels.data.dtype}, {len(labels.features)} regions")
    print(labels.features[["label", "area", "intensity_mean"]].head().round(1).to_string(index=False))

# %%
# The window
# ----------
# napari's own screenshot of the whole window; the status bar shows what
# hovering over a coin shows.
if has_display:
    viewer.reset_view()  # the whole image, in the window's final size
    viewer.layers.selection.active = labels
    viewer.cursor.position = (124.0, 103.0)
    viewer.status = labels.get_status(viewer.cursor.position, world=True)
    viewer.help = ""  # the key bindings' hint would share the status bar
    for _ in range(10):
        app.processEvents()
    screenshot = viewer.screenshot(canvas_only=False, flash=False)
    viewer.close()

    fig = plt.figure(figsize=(screenshot.shape[1] / 100, screenshot.shape[0] / 100), dpi=100)
    fig.figimage(screenshot)
    plt.show()
