"""The napari plugin: a docked widget that segments an Image layer into a
Labels layer carrying the region table as features, and two samples.

napari.yaml beside this file declares them (entry point `napari.manifest`).
The segmentation runs in a napari thread worker; the event loop only starts
it and, at the end, hands the arrays to the layers.
"""

import atexit
import math
import re
import warnings
import weakref
from collections.abc import Callable, Sequence
from typing import Any

# napari and pandas ship no type information.
import napari  # type: ignore[import-untyped]
import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from magicgui.widgets import FunctionGui, LineEdit, Slider
from magicgui.widgets.bases import ValuedContainerWidget
from napari.layers import Image, Labels  # type: ignore[import-untyped]
from napari.qt.threading import FunctionWorker, create_worker  # type: ignore[import-untyped]
from napari.utils import progress as ProgressBar  # type: ignore[import-untyped]
from napari.utils.notifications import (  # type: ignore[import-untyped]
    Notification,
    NotificationSeverity,
    notification_manager,
    show_error,
    show_info,
)
from psygnal import Signal
from qtpy.QtCore import QThreadPool
from superqt.utils import ensure_main_thread

from . import _table, io
from ._checks import (
    AUTO, DEFAULT_Q, PIXEL_TYPES, RESERVED_NAMES, integer_dtype, measure_arrays, q_value, spacing_value, type_names,
    untaken_pixels,
)
from ._engine import segment_images, settings
from .convert import luminance, to_levels

__all__ = ["QEdit", "SegmentWidget", "segment_layer_data", "layer_spacing", "column_names", "sample_camera",
           "sample_volume", "synthetic_volume"]

Q_TOP = 16  # the slider's powers of two: 2**0 .. 2**16
OUTLINE_TOP = 64  # the thickest outline offered, in pixels

VOLUME, PLANES = "volume", "planes"

# Copied from the input layer to the output layers, so they overlay it.
SPATIAL = ("scale", "translate", "rotate", "shear", "affine", "units", "axis_labels")

# Hovering a region shows the features in this order: the useful ones first,
# then the means of the layers measured (NAME_mean), then these, then the rest.
FEATURE_ORDER = ("label", "area", "intensity_mean", "intensity_std")
FEATURE_LATER = ("intensity_min", "intensity_max", "num_pixels")


# ---- the computation, without napari ----------------------------------------------


