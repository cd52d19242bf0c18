"""OME-Zarr images on the command line: the full-resolution level of an
image is segmented, and its labels are written into the image's own
`labels/` group as the NGFF label layout describes (a multiscale label
image with `image-label` metadata, listed in `labels/`), with the pyramid
levels and pixel sizes of the image, so that napari and other viewers open
image and labels together. NGFF 0.4 images (Zarr v2) get 0.4 labels, 0.5
images (Zarr v3) 0.5 labels.

A labels group is written whole under a temporary name inside `labels/`
(`.velk-srm-...`, which no labels list names) and renamed into place only
then, replacing a group of the same name at that moment; a failed or
interrupted write leaves the previous group as it was. The list of labels in
`labels/` is read, changed and written under an exclusive lock on the
`labels/` folder that holds across threads and processes, so that writers of
several labels of one image at once keep each other's names.
`remove_leftovers()` clears what a killed writer left; `has_labels()` tells
whether a group is in place and listed.

Every image of a stack (the axes before the spatial ones: time, channel)
is segmented on its own, numbered 1..R.
"""

from __future__ import annotations

import fcntl
import importlib
import json
import os
import shutil
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np

from ._atomic import before_commit, temporaries, temporary_folder
from ._common import FileError, check_size, description, one_line, physical, require

SPACE = ("z", "y", "x")

# A labels group is written in a temporary folder of labels/ (named
# .velk-srm-<digest of its name>-<random>.part), and renamed into place from
# there; the group it replaces is moved into that folder under this name
# until it is removed.
REPLACED = "replaced"


def is_image(path: Path) -> bool:
    """Whether a folder holds an OME-Zarr multiscale image.

    Parameters
    ----------
    path : Path
        The folder; only its metadata is read.

    Returns
    -------
    bool
        True when its OME attributes (Zarr v2 or v3) list multiscales.
    """
    return _attributes(path) is not None


def _attributes(path: Path) -> dict[str, Any] | None:
    """The OME attributes of a Zarr group that holds a multiscale image; None otherwise."""
    attrs = _ome(path)
    return attrs if attrs and attrs.get("multiscales") else None


def _ome(path: Path) -> dict[str, Any] | None:
    """The OME attributes of a Zarr group: `.zattrs` (Zarr v2) or the `ome`
    key of `zarr.json` (v3); None when there are none."""
    for name, key in ((".zattrs", None), ("zarr.json", "attributes")):
        try:
            with open(path / name, encoding="utf-8") as stream:
                meta = json.load(stream)
        except (OSError, ValueError):
            continue
        if not isinstance(meta, dict):
            continue
        attrs = meta.get(key, {}) if key else meta
        attrs = attrs.get("ome", attrs) if isinstance(attrs, dict) else {}
        if isinstance(attrs, dict) and attrs:
            return attrs
    return None


def label_name(q_tag: str) -> str:
    """The name of the labels group that a run writes.

    Parameters
    ----------
    q_tag : str
        The tag that a run of several Q values adds to every output
        (``"_Q8"``), or an empty string.

    Returns
    -------
    str
        ``"srm"``, or ``"Q8_srm"`` for the tag ``"_Q8"``.
    """
    return f"{q_tag.lstrip('_')}_srm" if q_tag else "srm"


def _field(value: Any, where: str, kind: type | tuple[type, ...], what: str) -> Any:
    """`value` of the metadata field `where`, refused in one line naming the
    field unless it is of `kind` (and, for a list, not empty)."""
    if not isinstance(value, kind) or isinstance(value, bool) or (isinstance(value, list) and not value):
        got = "nothing" if value is None else json.dumps(value)[:40]
        raise FileError(f"has malformed OME-Zarr metadata: {where} must be {what}, got {got}")
    return value


def _axes(multiscale: dict[str, Any], rank: int) -> list[str]:
    axes = multiscale.get("axes")
    if axes is None:  # NGFF 0.1 and 0.2: always five
        names = ["t", "c", "z", "y", "x"][-rank:]
    else:
        _field(axes, "multiscales[0].axes", list, "a list of axes")
        names = [
            _field(a.get("name"), f"multiscales[0].axes[{k}].name", str, "a name") if isinstance(a, dict)
            else _field(a, f"multiscales[0].axes[{k}]", str, "an axis or its name")
            for k, a in enumerate(axes)
        ]
    if len(names) != rank:
        raise FileError(f"names {len(names)} axes for an array of rank {rank}")
    return names


