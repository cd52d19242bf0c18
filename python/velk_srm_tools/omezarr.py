"""OME-Zarr images on the command line: the full-resolution level of an
image is segmented, and its labels are written into the image's own
`labels/` group as the NGFF label layout describes (a multiscale label
image with `image-label` metadata, listed in `labels/`), with the pyramid
levels and pixel sizes of the image, so that napari and other viewers open
image and labels together. NGFF 0.4 images (Zarr v2) get 0.4 labels, 0.5
images (Zarr v3) 0.5 labels.

Every image of a stack (the axes before the spatial ones: time, channel)
is segmented on its own, numbered 1..R.
"""

from __future__ import annotations

import json
import shutil
import time
import warnings
from pathlib import Path
from typing import Any

import numpy as np

from . import files, regions
from .files import FileError

SPACE = ("z", "y", "x")


def is_image(path: Path) -> bool:
    """True for a folder that holds an OME-Zarr multiscale image (read from its metadata only)."""
    return _attributes(path) is not None


def _attributes(path: Path) -> dict[str, Any] | None:
    """The OME attributes of a Zarr group: `.zattrs` (Zarr v2) or the `ome`
    key of `zarr.json` (v3); None when the folder holds no multiscale image."""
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
        if isinstance(attrs, dict) and attrs.get("multiscales"):
            return attrs
    return None


def label_name(q_tag: str) -> str:
    return f"{q_tag.lstrip('_')}_srm" if q_tag else "srm"


def _axes(multiscale: dict[str, Any], rank: int) -> list[str]:
    axes = multiscale.get("axes")
    if axes is None:  # NGFF 0.1 and 0.2: always five
        names = ["t", "c", "z", "y", "x"][-rank:]
    else:
        names = [a["name"] if isinstance(a, dict) else str(a) for a in axes]
    if len(names) != rank:
        raise FileError(f"names {len(names)} axes for an array of rank {rank}")
    return names


def _scale(dataset: dict[str, Any], rank: int) -> list[float]:
    for transform in dataset.get("coordinateTransformations", []):
        if transform.get("type") == "scale":
            return [float(v) for v in transform["scale"]]
    return [1.0] * rank


def read(path: Path, max_pixels: int) -> tuple[np.ndarray, dict[str, Any]]:
    """The full-resolution pixels, and what the labels need: axes, pixel
    sizes and the pyramid's shapes."""
    attrs = _attributes(path)
    if attrs is None:
        raise FileError("is not an OME-Zarr image (no multiscales in its metadata)")
    zarr = files.require("zarr", "zarr")
    multiscale = attrs["multiscales"][0]
    datasets = multiscale["datasets"]
    try:
        group = zarr.open_group(str(path), mode="r")
        levels = [group[d["path"]] for d in datasets]
    except Exception as error:
        raise FileError(f"cannot open it as OME-Zarr: {files.one_line(error)}") from None
    full = levels[0]
    axes = _axes(multiscale, full.ndim)
    space = [i for i, name in enumerate(axes) if name in SPACE]
    if len(space) not in (2, 3) or space != list(range(full.ndim - len(space), full.ndim)):
        raise FileError(f"has axes {''.join(axes)}; velk-srm takes 2 or 3 spatial axes (z, y, x) last")
    files.check_size(tuple(full.shape), max_pixels)
    try:
        pixels = np.asarray(full[...])
    except MemoryError:
        raise FileError("not enough memory to read it") from None
    except Exception as error:
        raise FileError(f"cannot read it as OME-Zarr: {files.one_line(error)}") from None
    info = {
        "axes": axes,
        "ndim": len(space),
        "scale": _scale(datasets[0], full.ndim),
        "shapes": [tuple(level.shape) for level in levels],
        "format": group.info._zarr_format,
    }
    return pixels, info


def _segment(pixels: np.ndarray, ndim: int, q: float, bits: int | None, min_size: int, progress: Any) -> tuple[np.ndarray, dict[str, np.ndarray], int]:
    """Labels of each image of the stack, and one table with their index."""
    lead = pixels.ndim - ndim
    labels = np.empty(pixels.shape, dtype=np.uint32)
    parts = []
    for index in np.ndindex(*pixels.shape[:lead]):
        found = regions(pixels[index], q, bits=bits, min_size=min_size, progress=progress)
        labels[index] = found.labels
        part = {f"image-{axis}": np.full(found.count, at, dtype=np.int64) for axis, at in enumerate(index)}
        part.update(found.table)
        parts.append(part)
    table = {name: np.concatenate([p[name] for p in parts]) for name in parts[0]} if parts else {}
    return labels, table, sum(len(p["label"]) for p in parts)


def write_labels(image: Path, name: str, labels: np.ndarray, info: dict[str, Any], q: float) -> None:
    """The labels as `image/labels/name`, with the image's pyramid and pixel sizes.

    A failed or interrupted write removes what it began, so the labels are
    whole or absent (short of the process being killed)."""
    zarr = files.require("zarr", "zarr")
    writer = files.require("ome_zarr.writer", "ome-zarr").writer
    axes = info["axes"]
    shapes = info["shapes"]
    factors = [
        {axis: max(1, round(shapes[0][k] / shape[k])) for k, axis in enumerate(axes) if axis in SPACE}
        for shape in shapes[1:]
    ]
    group = zarr.open_group(str(image), mode="a")
    target = image / "labels" / name
    listed = _label_list(group)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # ome-zarr's notices about its own coming changes
            writer.write_labels(
                labels, group, name=name, axes=axes,
                scale=dict(zip(axes, info["scale"])), scale_factors=factors,
                # Q is recorded beside the link back to the image.
                label_metadata={"source": {"image": "../../"}, "velk-srm": files.description(q)},
            )
        # Written again under the same name, it would be listed twice.
        _set_label_list(group, [*dict.fromkeys([*listed, name])])
    except BaseException as error:
        shutil.rmtree(target, ignore_errors=True)
        try:
            _set_label_list(group, [n for n in listed if n != name])
        except Exception:
            pass
        if isinstance(error, OSError):
            raise FileError(f"cannot write {target}: {error.strerror or error}") from None
        raise


def _label_list(group: Any) -> list[str]:
    if "labels" not in group:
        return []
    attrs = dict(group["labels"].attrs)
    return list(attrs.get("ome", attrs).get("labels", []))


def _set_label_list(group: Any, names: list[str]) -> None:
    labels = group["labels"]
    if "ome" in labels.attrs:
        ome = dict(labels.attrs["ome"])
        ome["labels"] = names
        labels.attrs["ome"] = ome
    else:
        labels.attrs["labels"] = names


def process(job: Any, outcome: Any, progress: Any) -> None:
    """Segment one OME-Zarr image for the command line: its labels are the result."""
    started = time.monotonic()
    pixels, info = read(job.source, job.max_pixels)
    if pixels.dtype.kind == "u" and not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    if pixels.dtype not in (np.uint8, np.uint16, np.uint32):
        raise FileError(f"has {pixels.dtype} pixels; velk-srm segments uint8, uint16 or uint32 OME-Zarr images")
    try:
        labels, table, count = _segment(pixels, info["ndim"], job.q, job.bits, job.min_size, progress)
    except ValueError as error:
        raise FileError(files.one_line(error)) from None
    outcome.shape, outcome.dtype, outcome.regions = pixels.shape, str(pixels.dtype), count
    write_labels(job.source, job.target.name, labels, info, job.q)
    outcome.written.append(job.target)
    if job.table is not None:
        files.write_table(job.table, table)
        outcome.written.append(job.table)
    outcome.seconds = time.monotonic() - started
