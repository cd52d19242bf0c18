"""The napari plugin in a real (headless) viewer: found through npe2, results
equal to regions(), re-runs that replace and cancel, a run's input removed
and the process exiting while it runs, outlines, layers that need
converting, and an event loop that keeps running while a volume is segmented.

Needs an X server: ./run.sh test runs the suite under Xvfb."""

import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from napari.layers import Image, Labels
from napari.utils.notifications import NotificationSeverity, notification_manager
from qtpy.QtCore import Qt, QTimer
from skimage import data

from velk_srm_tools import _napari as plugin
from velk_srm_tools import CollapseWarning, regions

PLUGIN, WIDGET = "velk-srm", "Segment regions"
WAIT_MS = 120_000


@pytest.fixture
def viewer(make_napari_viewer):
    return make_napari_viewer()


@pytest.fixture
def widget(viewer):
    _, found = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    return found


@pytest.fixture
def outcomes(monkeypatch):
    """How each run of the widget ended: "finished" or "cancelled"."""
    seen = []
    compute = plugin.segment_layer_data

    def watched(*args, **kwargs):
        try:
            result = compute(*args, **kwargs)
        except plugin.RunCancelled:
            seen.append("cancelled")
            raise
        seen.append("finished")
        return result

    monkeypatch.setattr(plugin, "segment_layer_data", watched)
    return seen


@pytest.fixture
def held(monkeypatch, outcomes):
    """Runs wait in their thread until the test sets this event, so that
    what the test does happens while they are in flight."""
    event = threading.Event()
    compute = plugin.segment_layer_data

    def waiting(*args, **kwargs):
        event.wait(WAIT_MS / 1000)
        return compute(*args, **kwargs)

    monkeypatch.setattr(plugin, "segment_layer_data", waiting)
    return event


@pytest.fixture
def notes():
    """Notifications dispatched during the test."""
    seen = []
    notification_manager.notification_ready.connect(seen.append)
    yield seen
    notification_manager.notification_ready.disconnect(seen.append)


def run(widget, qtbot, **values):
    """Set the widget's values, press Segment and wait for the result's Labels layer."""
    for name, value in values.items():
        getattr(widget, name).value = value
    results = []
    widget.done.connect(results.append)
    try:
        widget()
        qtbot.waitUntil(lambda: bool(results), timeout=WAIT_MS)
    finally:
        widget.done.disconnect(results.append)
    wait_idle(widget, qtbot)
    return results[0]


def wait_idle(widget, qtbot):
    qtbot.waitUntil(lambda: widget.worker is None, timeout=WAIT_MS)


def twelve_bit():
    return data.camera()[:96, :128].astype(np.uint16) * 16 + 7  # values up to 4087


def volume(shape=(20, 40, 48)):
    return plugin.synthetic_volume(shape, seed=3)


# ---- discovery ------------------------------------------------------------------------


def test_manifest_validates_with_its_imports():
    done = subprocess.run([sys.executable, "-m", "npe2", "validate", PLUGIN, "--imports"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_plugins_menu_docks_the_magicgui_widget(viewer):
    action = next(a for a in viewer.window.plugins_menu.actions() if a.text() == f"{WIDGET} ({PLUGIN})")
    action.trigger()
    docked = viewer.window.dock_widgets[f"{WIDGET} ({PLUGIN})"]
    assert isinstance(docked, plugin.SegmentWidget)
    names = [w.name for w in docked]
    assert names[:4] == ["image", "Q", "bits", "min_size"]
    assert {"volume", "measure", "outline", "mean_image", "live"} <= set(names)


@pytest.mark.parametrize(("key", "shape", "dtype"), [("camera", (512, 512), np.uint8),
                                                     ("volume", (64, 96, 96), np.uint16)])
def test_sample_data(viewer, key, shape, dtype):
    viewer.open_sample(PLUGIN, key)
    layer = viewer.layers[-1]
    assert isinstance(layer, Image) and layer.data.shape == shape and layer.data.dtype == dtype


# ---- the Q control ----------------------------------------------------------------------


def test_q_slider_steps_in_powers_of_two_and_takes_typed_values(widget, qtbot):
    q = widget.Q
    q.slider.value = 10
    assert q.value == 1024.0 and q.field.value == "1024"
    q.slider.value = 0
    assert q.value == 1.0
    q.slider.value = 16
    assert q.value == 65536.0

    for typed, value, position in [("100", 100.0, 7), ("0.25", 0.25, 0), ("1e6", 1e6, 16)]:
        q.field.native.clear()
        qtbot.keyClicks(q.field.native, typed)
        qtbot.keyClick(q.field.native, Qt.Key.Key_Return)
        assert (q.value, q.slider.value) == (value, position)

    for bad in ["abc", "0", "-4", "nan"]:
        q.field.native.clear()
        qtbot.keyClicks(q.field.native, bad)
        qtbot.keyClick(q.field.native, Qt.Key.Key_Return)
        assert q.value == 1e6 and q.field.value == "1000000"  # the last good value stays
    with pytest.raises(ValueError, match="positive"):
        q.value = 0


# ---- results ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("make", "Q", "bits", "expected_bits"), [
    (lambda: data.camera()[100:260, 150:330], 32.0, "auto", "auto"),  # the default: the data's own span
    (twelve_bit, 64.0, "auto", "auto"),
    (twelve_bit, 64.0, "12", 12),          # the significant bits, chosen
    (twelve_bit, 2.0, "type", None),       # the type's full range, as the classes
    (lambda: twelve_bit().astype(">u2"), 64.0, "auto", "auto"),  # byte-swapped (a big-endian file)
    (volume, 16.0, "auto", "auto"),        # one 6-connected volume
    (lambda: data.camera()[::4, ::4].astype(np.int16) * 8 + 128, 512.0, "auto", "auto"),  # CT-like int16
], ids=["2d-uint8", "2d-uint16-12bit", "2d-uint16-bits-12", "2d-uint16-type", "2d-big-endian", "3d-volume",
        "2d-int16"])