def segment_layer_data(
    data: np.ndarray,
    Q: float,
    *,
    bits: int | str | None = AUTO,
    min_size: int = 1,
    planes: bool = False,
    progress: Callable[[float], object] | None = None,
    rgb: bool = False,
    notes: list[str] | None = None,
    spacing: Sequence[float] | None = None,
    measure: dict[str, np.ndarray] | None = None,
) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """Labels, means and region table of a layer's data, as `regions()` gives them.

    Parameters
    ----------
    data : numpy.ndarray
        The layer's pixels.
    Q, bits, min_size, progress
        As `regions()` takes them.
    planes : bool
        Segment each plane of a volume (along the first axis) on its own:
        plane k's labels are shifted by the number of regions in the planes
        before it, so labels stay unique and numbered 1..R across the
        volume, and the table is that of the volume, with the columns of
        `regions()` on a volume (bbox-0 and centroid-0 are the plane's index).
    rgb : bool
        The last axis holds colour (an alpha channel is dropped) and the
        channels are segmented together, as ``regions(..., channel_axis=-1)``.
    notes : list of str or None
        Where the run's warnings go, one line each; None: they are raised as
        warnings, which only the main thread may do safely (the filters are
        global to the process), so a worker thread passes a list.
    spacing : sequence of float or None
        The size of a pixel along each axis of the grid (a volume's: the
        plane step first, with `planes` too), as `regions()` takes it; None:
        pixels.
    measure : dict of str to numpy.ndarray or None
        Other images measured per region, as `regions()` takes them: each of
        the grid's shape (a volume's, with `planes` too), optionally with
        channels last.

    Returns
    -------
    labels : numpy.ndarray of uint32
        As `Regions` holds them; with `planes`, unique across the volume.
    means : numpy.ndarray
        The mean image, of the data's shape and type (without alpha).
    table : dict of str to numpy.ndarray
        The region table, of the image or of the volume.

    Raises
    ------
    TypeError, ValueError, MemoryError
        As `regions()` raises them.

    Warns
    -----
    CollapseWarning
        When `notes` is None, for each image that became one region as
        `regions()` warns.
    """
    axis = None
    if rgb:
        data, axis = data[..., :3], -1
    grid = data.shape[:-1] if rgb else data.shape
    by_planes = planes and len(grid) == 3
    image = data.shape[1:] if by_planes else data.shape
    spacing = spacing_value(spacing, len(grid))
    # A plane's table is made with the spacing of its two axes; the volume's
    # table then puts the plane step in front.
    plane_spacing = spacing[-2:] if spacing is not None and by_planes else spacing
    checked = settings(image, data.dtype, Q, bits=bits, min_size=min_size, channel_axis=axis,
                       caller="the napari widget", spacing=plane_spacing)
    others = measure_arrays(measure, grid)
    if not by_planes:  # a stack of one image
        others = {name: values[None] for name, values in others.items()}
    found = segment_images(checked, data if by_planes else data[None], progress=progress, measure=others)
    assert found.labels is not None and found.means is not None
    if notes is None:
        for collapse in found.collapses:
            warnings.warn(collapse, stacklevel=2)
    else:
        notes.extend(str(collapse) for collapse in found.collapses)
    if not by_planes:
        (_, table), = found.tables
        return found.labels[0], found.means[0], table
    labels = found.labels
    offset = 0
    for k, (_, table) in enumerate(found.tables):
        labels[k] += offset  # labels stay unique across the planes
        offset += len(table["label"])
    channels = data.shape[-1] if rgb else 0
    table = _table.planes_as_volume([t for _, t in found.tables], channels, checked.dtype, spacing=spacing,
                                    measured=found.measured)
    return labels, found.means, table


def features_of(table: dict[str, np.ndarray]) -> pd.DataFrame:
    """The region table as a Labels layer's features.

    Parameters
    ----------
    table : dict of str to numpy.ndarray
        A region table.

    Returns
    -------
    pandas.DataFrame
        The columns of `FEATURE_ORDER` first (a colour image's per
        channel), then the means of the layers measured, then those of
        `FEATURE_LATER`, then the others, after an "index" column through
        which napari finds a label's row.
    """
    def rank(name: str) -> int:
        stem = re.sub(r"-\d+$", "", name)  # a channel's column ranks as its measurement
        if stem in FEATURE_ORDER:
            return FEATURE_ORDER.index(stem)
        if stem.endswith("_mean"):
            return len(FEATURE_ORDER)
        if stem in FEATURE_LATER:
            return len(FEATURE_ORDER) + 1 + FEATURE_LATER.index(stem)
        return len(FEATURE_ORDER) + 1 + len(FEATURE_LATER)

    names = sorted(table, key=rank)  # stable: the table's order within a rank
    frame = pd.DataFrame({name: table[name] for name in names})
    frame.insert(0, "index", table["label"])
    return frame


def layer_spacing(image: Image) -> tuple[float, ...] | None:
    """The spacing of an Image layer's grid, from its scale.

    A scale of all 1s is no spacing: the table stays in pixels, its area an
    integer count, as for an image without a scale.

    Parameters
    ----------
    image : napari.layers.Image
        The layer.

    Returns
    -------
    tuple of float or None
        The scale of the grid's axes (the last ones: an RGB layer's scale
        has no entry for its channels); None when they are all 1.
    """
    pixels = image.data[0] if image.multiscale else image.data
    grid = pixels.ndim - bool(image.rgb)
    # A negative scale flips the axis on screen; the pixel's size is its magnitude.
    scale = tuple(abs(float(step)) for step in tuple(image.scale)[-grid:])
    return None if all(step == 1.0 for step in scale) else scale


