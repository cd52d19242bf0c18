"""Render docs/napari.png: the napari window with the velk-srm widget docked
and the regions of the camera photograph over it as the widget draws them
(filled labels), taken with napari's own screenshot.

    xvfb-run -a -s "-screen 0 1600x1000x24" .venv/bin/python docs/render_napari.py

(without xvfb-run on a desktop). Needs the napari extra and a Qt binding:
pip install ".[napari]" PyQt6.
"""

import sys
from pathlib import Path

import napari
from qtpy.QtWidgets import QApplication

TARGET = Path(__file__).with_name("napari.png")
Q = 32.0


def main() -> int:
    viewer = napari.Viewer(title="napari: velk-srm")
    viewer.window.resize(1400, 860)
    viewer.open_sample("velk-srm", "camera")
    _, widget = viewer.window.add_plugin_dock_widget("velk-srm", "Segment regions")
    widget.Q.value = Q

    finished = []
    widget.done.connect(finished.append)
    widget()
    while not finished:
        QApplication.processEvents()
        if widget.worker is None and not finished:
            print("render_napari: the run ended without a result", file=sys.stderr)
            return 1
    labels = finished[0]
    viewer.layers.selection.active = labels
    # the status bar shows what hovering a region shows
    viewer.cursor.position = (256.0, 160.0)
    viewer.status = labels.get_status(viewer.cursor.position, world=True)
    for _ in range(20):
        QApplication.processEvents()
    viewer.screenshot(str(TARGET), canvas_only=False, flash=False)
    print(f"render_napari: {TARGET} ({len(labels.features)} regions at Q = {Q:g})")
    viewer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