def test_labels_equal_regions(viewer, widget, qtbot, make, Q, bits, expected_bits):
    pixels = make()
    scale = (2.0, 0.5, 0.25)[-pixels.ndim:]  # the table in the layer's units
    image = viewer.add_image(pixels, name="input", scale=scale,
                             translate=(3.0,) * pixels.ndim, units=("um",) * pixels.ndim)
    widget.image.value = image
    assert widget.bits.value == "auto"  # the default
    widget.bits.value = bits

    labels = run(widget, qtbot, Q=Q)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CollapseWarning)  # narrow data at more levels than its span: the widget says so
        expected = regions(pixels, Q, bits=expected_bits, spacing=scale)
    assert isinstance(labels, Labels) and labels.name == "input regions"
    np.testing.assert_array_equal(labels.data, expected.labels)
    for name, column in expected.table.items():
        np.testing.assert_array_equal(labels.features[name].to_numpy(), column, err_msg=name)
    np.testing.assert_array_equal(labels.scale, image.scale)
    np.testing.assert_array_equal(labels.translate, image.translate)
    assert labels.units == image.units

    # hovering a region shows its area and mean (world coordinates: scale and translate apply)
    where = 3.0 + np.multiply(scale, np.argwhere(expected.labels == expected.count)[0])
    if pixels.ndim == 3:
        viewer.dims.set_point(0, where[0])  # the plane on show
    status = labels.get_status(tuple(where), world=True)["coordinates"]
    row = expected.count - 1
    assert f"area: {expected.table['area'][row]:.3g}" in status
    assert f"intensity_mean: {expected.table['intensity_mean'][row]:.3g}" in status


@pytest.mark.parametrize(("alpha", "scale", "spacing"), [
    (False, (1.0, 1.0), None),         # a scale of 1s: pixels, the area a count
    (True, (2.0, 0.5), (2.0, 0.5)),    # the scale of an RGB layer has no channel entry
], ids=["rgb", "rgba-scaled"])
def test_colour_layers_are_segmented_in_colour(viewer, widget, qtbot, alpha, scale, spacing):
    rgb = data.astronaut()[:96, :120]
    pixels = np.dstack([rgb, np.full(rgb.shape[:2], 200, np.uint8)]) if alpha else rgb
    widget.image.value = viewer.add_image(pixels, name="photo", rgb=True, scale=scale)

    labels = run(widget, qtbot, Q=32.0, mean_image=True)

    expected = regions(rgb, 32.0, channel_axis=-1, spacing=spacing)  # alpha dropped
    np.testing.assert_array_equal(labels.data, expected.labels)
    for name, column in expected.table.items():
        np.testing.assert_array_equal(labels.features[name].to_numpy(), column, err_msg=name)
    assert labels.features["area"].dtype == expected.table["area"].dtype
    means = viewer.layers["photo means"]
    assert means.rgb
    np.testing.assert_array_equal(means.data, expected.means)