def column_names(names: Sequence[str]) -> list[str]:
    """The stems of the columns of measured layers (NAME_mean, ...), from their names.

    Characters an identifier cannot hold become "_"; a name that starts
    with a digit, is empty, or would clash with the table's own columns
    ("image", "intensity ...") gets the prefix "layer_" (an empty one is
    "layer"); a name taken before gets a number (_2, _3, ...).

    Parameters
    ----------
    names : sequence of str
        The layers' names, in order.

    Returns
    -------
    list of str
        One identifier each, all different, that ``regions(measure=...)``
        takes.
    """
    found: list[str] = []
    for name in names:
        stem = "".join(c if f"_{c}".isidentifier() else "_" for c in name) or "layer"
        if not stem.isidentifier() or stem in RESERVED_NAMES or stem.split("_")[0] in RESERVED_NAMES:
            stem = f"layer_{stem}"
        unique, number = stem, 2
        while unique in found:
            unique, number = f"{stem}_{number}", number + 1
        found.append(unique)
    return found


#: The widget's choices of bits: the data's own span (the default), the
#: type's full range, or a number of significant bits.
BITS_CHOICES = (AUTO, "type", *map(str, range(1, 33)))


def widget_bits(choice: str, dtype: Any) -> int | str | None:
    """The `bits` of `regions()` for the widget's choice: "auto", None for
    "type" (or a number of bits the type's width or more), or the number.

    Parameters
    ----------
    choice : str
        One of `BITS_CHOICES`.
    dtype : numpy dtype-like
        The layer's pixel type.

    Returns
    -------
    int, "auto" or None
    """
    if choice == AUTO:
        return AUTO
    if choice == "type" or int(choice) >= np.dtype(dtype).itemsize * 8:
        return None
    return int(choice)


# ---- the Q control -------------------------------------------------------------------


class QEdit(ValuedContainerWidget[float]):
    """Q on a slider over the powers of two 1..65536 (a log scale), beside a field for any Q.

    The field takes any positive number, confirmed with Enter.

    Parameters
    ----------
    value : float
        The first Q.
    **kwargs
        What magicgui's container widgets take (a label, a tooltip).

    Attributes
    ----------
    slider : magicgui.widgets.Slider
        The exponent of the power of two.
    field : magicgui.widgets.LineEdit
        Q as typed or set.
    """

    def __init__(self, value: float = DEFAULT_Q, **kwargs: Any) -> None:
        self._q = float(DEFAULT_Q)
        self.slider = Slider(min=0, max=Q_TOP, step=1, readout=False,
                              tooltip="Q in powers of two, 1 .. 65536: the larger Q, the more regions")
        self.field = LineEdit(tooltip="Q: any positive number, then Enter")
        kwargs.update(widgets=[self.slider, self.field], labels=False, layout="horizontal")
        super().__init__(value=value, **kwargs)
        self.margins = (0, 0, 0, 0)
        self.field.native.setMaximumWidth(90)
        self.slider.changed.connect(lambda exponent: self.set_value(2.0 ** exponent))
        self.field.native.editingFinished.connect(self._typed)

    def get_value(self) -> float:
        """The Q set.

        Returns
        -------
        float
            The last Q set on the slider, in the field or by `set_value`.
        """
        return self._q

    def set_value(self, value: Any) -> None:
        """Set Q, on the slider (its nearest power of two) and in the field.

        Parameters
        ----------
        value : float
            A positive finite number.

        Raises
        ------
        TypeError, ValueError
            For anything else; Q stays as it was.
        """
        q = q_value(float(value))
        changed = q != self._q
        self._q = q
        self._show()
        if changed:
            self.changed.emit(q)

    def _show(self) -> None:
        exponent = min(max(round(math.log2(self._q)), 0), Q_TOP)
        with self.slider.changed.blocked():
            self.slider.value = exponent
        self.field.value = io.describe_q(self._q)

    def _typed(self) -> None:
        try:
            self.set_value(float(self.field.value))
        except ValueError:
            self._show()  # not a positive number: back to the last one