def _scale(dataset: dict[str, Any], rank: int) -> list[float]:
    where = "multiscales[0].datasets[0].coordinateTransformations"
    if "coordinateTransformations" not in dataset:
        return [1.0] * rank
    transforms = _field(dataset["coordinateTransformations"], where, list, "a list of transformations")
    for k, transform in enumerate(transforms):
        _field(transform, f"{where}[{k}]", dict, "a transformation")
        if transform.get("type") == "scale":
            scale = transform.get("scale")
            numbers = isinstance(scale, list) and all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in scale)
            if not numbers or len(scale) != rank:
                _field(scale, f"{where}[{k}].scale", (), f"a list of {rank} numbers, one per axis")
            return [float(v) for v in scale]
    return [1.0] * rank


def _datasets(attrs: dict[str, Any]) -> tuple[dict[str, Any], list[str]]:
    """The first multiscale image of the metadata and the paths of its levels."""
    multiscales = _field(attrs["multiscales"], "multiscales", list, "a list of images")
    multiscale = _field(multiscales[0], "multiscales[0]", dict, "an image")
    datasets = _field(multiscale.get("datasets"), "multiscales[0].datasets", list, "a list of levels")
    paths = []
    for k, dataset in enumerate(datasets):
        _field(dataset, f"multiscales[0].datasets[{k}]", dict, "a level")
        paths.append(_field(dataset.get("path"), f"multiscales[0].datasets[{k}].path", str, "the path of a level"))
    return multiscale, paths


def read(path: Path, max_pixels: int) -> tuple[np.ndarray, dict[str, Any]]:
    """The full-resolution pixels of an OME-Zarr image, and what its labels need.

    Parameters
    ----------
    path : Path
        The image's folder.
    max_pixels : int
        The most values read, checked from the metadata before any pixel
        is read.

    Returns
    -------
    pixels : numpy.ndarray
        The first (full-resolution) level, its 2 or 3 spatial axes last.
    info : dict
        ``axes`` (their names), ``ndim`` (the spatial rank), ``scale`` (of
        the first level), ``shapes`` (of every level), ``format`` (the
        Zarr format) and ``transforms`` (the coordinateTransformations of
        every level and of the whole image; None without them), for
        `write_labels`; ``spacing`` (of the spatial axes, in array order)
        and its ``unit``, both None unless every spatial axis names a unit
        of length.

    Raises
    ------
    FileError
        When zarr is missing, the folder is not an OME-Zarr image, its
        metadata are malformed, its axes are not 2 or 3 spatial ones last,
        it is larger than `max_pixels`, or it cannot be read.
    """
    attrs = _attributes(path)
    if attrs is None:
        raise FileError("is not an OME-Zarr image (no multiscales in its metadata)")
    zarr = require("zarr", "zarr")
    multiscale, paths = _datasets(attrs)
    try:
        group = zarr.open_group(str(path), mode="r")
        levels = [group[name] for name in paths]
    except Exception as error:
        raise FileError(f"cannot open it as OME-Zarr: {one_line(error)}") from None
    full = levels[0]
    header = {"shape": tuple(full.shape), "dtype": full.dtype}
    try:
        axes = _axes(multiscale, full.ndim)
        space = [i for i, name in enumerate(axes) if name in SPACE]
        if len(space) not in (2, 3) or space != list(range(full.ndim - len(space), full.ndim)):
            raise FileError(f"has axes {''.join(axes)}; velk-srm takes 2 or 3 spatial axes (z, y, x) last")
        scale = _scale(multiscale["datasets"][0], full.ndim)
        check_size(tuple(full.shape), max_pixels)
    except FileError as error:
        raise error.declared(header) from None
    try:
        pixels = np.asarray(full[...])
    except MemoryError:
        raise FileError("not enough memory to read it") from None
    except Exception as error:
        raise FileError(f"cannot read it as OME-Zarr: {one_line(error)}") from None
    spacing, unit = _spacing(multiscale, space, scale) or (None, None)
    info = {
        "axes": axes,
        "ndim": len(space),
        "scale": scale,
        "shapes": [tuple(level.shape) for level in levels],
        "format": group.info._zarr_format,
        "transforms": _transforms(multiscale),
        "spacing": spacing,
        "unit": unit,
    }
    return pixels, info


def _spacing(multiscale: dict[str, Any], space: list[int], scale: list[float]) -> tuple[tuple[float, ...], str] | None:
    """The spacing of the spatial axes of the first level: its scale, times
    the scale of the whole image where there is one, in the units that the
    axes name; None when an axis names none (NGFF before 0.4: none do)."""
    axes = multiscale.get("axes")
    if not isinstance(axes, list) or not all(isinstance(axes[k], dict) for k in space):
        return None
    whole = [1.0] * len(scale)
    for transform in multiscale.get("coordinateTransformations") or ():
        if isinstance(transform, dict) and transform.get("type") == "scale":
            values = transform.get("scale")
            if isinstance(values, list) and len(values) == len(scale):
                whole = values
    try:
        return physical([(scale[k] * float(whole[k]), axes[k].get("unit")) for k in space])
    except (TypeError, ValueError):
        return None