def test_each_plane_on_its_own(viewer, widget, qtbot):
    pixels = volume((6, 40, 48))
    widget.image.value = viewer.add_image(pixels, name="stack", scale=(3.0, 2.0, 0.5))

    labels = run(widget, qtbot, Q=16.0, volume=plugin.PLANES).data

    per_plane = [regions(plane, 16.0) for plane in pixels]  # each plane with its own span
    offsets = np.cumsum([0] + [r.count for r in per_plane])
    for k, r in enumerate(per_plane):
        # the same partition as the plane alone, its labels following the planes before it
        np.testing.assert_array_equal(labels[k], r.labels + offsets[k])
    assert np.array_equal(np.unique(labels), np.arange(1, offsets[-1] + 1))
    table = viewer.layers["stack regions"].features
    assert np.array_equal(table["area"], 3.0 * np.bincount(labels.ravel())[1:])  # a voxel: 3 x 2 x 0.5
    assert np.array_equal(table["centroid-0"] / 3.0, table["bbox-0"])  # the plane times its step
    for k in range(pixels.ndim):
        assert np.array_equal(table[f"bbox-{k}"], [np.argwhere(labels == n)[:, k].min() for n in table["label"]])


def lifted(name, plane_table, k, offset, step):
    """A volume's column `name` for the rows of plane k, from the plane's
    own table: axis 0 of boxes and centroids is the plane (times the plane
    step for centroids, and areas become volumes), labels follow the planes
    before it, the other axes move up by one."""
    kind, _, number = name.partition("-")
    rows = len(plane_table["label"])
    if name == "label":
        return plane_table["label"] + offset
    if name == "area":
        return plane_table["area"] * step
    if kind == "bbox":
        high, axis = divmod(int(number), 3)
        return np.full(rows, k + high) if axis == 0 else plane_table[f"bbox-{2 * high + axis - 1}"]
    if kind == "centroid":
        return np.full(rows, k * step) if number == "0" else plane_table[f"centroid-{int(number) - 1}"]
    return plane_table[name]


@pytest.mark.parametrize(("pixels", "rgb", "bits", "spacing"), [
    (volume((5, 30, 36)), False, 12, (3.0, 2.0, 0.5)),
    (np.stack([data.astronaut()[40 * k:40 * k + 40, :48] for k in range(3)]), True, None, None),
    (np.zeros((0, 30, 36), np.uint16), False, 12, (3.0, 2.0, 0.5)),
], ids=["grey-spacing", "rgb", "no-plane"])
@pytest.mark.filterwarnings("ignore::velk_srm_tools.CollapseWarning")  # a narrow plane at 12 bits may collapse
def test_per_plane_table_is_the_planes_tables_lifted_into_the_volume(pixels, rgb, bits, spacing):
    axis = -1 if rgb else None
    grid = pixels.shape[:3]
    # a float image and a 2-channel one measured over the regions
    rng = np.random.default_rng(5)
    measure = {"dye": rng.normal(size=grid).astype(np.float32), "pair": rng.integers(0, 9, (*grid, 2), np.int16)}
    labels, _, table = plugin.segment_layer_data(pixels, 16.0, bits=bits, planes=True, rgb=rgb, spacing=spacing,
                                                 measure=measure)

    # the columns of regions() on a volume, whatever COLUMNS holds
    whole = regions(pixels, 16.0, bits=bits, channel_axis=axis, spacing=spacing, measure=measure).table
    assert {n: c.dtype for n, c in table.items()} == {n: c.dtype for n, c in whole.items()}
    assert list(table) == list(whole)
    inner = None if spacing is None else spacing[1:]
    per_plane = [regions(plane, 16.0, bits=bits, channel_axis=axis, spacing=inner,
                         measure={name: values[k] for name, values in measure.items()}).table
                 for k, plane in enumerate(pixels)]
    offsets = np.cumsum([0] + [len(t["label"]) for t in per_plane])
    assert len(table["label"]) == offsets[-1] == labels.max(initial=0)
    step = 1.0 if spacing is None else spacing[0]
    for k, plane_table in enumerate(per_plane):
        rows = slice(offsets[k], offsets[k + 1])
        for name, column in table.items():
            np.testing.assert_array_equal(column[rows], lifted(name, plane_table, k, offsets[k], step), err_msg=name)