# ---- the widget ----------------------------------------------------------------------


class RunCancelled(Exception):
    """Raised in the progress callback to stop a run that is no longer wanted."""


# Every run started and not known to be finished, cancelled ones included:
# a cancelled run goes on until its next progress report.
_runs: set[FunctionWorker] = set()


@atexit.register
def _finish_runs() -> None:
    # A run still going when the interpreter exits would emit its last
    # signals from its thread after Python has deleted their QObject, and
    # Qt aborts the process. Stop the runs and wait for their threads while
    # everything is alive (atexit runs before the bindings' own clean-up,
    # which was registered earlier). A run whose start is still queued on
    # the event loop never starts, so it is not waited for.
    if not _runs:
        return
    for worker in list(_runs):
        worker.quit()
    # qtpy's binding may leave the type unknown to type checkers.
    pool: Any = QThreadPool.globalInstance()
    if pool is not None:
        pool.waitForDone()


def _failed(exc: Exception) -> None:
    # What regions() refuses (bits below the data, memory) is a message for
    # the user; anything else is a fault, shown with its traceback.
    if isinstance(exc, (ValueError, TypeError, MemoryError)):
        show_error(f"velk-srm: {exc or type(exc).__name__}")
    else:
        notification_manager.receive_error(type(exc), exc, exc.__traceback__)