def _transforms(multiscale: dict[str, Any]) -> dict[str, Any] | None:
    """The coordinateTransformations of the image, of each level and of the
    whole, for its labels to carry as they are; None when its levels have
    none (NGFF before 0.4)."""
    levels = [dataset.get("coordinateTransformations") for dataset in multiscale["datasets"]]
    if not all(isinstance(transforms, list) for transforms in levels):
        return None
    return {"levels": levels, "image": multiscale.get("coordinateTransformations")}


def _downsampled(labels: np.ndarray, shapes: list[tuple[int, ...]], axes: list[str]) -> list[np.ndarray]:
    """The levels of a label pyramid of exactly the image's shapes.

    Labels are picked, never interpolated: each pixel of a level takes the
    label of the full-resolution pixel under its centre, the level covering
    the full level's extent (as ome-zarr lays out the levels it writes).

    Parameters
    ----------
    labels : numpy.ndarray
        The labels of the full-resolution level, with the image's axes.
    shapes : list of tuple of int
        The shapes of the image's levels, the full one first.
    axes : list of str
        The names of the axes; only the spatial ones (z, y, x) are
        downsampled, the others keep the labels' own extent (a channel axis
        of length 1).

    Returns
    -------
    list of numpy.ndarray
        `labels` itself, then one array per further level.
    """
    levels = [labels]
    for shape in shapes[1:]:
        picks = []
        for k, axis in enumerate(axes):
            full = labels.shape[k]
            size = shape[k] if axis in SPACE else full
            # The pixel that holds the centre (i + 1/2) * full / size, in integers.
            picks.append((2 * np.arange(size) + 1) * full // (2 * size))
        levels.append(labels[np.ix_(*picks)])
    return levels


def write_labels(image: Path, name: str, labels: np.ndarray, info: dict[str, Any], q: float) -> None:
    """Write labels as the group `image/labels/name`, with the image's pyramid and pixel sizes.

    The group is written whole in a temporary folder, then renamed into
    place and listed under the lock of `labels/`: a group of that name
    already there is replaced only then, and kept (still listed) when the
    write fails or is interrupted. The check of `commit_check()`, if any,
    runs just before the rename.

    Parameters
    ----------
    image : Path
        The image's folder.
    name : str
        The name of the labels group (see `label_name`).
    labels : numpy.ndarray
        The labels of the full-resolution level; the other levels are
        picked from them, of exactly the shapes of the image's levels.
    info : dict
        What `read` says of the image.
    q : float
        The Q they were segmented with, recorded in their metadata.

    Raises
    ------
    FileError
        When zarr or ome-zarr is missing, or the group cannot be written.
    """
    zarr = require("zarr", "zarr")
    require("ome_zarr.writer", "ome-zarr")  # says what to install when it is missing
    writer = importlib.import_module("ome_zarr.writer")
    formats = importlib.import_module("ome_zarr.format")
    axes = info["axes"]
    # Factors rounded from the shapes' ratios would give coarse levels of
    # other shapes than the image's (41 x 47 pixels: 5 x 4 beside 5 x 5).
    pyramid = _downsampled(labels, info["shapes"], axes)
    zarr_format = info.get("format") or zarr.open_group(str(image), mode="r").metadata.zarr_format
    # Named, not ome-zarr's current default, so that labels keep the image's version.
    fmt = formats.FormatV04() if zarr_format == 2 else formats.FormatV05()
    folder = image / "labels"
    target = folder / name
    try:
        # mkdir is atomic, so two writers starting at once both find the
        # folder; its group metadata is then written under the lock.
        folder.mkdir(exist_ok=True)
        with _locked(folder):
            if not _is_group(folder):
                zarr.open_group(str(folder), mode="a", zarr_format=zarr_format)
            staging = temporary_folder(folder, name)
            # Held until the staging folder is gone: remove_leftovers() takes
            # a folder nobody holds for one whose writer was killed.
            try:
                hold = _hold(staging)
            except BaseException:
                os.rmdir(staging)
                raise
    except OSError as error:
        raise FileError(f"cannot write {target}: {error.strerror or error}") from None
    try:
        # ome-zarr writes `labels/name` below the group it is given and lists
        # it there: given the staging folder, it names the group by its final
        # name and leaves the image's own list to _place().
        staged = zarr.open_group(str(staging), mode="a", zarr_format=zarr_format)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # ome-zarr's notices about its own coming changes
            writer.write_multiscale_labels(
                pyramid, staged, name=name, fmt=fmt, axes=axes, scale=dict(zip(axes, info["scale"])),
                # Q is recorded beside the link back to the image.
                label_metadata={"source": {"image": "../../"}, "velk-srm": description(q)},
            )
        if info.get("transforms"):
            _carry_transforms(staged["labels"][name], info["transforms"], writer, fmt)
        with _locked(folder):
            before_commit()
            _place(staging, name, folder, zarr, writer, fmt)
    except OSError as error:
        raise FileError(f"cannot write {target}: {error.strerror or error}") from None
    finally:
        # What is left there: the group replaced, or a write cut short.
        shutil.rmtree(staging, ignore_errors=True)
        os.close(hold)


def _carry_transforms(group: Any, transforms: dict[str, Any], writer: Any, fmt: Any) -> None:
    """Give the labels' levels the image's own coordinateTransformations:
    ome-zarr derives them from the shapes, which places a level as the
    image does only when the image was written so."""
    multiscales = writer.get_metadata(group)["multiscales"]
    for dataset, level in zip(multiscales[0]["datasets"], transforms["levels"]):
        dataset["coordinateTransformations"] = level
    if transforms["image"] is not None:
        multiscales[0]["coordinateTransformations"] = transforms["image"]
    writer.add_metadata(group, {"multiscales": multiscales}, fmt=fmt)


def _place(staging: Path, name: str, folder: Path, zarr: Any, writer: Any, fmt: Any) -> None:
    """Rename the group written in `staging` into `folder`, the group it
    replaces aside into `staging`, and list it; called under the lock."""
    group = zarr.open_group(str(folder), mode="r+")
    listed = list(writer.get_metadata(group).get("labels", []))
    written, target, aside = staging / "labels" / name, folder / name, staging / REPLACED
    replacing = os.path.lexists(target)
    placed = False
    try:
        if replacing:
            os.rename(target, aside)
        os.rename(written, target)
        placed = True
        names = [*dict.fromkeys([*listed, name])]  # once, however often it is written
        if names != listed:
            # zarr writes metadata through a temporary file: the list is the
            # old one or the new one.
            writer.add_metadata(group, {"labels": names}, fmt=fmt)
    except BaseException:
        # Back as they were; the caller removes the staging folder.
        if placed:
            os.rename(target, written)
        if replacing:
            os.rename(aside, target)
        raise


def has_labels(image: Path, name: str) -> bool:
    """Whether `image/labels/name` is a whole labels group, listed in `labels/`.

    Parameters
    ----------
    image : Path
        The image's folder; only metadata are read.
    name : str
        The name of the labels group.

    Returns
    -------
    bool
        True when `labels/` lists it and its own metadata are complete
        (``image-label``, which ome-zarr writes last).
    """
    listed = _ome(image / "labels") or {}
    group = _ome(image / "labels" / name) or {}
    # ome-zarr writes image-label last.
    return name in listed.get("labels", []) and bool(group.get("multiscales")) and "image-label" in group


def remove_leftovers(image: Path, name: str) -> None:
    """Remove what `write_labels` left for `name` when its process was killed.

    A killed writer (SIGKILL, out of memory) could not clean up. A group it
    had moved aside to replace, and not yet replaced, goes back in place;
    the folder of a writer still at work is left alone. Nothing is raised:
    what cannot be listed or removed is passed over.

    Parameters
    ----------
    image : Path
        The image's folder.
    name : str
        The name of the labels group.
    """
    folder = image / "labels"
    try:
        ours = temporaries(os.listdir(folder), [name])
        if not ours:
            return
        with _locked(folder):
            for staging in ours:
                _remove_leftover(folder / staging, folder / name)
    except OSError:
        pass  # not ours to remove, or already gone


def _remove_leftover(staging: Path, target: Path) -> None:
    try:
        hold = os.open(staging, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        try:
            fcntl.flock(hold, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # its writer is alive
        if os.path.isdir(staging / REPLACED) and not os.path.lexists(target):
            os.rename(staging / REPLACED, target)
        shutil.rmtree(staging, ignore_errors=True)
    finally:
        os.close(hold)


def _hold(folder: Path) -> int:
    """An open descriptor of `folder` with an exclusive lock on it."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


@contextmanager
def _locked(folder: Path) -> Iterator[None]:
    """An exclusive lock on the folder itself, so no lock file is left
    behind. flock locks belong to an open file description: each call opens
    its own, so the lock holds between threads as well as processes, and
    goes with its process when that is killed."""
    descriptor = _hold(folder)
    try:
        yield
    finally:
        os.close(descriptor)


def _is_group(folder: Path) -> bool:
    return (folder / "zarr.json").is_file() or (folder / ".zgroup").is_file()