def test_other_layers_are_measured_per_region(viewer, widget, qtbot, held):
    pixels = data.camera()[:96, :128]
    image = viewer.add_image(pixels, name="cam", scale=(2.0, 0.5))
    dye = np.random.default_rng(1).normal(100.0, 20.0, pixels.shape).astype(np.float32)
    colour = data.astronaut()[:96, :128]
    viewer.add_image(dye, name="GFP 488")
    viewer.add_image(colour, name="image", rgb=True)  # a name the table's own columns take
    widget.image.value = image
    assert widget.measure.choices == (viewer.layers["GFP 488"], viewer.layers["image"])  # not the one segmented
    widget.measure.value = [viewer.layers["GFP 488"], viewer.layers["image"]]
    shown = dye.copy()

    results = []
    widget.done.connect(results.append)
    widget()
    dye[:] = 0  # the run measures what was shown when it started
    held.set()
    qtbot.waitUntil(lambda: bool(results), timeout=WAIT_MS)

    expected = regions(pixels, spacing=(2.0, 0.5), measure={"GFP_488": shown, "layer_image": colour}).table
    features = results[0].features
    assert set(features) == {"index", *expected}
    for name, column in expected.items():
        np.testing.assert_array_equal(features[name].to_numpy(), column, err_msg=name)
    # hovering shows the measured means early, before the boxes and centroids
    assert list(features)[:6] == ["index", "label", "area", "intensity_mean", "intensity_std", "GFP_488_mean"]


def test_layer_names_become_column_names_regions_takes():
    names = plugin.column_names(["2-photon", "nuclei", "nuclei", "", "x²", "intensity green", "label"])

    assert names == ["layer_2_photon", "nuclei", "nuclei_2", "layer", "x_", "layer_intensity_green", "layer_label"]
    table = regions(np.eye(4, dtype=np.uint8), measure=dict.fromkeys(names, np.ones((4, 4)))).table
    assert {f"{name}_mean" for name in names} <= set(table)


@pytest.mark.parametrize(("other", "shape"), [
    (np.zeros((128, 96), np.uint8), "(128, 96)"),         # transposed
    (np.zeros((3, 96, 128), np.uint8), "(3, 96, 128)"),   # channels first
], ids=["transposed", "channels-first"])
def test_a_layer_of_another_shape_is_refused(viewer, widget, notes, other, shape):
    widget.image.value = viewer.add_image(data.camera()[:96, :128], name="cam")
    widget.measure.value = [viewer.add_image(other, name="odd")]
    widget()

    assert widget.worker is None and [x.name for x in viewer.layers] == ["cam", "odd"]
    assert [n.severity for n in notes] == [NotificationSeverity.WARNING]
    message = notes[0].message
    assert "'odd'" in message and shape in message and "(96, 128)" in message and "\n" not in message


def test_outline_draws_contours_of_the_chosen_images_regions(viewer, widget, qtbot):
    a = viewer.add_image(data.camera()[:64, :80], name="a")
    b = viewer.add_image(data.camera()[64:128, :80], name="b")
    widget.image.value = a
    first = run(widget, qtbot)
    assert first.contour == 0  # filled by default

    widget.outline.value = 3
    assert widget.worker is None and first.contour == 3  # drawn at once, without a run
    widget.image.value = b
    second = run(widget, qtbot)
    assert second.contour == 3
    widget.outline.value = 1
    assert (first.contour, second.contour) == (3, 1)  # only the chosen image's layer follows
    second.contour = 4  # from the layer's controls: the widget's value applies on the next run
    assert run(widget, qtbot).contour == 1


def test_rerun_replaces_the_layers_and_follows_the_input(viewer, widget, qtbot):
    pixels = data.camera()[:128, :160]
    image = viewer.add_image(pixels, name="cam")
    widget.image.value = image
    run(widget, qtbot, Q=8.0, mean_image=True)
    viewer.layers["cam regions"].opacity = 0.25  # the user's settings survive a re-run
    image.scale = (2.0, 3.0)
    second = run(widget, qtbot, Q=256.0)

    assert [layer.name for layer in viewer.layers] == ["cam", "cam means", "cam regions"]
    assert second.opacity == 0.25
    expected = regions(pixels, 256.0, spacing=(2.0, 3.0))  # the table follows the new scale too
    np.testing.assert_array_equal(second.data, expected.labels)
    np.testing.assert_array_equal(second.features["area"], expected.table["area"])
    np.testing.assert_array_equal(viewer.layers["cam means"].data, expected.means)
    for name in ("cam means", "cam regions"):
        np.testing.assert_array_equal(viewer.layers[name].scale, (2.0, 3.0))


# ---- cancellation ------------------------------------------------------------------------------