class SegmentWidget(FunctionGui):
    """The docked widget: a magicgui function widget over `segment`, with the run in flight.

    Parameters
    ----------
    napari_viewer : napari.Viewer
        The viewer whose layers it segments; napari passes it by this name.

    Attributes
    ----------
    viewer : napari.Viewer
        The viewer.
    worker : napari.qt.threading.FunctionWorker or None
        The run in flight; None when idle.
    progress_bar : napari.utils.progress or None
        The run's napari progress bar (shown in the activity dock).
    done : psygnal.Signal
        Emitted with the Labels layer once a run's result is in the viewer.
    """

    done = Signal(object)

    def __init__(self, napari_viewer: napari.Viewer) -> None:
        # napari passes its viewer by this parameter's name
        self.viewer = napari_viewer
        self.worker: FunctionWorker | None = None
        self.progress_bar: Any = None
        super().__init__(
            self.segment,
            call_button="Segment",
            param_options={
                "Q": {"widget_type": QEdit, "label": "Q"},
                "bits": {"choices": BITS_CHOICES, "tooltip": "the levels merging is judged against: auto, the "
                         "data's own span (minimum to maximum); type, the pixel type's full range; or the "
                         "significant bits of the data (a 12-bit camera stored as uint16: 12)"},
                "min_size": {"min": 1, "max": 2**31 - 1, "label": "min size",
                             "tooltip": "regions of fewer pixels are merged into a neighbour"},
                "volume": {"widget_type": "RadioButtons", "label": "3-D",
                           "choices": [("one 6-connected volume", VOLUME), ("each plane on its own", PLANES)],
                           "tooltip": "each plane on its own: the planes along the first axis are segmented "
                           "separately; plane k's labels follow those of the planes before it, so labels stay "
                           "unique"},
                "measure": {"widget_type": "Select", "choices": self._measurable,
                            "tooltip": "other image layers to measure per region (their mean, min, max and std "
                            "become columns NAME_mean, ...): of this layer's shape, or it and channels last"},
                "outline": {"min": 0, "max": OUTLINE_TOP,
                            "tooltip": "0: regions filled with their colour; 1 or more: only their outlines, "
                            "that many pixels thick (the Labels layer's contour)"},
                "mean_image": {"label": "mean image", "tooltip": "also add the image of region means"},
                "live": {"label": "live (2-D)", "tooltip": "re-run whenever Q changes, cancelling the run in flight"},
            },
        )
        self.native.setMinimumWidth(300)  # room for the slider and the choices
        # A list a few layers tall, the dock's spare height below the button:
        # left alone, Qt gives that height to the list.
        self.measure.native.setMaximumHeight(96)
        self.measure.native.parentWidget().setMaximumHeight(104)  # its row, label and list
        self.native.layout().addStretch()
        self.image.changed.connect(self._image_changed)
        self.image.changed.connect(self.measure.reset_choices)  # the segmented layer is no choice
        self.Q.changed.connect(self._q_changed)
        self.outline.changed.connect(self._outline_changed)
        # The layer the run in flight segments: removing it drops the run.
        self._input: Image | None = None
        self.viewer.layers.events.removed.connect(self._layer_removed)
        # Closing the dock takes the widget out of it (napari keeps it for
        # re-opening); closing the viewer destroys it.
        self.native_parent_changed.connect(self._parent_changed)
        self.native.destroyed.connect(lambda *_: self.cancel())
        self._image_changed(self.image.value)

    def segment(
        self,
        image: Image,
        Q: float = DEFAULT_Q,
        bits: str = AUTO,
        min_size: int = 1,
        volume: str = VOLUME,
        measure: Sequence[Image] = (),
        outline: int = 0,
        mean_image: bool = False,
        live: bool = False,
    ) -> None:
        """Segment an Image layer in a thread worker; returns at once.

        The result replaces the Labels layer "<image> regions" (and
        "<image> means"). A layer that cannot be segmented or measured as it
        is, or a run that fails, is told in a notification.

        The table is in the layer's units when its scale is not all 1s
        (`layer_spacing`): area physical, centroids scaled; with a scale of
        all 1s it stays in pixels, its area an integer count.

        Parameters
        ----------
        image : napari.layers.Image or None
            The layer; None when the viewer has none.
        Q : float
            The merge test's Q.
        bits : str
            "auto" (the layer's own span), "type" (the type's full range) or
            a number of significant bits (the type's bits or more: its full
            range).
        min_size : int
            Regions of fewer pixels are merged into a neighbour.
        volume : str
            For a 3-D layer, `VOLUME` (one volume) or `PLANES` (each plane
            along the first axis on its own).
        measure : sequence of napari.layers.Image
            Other layers measured per region, of the layer's grid (channels
            last allowed); their columns are named by `column_names`.
        outline : int
            0: regions drawn filled; 1 or more: as outlines that many pixels
            thick.
        mean_image : bool
            Also add the image of region means.
        live : bool
            Re-run whenever Q changes (2-D layers); read by the widget, not
            here.
        """
        self.cancel()
        if image is None:
            show_info("velk-srm: add an image layer first")
            return
        if not _supported(image, self):
            return
        data = image.data
        dtype = np.dtype(data.dtype)
        spatial = {name: getattr(image, name) for name in SPATIAL if hasattr(image, name)}
        rgb = bool(image.rgb)
        planes = volume == PLANES and data.ndim - rgb == 3
        chosen = widget_bits(bits, dtype)
        spacing = layer_spacing(image)
        others = _snapshots(image, [layer for layer in measure if layer is not image])
        if others is None:
            return
        name = image.name
        bar = ProgressBar(total=100, desc=f"velk-srm: {name}")
        self.progress_bar = bar

        @ensure_main_thread
        def advance(percent: int) -> None:
            if self.progress_bar is bar:
                bar.update(percent - bar.n)

        state = {"shown": 0}
        worker: FunctionWorker

        def report(fraction: float) -> None:
            if worker.abort_requested:
                raise RunCancelled
            percent = int(fraction * 100)
            if percent > state["shown"]:  # about 100 hand-overs to the event loop, whatever the planes
                state["shown"] = percent
                advance(percent)

        def work() -> tuple[tuple[np.ndarray, np.ndarray, pd.DataFrame], list[str]] | None:
            notes: list[str] = []  # carried to the main thread, which shows them
            try:
                labels, means, table = segment_layer_data(
                    np.asarray(data), Q, bits=chosen, min_size=min_size, planes=planes, progress=report, rgb=rgb,
                    notes=notes, spacing=spacing, measure=others)
            except RunCancelled:
                return None  # a quit worker emits no result
            return (labels, means, features_of(table)), notes

        def returned(result: tuple[tuple[np.ndarray, np.ndarray, pd.DataFrame], list[str]] | None) -> None:
            if result is not None and self.worker is worker:
                found, notes = result
                for note in notes:
                    _notify(f"velk-srm: {note}")
                self._show(name, image, found, spatial, outline, mean_image)

        def finished() -> None:
            _runs.discard(worker)
            if self.worker is worker:
                self.worker = None
                self._input = None
                self._close_bar()

        worker = create_worker(work, _start_thread=False, _connect={
            "returned": returned, "finished": finished, "errored": _failed})
        self.worker = worker
        self._input = image
        _runs.add(worker)
        worker.start()

    def cancel(self) -> None:
        """Stop the run in flight, if any: its result is dropped."""
        worker, self.worker = self.worker, None
        self._input = None
        if worker is not None:
            worker.quit()
        self._close_bar()

    def _close_bar(self) -> None:
        bar, self.progress_bar = self.progress_bar, None
        if bar is not None:
            bar.close()

    def _show(self, name: str, image: Image, result: tuple[np.ndarray, np.ndarray, pd.DataFrame],
              spatial: dict[str, Any], outline: int, mean_image: bool) -> None:
        labels, means, features = result
        layer = _output(self.viewer, f"{name} regions", Labels)
        if layer is None:
            layer = self.viewer.add_labels(labels, name=f"{name} regions", features=features, **spatial)
            if outline:  # not an argument of add_labels(); each change redraws
                layer.contour = outline
        else:
            layer.data = labels
            layer.features = features
            _place(layer, {**spatial, "contour": outline})
        if mean_image:
            shown = _output(self.viewer, f"{name} means", Image)
            if shown is None and image.rgb:
                self.viewer.add_image(means, name=f"{name} means", rgb=True, **spatial)
                self.viewer.layers.move(self.viewer.layers.index(layer), len(self.viewer.layers))
            elif shown is None:
                self.viewer.add_image(means, name=f"{name} means", colormap=image.colormap,
                                      contrast_limits=image.contrast_limits, **spatial)
                # under the labels, so the regions stay visible
                self.viewer.layers.move(self.viewer.layers.index(layer), len(self.viewer.layers))
            else:
                shown.data = means
                _place(shown, spatial)
        self.done.emit(layer)

    def _parent_changed(self, parent: Any) -> None:
        if parent is None:
            self.cancel()

    def _layer_removed(self, event: Any) -> None:
        # Its result would have nothing to overlay. Dropped without a
        # notification: the user removed the layer (or closed the viewer),
        # and the progress bar closing says the run stopped.
        if self._input is not None and event.value is self._input:
            self.cancel()

    def _outline_changed(self, outline: int) -> None:
        # Only drawing: the layer of the chosen image follows at once, no re-run.
        image = self.image.value
        layer = None if image is None else _output(self.viewer, f"{image.name} regions", Labels)
        if layer is not None:
            layer.contour = outline

    def _image_changed(self, image: Image | None) -> None:
        data = None if image is None or image.multiscale else image.data
        three_d = image is not None and data is not None and data.ndim - bool(image.rgb) == 3
        self.volume.visible = three_d
        self.live.visible = not three_d

    def _measurable(self, _: Any = None) -> list[Image]:
        # The choices of `measure`: the viewer's image layers but the one segmented.
        try:
            image = self.image.value
        except AttributeError:  # while magicgui builds the controls
            image = None
        return [layer for layer in self.viewer.layers if isinstance(layer, Image) and layer is not image]

    def _q_changed(self, _: float) -> None:
        image = self.image.value
        if self.live.value and image is not None and image.ndim == 2:
            self()


def _output(viewer: napari.Viewer, name: str, kind: type) -> Any:
    return next((layer for layer in viewer.layers if layer.name == name and isinstance(layer, kind)), None)


def _place(layer: Any, spatial: dict[str, Any]) -> None:
    # Each change redraws the layer: set only what differs.
    for key, value in spatial.items():
        if not _same(getattr(layer, key), value):
            setattr(layer, key, value)


def _same(a: Any, b: Any) -> bool:
    a, b = getattr(a, "affine_matrix", a), getattr(b, "affine_matrix", b)
    try:
        return bool(np.array_equal(np.asarray(a, dtype=object), np.asarray(b, dtype=object)))
    except (TypeError, ValueError):
        return False


def _snapshots(image: Image, layers: Sequence[Image]) -> dict[str, np.ndarray] | None:
    """Copies of the layers to measure over `image`'s regions, by column
    name; None, after a notification naming the first one refused, when one
    is not of `image`'s grid (channels last allowed).

    The copies are taken on the main thread, so that the run reads what was
    shown when it started."""
    data = image.data
    grid = tuple(data.shape[:-1] if image.rgb else data.shape)
    for layer in layers:
        shape = tuple(layer.data[0].shape if layer.multiscale else layer.data.shape)
        if layer.multiscale:
            reason = "is multiscale; measure one of its levels as a layer of its own"
        elif shape != grid and not (len(shape) == len(grid) + 1 and shape[:-1] == grid):
            reason = (f"has the shape {shape}; over the regions of {image.name!r} it needs {grid}, or that and "
                      "channels last")
        else:
            continue
        _notify(f"velk-srm: cannot measure layer {layer.name!r}: it {reason}")
        return None
    names = column_names([layer.name for layer in layers])
    return {name: np.array(layer.data) for name, layer in zip(names, layers, strict=True)}