def test_running_again_cancels_the_run_in_flight(viewer, widget, qtbot, outcomes, held):
    pixels = volume((48, 96, 96))
    widget.image.value = viewer.add_image(pixels, name="vol")
    widget.Q.value = 32.0
    widget()
    first = widget.worker
    # Let the runs go once the second has been started, so the first is in flight.
    QTimer.singleShot(0, held.set)
    labels = run(widget, qtbot, Q=4.0)

    assert first.abort_requested
    assert outcomes == ["cancelled", "finished"]
    assert len(viewer.layers) == 2
    np.testing.assert_array_equal(labels.data, regions(pixels, 4.0, bits=12).labels)


def test_closing_the_widget_cancels_its_run(viewer, widget, qtbot, outcomes, held):
    widget.image.value = viewer.add_image(volume((48, 96, 96)), name="vol")
    widget()
    worker = widget.worker
    viewer.window.remove_dock_widget(widget.native)
    held.set()
    qtbot.waitUntil(lambda: bool(outcomes), timeout=WAIT_MS)
    qtbot.wait(100)  # a result would be handed over by now

    assert worker.abort_requested and outcomes == ["cancelled"]
    assert [layer.name for layer in viewer.layers] == ["vol"]


@pytest.mark.parametrize(("removed", "outcome", "names"), [
    ("vol", "cancelled", ["other"]),                      # nothing left to overlay: no layer
    ("other", "finished", ["vol", "vol regions"]),        # another layer: the run goes on
])
def test_removing_a_layer_during_a_run(viewer, widget, qtbot, outcomes, held, notes, removed, outcome, names):
    widget.image.value = viewer.add_image(volume((6, 40, 48)), name="vol")
    viewer.add_image(np.zeros((8, 8), np.uint8), name="other")
    widget()
    viewer.layers.remove(removed)
    held.set()
    qtbot.waitUntil(lambda: bool(outcomes), timeout=WAIT_MS)
    wait_idle(widget, qtbot)
    qtbot.wait(100)  # a result would be handed over by now

    assert outcomes == [outcome]
    assert sorted(layer.name for layer in viewer.layers) == names
    assert widget.progress_bar is None and notes == []


# A process that leaves with a run in flight. The atexit handler registered
# first runs last: after the plugin's, before the Qt binding's clean-up.
EXIT_SCRIPT = """
import atexit
outcomes, workers = [], []
atexit.register(lambda: print("at exit:", outcomes, "running", workers[0].is_running))

import time
import napari
from velk_srm_tools import _napari as plugin

compute = plugin.segment_layer_data


def watched(*args, **kwargs):
    worker, deadline = widget.worker, time.monotonic() + 60
    while not worker.abort_requested and time.monotonic() < deadline:
        time.sleep(0.01)  # a long run, as far as the exit can tell
    try:
        result = compute(*args, **kwargs)
    except plugin.RunCancelled:
        outcomes.append("cancelled")
        raise
    outcomes.append("finished")
    return result


plugin.segment_layer_data = watched
viewer = napari.Viewer(show=False)
image = viewer.add_image(plugin.synthetic_volume((6, 40, 48)), name="vol")
_, widget = viewer.window.add_plugin_dock_widget("velk-srm", "Segment regions")
widget.image.value = image
widget()
workers.append(widget.worker)
"""


def test_exiting_with_a_run_in_flight_is_clean():
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=600)

    assert done.returncode == 0, done.stderr
    assert "has been deleted" not in done.stderr
    # the run was in flight when the script ended, and was stopped and its thread done on the way out
    assert done.stdout.splitlines()[-1] == "at exit: ['cancelled'] running False"


def test_live_mode_reruns_on_q_for_2d_layers(viewer, widget, qtbot, outcomes):
    pixels = data.camera()[:200, :200]
    flat = viewer.add_image(pixels, name="cam")
    stack = viewer.add_image(volume(), name="vol")
    widget.image.value = flat

    widget.Q.value = 64.0  # live is off
    assert widget.worker is None

    widget.live.value = True
    widget.image.value = stack
    widget.Q.value = 128.0  # live applies to 2-D layers only
    assert widget.worker is None

    widget.image.value = flat
    results, workers = [], []
    widget.done.connect(results.append)
    for q in (2.0, 8.0, 512.0):
        widget.Q.slider.value = int(np.log2(q))
        workers.append(widget.worker)
    qtbot.waitUntil(lambda: len(outcomes) == 3 and widget.worker is None, timeout=WAIT_MS)

    # each move started a run of its own and cancelled the one before
    assert len({id(w) for w in workers}) == 3 and None not in workers
    assert [w.abort_requested for w in workers] == [True, True, False]
    assert len(results) == 1  # only the last run's result reached the viewer
    np.testing.assert_array_equal(viewer.layers["cam regions"].data, regions(pixels, 512.0).labels)