# ---- layers that need converting first -------------------------------------------------


def _supported(image: Image, widget: "SegmentWidget") -> bool:
    """Whether a layer can be segmented as it is; if not, notify why,
    offering the conversions of the command line (--grey, --cast) as
    actions. Pixel types are refused in the words of `_checks`
    (`untaken_pixels`), as the command line refuses them.

    Parameters
    ----------
    image : napari.layers.Image
        The layer picked in the widget.
    widget : SegmentWidget
        The widget, which a conversion's action points at the new layer.

    Returns
    -------
    bool
        True when the layer can be segmented as it is.
    """
    data = image.data[0] if image.multiscale else image.data
    dtype = np.dtype(data.dtype)
    name = image.name
    if image.multiscale:
        message = f"velk-srm: layer {name!r} is multiscale; segment one of its levels as a layer of its own"
        _notify(message)
        return False
    ndim = data.ndim - (1 if image.rgb else 0)
    if ndim not in (2, 3):
        _notify(f"velk-srm: layer {name!r} has {ndim} dimensions; velk-srm segments 2-D images and 3-D volumes")
        return False
    if _pixel_type(dtype) is not None:
        return True  # colour of a pixel type velk-srm takes is segmented in colour
    # The types a conversion offers: those of --cast.
    targets = type_names(PIXEL_TYPES)
    if dtype.kind == "c":
        refusal = untaken_pixels(dtype, "velk-srm", "no rescale is offered for complex values")
        _notify(f"velk-srm: layer {name!r} {refusal}")
    elif image.rgb:
        actions = [(f"Grey, rescaled to {t.name}", _conversion(image, widget, t)) for t in PIXEL_TYPES]
        offer = f"convert it by luminance (ITU-R 601) and rescale it onto {targets}, as --grey --cast do?"
        _notify(f"velk-srm: layer {name!r} is a colour image and " + untaken_pixels(dtype, "velk-srm", offer),
                actions)
    else:
        actions = [(f"Rescale to {t.name}", _conversion(image, widget, t)) for t in PIXEL_TYPES]
        offer = f"rescale its values onto {targets}, as --cast does?"
        _notify(f"velk-srm: layer {name!r} " + untaken_pixels(dtype, "velk-srm", offer), actions)
    return False