# ---- layers that need converting -------------------------------------------------------------


@pytest.mark.parametrize(("pixels", "rgb", "action", "dtype"), [
    (np.linspace(-1.0, 1.0, 64 * 80, dtype=np.float32).reshape(64, 80), False, "Rescale to uint16", np.uint16),
    (np.arange(-500, 64 * 80 - 500, dtype=np.int64).reshape(64, 80), False, "Rescale to uint8", np.uint8),
    (np.zeros((6, 30, 40), dtype=np.float64) + np.arange(40) / 7, False, "Rescale to uint32", np.uint32),
    (data.astronaut()[:64, :80] / 255.0, True, "Grey, rescaled to uint16", np.uint16),
], ids=["float32", "int64", "float64-3d", "rgb-float"])
def test_unsupported_layers_notify_and_offer_conversion(viewer, widget, qtbot, notes, pixels, rgb, action, dtype):
    layer = viewer.add_image(pixels, name="odd", rgb=rgb, scale=(2.0,) * (pixels.ndim - rgb))
    widget.image.value = layer
    widget()

    assert widget.worker is None and [x.name for x in viewer.layers] == ["odd"]
    assert [n.severity for n in notes] == [NotificationSeverity.WARNING]
    assert "odd" in notes[0].message and "int8, int16 or int32" in notes[0].message  # signed types are taken
    offered = dict(notes[0].actions)
    offered[action]()

    converted = viewer.layers[-1]
    assert converted.data.dtype == dtype and converted.data.shape == pixels.shape[:pixels.ndim - rgb]
    assert widget.image.value is converted
    np.testing.assert_array_equal(converted.scale, layer.scale)
    assert run(widget, qtbot).data.shape == converted.data.shape


def test_unsupported_layer_with_nan_is_refused_by_the_action(viewer, widget, notes):
    pixels = np.ones((20, 30), dtype=np.float32)
    pixels[3, 4] = np.nan
    widget.image.value = viewer.add_image(pixels, name="holes")
    widget()
    dict(notes[0].actions)["Rescale to uint8"]()

    assert [x.name for x in viewer.layers] == ["holes"]
    assert notes[-1].severity == NotificationSeverity.ERROR and "NaN" in notes[-1].message


def test_bits_below_the_data_is_a_message_not_a_traceback(viewer, widget, qtbot, notes):
    widget.image.value = viewer.add_image(twelve_bit(), name="cam12")
    widget.bits.value = "10"
    widget()
    qtbot.waitUntil(lambda: bool(notes), timeout=WAIT_MS)
    wait_idle(widget, qtbot)

    assert [x.name for x in viewer.layers] == ["cam12"]
    assert notes[0].severity == NotificationSeverity.ERROR
    assert "bits=10" in notes[0].message and "bits=12" in notes[0].message
    assert type(notes[0]).__name__ == "Notification"  # not an ErrorNotification, which offers a traceback


# ---- responsiveness ------------------------------------------------------------------------------


def test_event_loop_keeps_running_while_a_volume_is_segmented(viewer, widget, qtbot):
    widget.image.value = viewer.add_image(plugin.synthetic_volume((160, 192, 192)), name="vol")
    # A first run creates the Labels layer: napari builds its visuals on the
    # event loop (about 0.2 s here), which is not the segmentation.
    run(widget, qtbot, Q=32.0)

    ticks, shown = [], []

    def tick():
        ticks.append(time.perf_counter())
        if widget.worker is not None and widget.progress_bar is not None:
            shown.append(widget.progress_bar.n)

    timer = QTimer()
    timer.setInterval(10)
    timer.timeout.connect(tick)
    timer.start()
    qtbot.wait(50)
    start = time.perf_counter()
    run(widget, qtbot, Q=64.0)
    end = time.perf_counter()
    qtbot.wait(50)
    timer.stop()

    assert end - start > 0.6, "too quick to tell whether the work left the event loop"
    gaps = np.diff(ticks)
    assert gaps.max() < 0.3, f"the event loop stalled for {gaps.max():.2f} s"
    # progress reached napari's progress bar while the run went on
    assert 0 < min(x for x in shown if x > 0) < 50 and max(shown) >= 90