def _pixel_type(dtype: Any) -> np.dtype[Any] | None:
    """The pixel type `regions()` takes for `dtype` (a byte-swapped one
    holds the same values), or None when it takes none."""
    try:
        return integer_dtype(dtype, "the napari widget")
    except TypeError:
        return None


def _notify(message: str, actions: list[tuple[str, Callable[[], None]]] | None = None) -> None:
    notification_manager.dispatch(Notification(message, severity=NotificationSeverity.WARNING, actions=actions or ()))


def _conversion(image: Image, widget: "SegmentWidget", target: np.dtype | None) -> Callable[[], None]:
    """The action of a notification: notifications outlive viewers, so it
    holds the layer and the widget weakly."""
    image_ref, widget_ref = weakref.ref(image), weakref.ref(widget)

    def convert() -> None:
        image, widget = image_ref(), widget_ref()
        if image is not None and widget is not None:
            _convert(image, widget, target)

    return convert


def _convert(image: Image, widget: "SegmentWidget", target: np.dtype | None) -> None:
    """Add the converted layer "<image> <type>" and pick it in the widget."""
    pixels = np.asarray(image.data)
    if pixels.dtype.kind == "f" and not np.isfinite(pixels).all():
        show_error(f"velk-srm: layer {image.name!r} holds NaN or infinite values; they cannot be rescaled")
        return
    if image.rgb:
        pixels = luminance(pixels[..., :3], pixels.ndim - 1)  # alpha dropped
    if target is not None:
        pixels = to_levels(pixels, bits=target.itemsize * 8)
    suffix = "grey" if image.rgb else ""
    if target is not None:
        suffix = f"{suffix} {target.name}".strip()
    spatial = {name: getattr(image, name) for name in SPATIAL if hasattr(image, name)}
    layer = widget.viewer.add_image(pixels, name=f"{image.name} {suffix}", **spatial)
    widget.image.reset_choices()
    widget.image.value = layer


# ---- sample data -----------------------------------------------------------------------


def sample_camera() -> list[tuple[np.ndarray, dict[str, Any], str]]:
    """scikit-image's "camera" photograph (CC0), as the demo uses it.

    Returns
    -------
    list of (numpy.ndarray, dict, str)
        The one layer napari adds: the uint8 pixels, its name, "image".
    """
    from skimage import data

    return [(data.camera(), {"name": "camera"}, "image")]


def synthetic_volume(shape: tuple[int, int, int] = (64, 96, 96), seed: int = 0) -> np.ndarray:
    """A 12-bit volume stored as uint16: a gradient, six balls of different brightness and noise.

    Parameters
    ----------
    shape : tuple of int
        (planes, rows, columns).
    seed : int
        The seed of the random balls and noise: equal seeds, equal volumes.

    Returns
    -------
    numpy.ndarray
        uint16 values in 0..4095.
    """
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[tuple(slice(0, n) for n in shape)]
    volume = 600.0 + 400.0 * (x / max(1, shape[2] - 1)) + np.zeros(shape)
    for _ in range(6):
        centre = rng.uniform(0.2, 0.8, 3) * shape
        radius = rng.uniform(0.08, 0.2) * min(shape)
        inside = ((z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2) <= radius**2
        volume[inside] = rng.uniform(1500, 3800)
    volume += rng.normal(0.0, 60.0, shape)
    return np.clip(np.rint(volume), 0, 4095).astype(np.uint16)


def sample_volume() -> list[tuple[np.ndarray, dict[str, Any], str]]:
    """The synthetic volume as a napari sample.

    Returns
    -------
    list of (numpy.ndarray, dict, str)
        The one layer napari adds: `synthetic_volume()`, its name, "image".
    """
    return [(synthetic_volume(), {"name": "synthetic volume"}, "image")]

