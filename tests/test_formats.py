"""Files as instruments and cameras write them: the spacing, transform and
coordinate system each format states, read and kept by the results; JPEG,
BMP and WebP in, PNG out; and the lines that refuse what is not taken."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from velk_srm_tools import io, regions
from velk_srm_tools.batch.sources import TiffSource, ZarrSource

tifffile = pytest.importorskip("tifffile")
from PIL import Image  # noqa: E402


def blocks(shape: tuple[int, ...], seed: int = 3) -> np.ndarray:
    """Flat blocks of 8-bit levels with a little noise."""
    rng = np.random.default_rng(seed)
    coarse = np.kron(rng.integers(0, 4, size=(-(-shape[0] // 8), -(-shape[1] // 8))), np.ones((8, 8), int))
    return (coarse[: shape[0], : shape[1]] * 60 + rng.integers(0, 8, size=shape[:2])).astype(np.uint8)


# ---- where the pixels are ------------------------------------------------------------------

# GeoKeys: model type, raster type, the EPSG codes, a citation, the linear unit.
MODEL, RASTER, GEOGRAPHIC, PROJECTED, CITATION, LINEAR = 1024, 1025, 2048, 3072, 3073, 3076
USER_DEFINED = 32767


def geotiff(path: Path, keys: dict[int, int | str], scale: tuple[float, ...] | None = None,
            tie: tuple[float, ...] | None = None, matrix: tuple[float, ...] | None = None) -> None:
    """A GeoTIFF of blocks with these GeoKeys (text ones in the ASCII parameters)."""
    directory = [1, 1, 0, len(keys)]
    text = ""
    for key, value in sorted(keys.items()):
        if isinstance(value, str):
            directory += [key, 34737, len(value) + 1, len(text)]
            text += value + "|"
        else:
            directory += [key, 0, 1, value]
    tags = [(34735, "H", len(directory), directory, True)]
    if text:
        tags.append((34737, "s", 0, text, True))
    if matrix is not None:
        tags.append((34264, "d", 16, matrix, True))
    else:
        tags += [(33550, "d", 3, scale, True), (33922, "d", 6, tie, True)]
    tifffile.imwrite(path, blocks((24, 32)), extratags=tags)


def _esri_utm() -> str:
    pyproj = pytest.importorskip("pyproj")
    return "ESRI PE String = " + pyproj.CRS("EPSG:32633").to_wkt("WKT1_ESRI")


# Each file: how to make it, and the spacing, unit, transform and coordinate system it states.
PLACES: dict[str, tuple[Callable[[Path], None], tuple[Any, ...]]] = {
    "OME-TIFF, Z in another unit": (
        lambda p: tifffile.imwrite(p, np.stack([blocks((24, 32), k) for k in range(3)]), ome=True, photometric="minisblack",
                                   metadata={
            "axes": "ZYX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.25, "PhysicalSizeZ": 2000,
            "PhysicalSizeZUnit": "nm"}),
        ((2.0, 0.25, 0.5), "\u00b5m", None, None)),
    "ImageJ stack": (
        lambda p: tifffile.imwrite(p, np.stack([blocks((24, 32), k) for k in range(3)]), imagej=True,
                                   resolution=(2.0, 4.0), metadata={"axes": "ZYX", "unit": "micron", "spacing": 3.0}),
        ((3.0, 0.25, 0.5), "\u00b5m", None, None)),
    "ImageJ in pixels": (
        lambda p: tifffile.imwrite(p, blocks((24, 32)), imagej=True, resolution=(2.0, 2.0), metadata={"unit": "pixel"}),
        (None, None, None, None)),
    "resolution in centimetres": (
        lambda p: tifffile.imwrite(p, blocks((24, 32)), resolution=(2.5, 5.0), resolutionunit="CENTIMETER"),
        ((2.0, 4.0), "mm", None, None)),
    "72 dpi, a screen's default": (
        lambda p: tifffile.imwrite(p, blocks((24, 32)), resolution=(72, 72), resolutionunit="INCH"),
        (None, None, None, None)),
    "projected GeoTIFF": (
        lambda p: geotiff(p, {MODEL: 1, RASTER: 1, PROJECTED: 32633, LINEAR: 9001}, scale=(30.0, 20.0, 0.0),
                          tie=(0, 0, 0, 500000.0, 4000000.0, 0)),
        ((20.0, 30.0), "m", (30.0, 0.0, 500000.0, 0.0, -20.0, 4000000.0), "EPSG:32633")),
    # A tie point at a pixel's centre: the corner is half a pixel off, as GDAL places it; degrees give no spacing.
    "geographic GeoTIFF, pixel is point": (
        lambda p: geotiff(p, {MODEL: 2, RASTER: 2, GEOGRAPHIC: 4326}, scale=(0.5, 0.25, 0.0),
                          tie=(0, 0, 0, 10.0, 50.0, 0)),
        (None, None, (0.5, 0.0, 9.75, 0.0, -0.25, 50.125), "EPSG:4326")),
    "GeoTIFF transformation in feet": (
        lambda p: geotiff(p, {MODEL: 1, RASTER: 1, PROJECTED: 2263, LINEAR: 9002},
                          matrix=(10.0, 0, 0, 1e6, 0, -5.0, 0, 5e5, 0, 0, 0, 0, 0, 0, 0, 1)),
        ((1.524, 3.048), "m", (10.0, 0.0, 1e6, 0.0, -5.0, 5e5), "EPSG:2263")),
}


@pytest.mark.parametrize("make, stated", PLACES.values(), ids=PLACES.keys())
def test_spacing_transform_and_crs_are_read_and_kept_by_the_results(tmp_path, velk_srm, make, stated):
    make(tmp_path / "in.tif")
    spacing, unit, transform, crs = stated

    run = velk_srm("in.tif", "--labels")

    assert run.status == 0, run.err
    for name in ("in.tif", "in_srm.tif", "in_srm_labels.tif"):
        image = io.read(tmp_path / name)
        assert image.spacing == pytest.approx(spacing) and image.unit == unit, name
        assert image.transform == pytest.approx(transform) and image.crs == crs, name
    # What the pipeline gets.
    pixels = TiffSource(tmp_path / "in.tif").read(io.MAX_PIXELS, None, None)
    assert (pixels.spacing, pixels.unit, pixels.transform, pixels.crs) == (image.spacing, unit, image.transform, crs)


def test_a_user_defined_projection_is_taken_from_its_citation(tmp_path):
    pyproj = pytest.importorskip("pyproj")
    geotiff(tmp_path / "in.tif", {MODEL: 1, RASTER: 1, PROJECTED: USER_DEFINED, CITATION: _esri_utm(), LINEAR: 9001},
            scale=(30.0, 30.0, 0.0), tie=(0, 0, 0, 500000.0, 4000000.0, 0))
    image = io.read(tmp_path / "in.tif")
    assert pyproj.CRS(image.crs).equals(pyproj.CRS.from_user_input(_esri_utm().split(" = ", 1)[1]))
    assert image.spacing == (30.0, 30.0) and image.unit == "m"


def test_ome_zarr_spacing_is_its_scale_in_the_units_of_its_axes(tmp_path):
    zarr = pytest.importorskip("zarr")
    writer = pytest.importorskip("ome_zarr.writer")
    group = zarr.open_group(str(tmp_path / "img.zarr"), mode="w", zarr_format=2)
    volume = np.stack([blocks((24, 32), k) for k in range(4)])
    writer.write_image(volume, group, axes="zyx", scale={"z": 2.0, "y": 0.5, "x": 250.0}, scale_factors=(2,),
                       axes_units={"z": "micrometer", "y": "micrometer", "x": "nanometer"})
    pixels = ZarrSource(tmp_path / "img.zarr").read(io.MAX_PIXELS, None, None)
    assert pixels.spacing == (2000.0, 500.0, 250.0) and pixels.unit == "nm"


# ---- JPEG, BMP and WebP ----------------------------------------------------------------------


@pytest.mark.parametrize("name, mode", [("photo.jpg", "L"), ("photo.bmp", "P"), ("photo.webp", "RGBA"),
                                        ("photo.JPEG", "RGB")])
def test_jpeg_bmp_and_webp_give_png_results(tmp_path, velk_srm, name, mode):
    grey = blocks((32, 40))
    picture = Image.fromarray(np.stack([grey, 255 - grey, grey // 2], axis=2)).convert(mode)
    picture.save(tmp_path / name, **({"lossless": True} if name.endswith("webp") else {}))
    with Image.open(tmp_path / name) as decoded:
        pixels = np.asarray(decoded.convert("L" if mode == "L" else "RGB"))

    run = velk_srm(name, "--labels")

    assert run.status == 0 and run.problems() == [], run.err
    found = regions(pixels, 32.0, channel_axis=None if mode == "L" else 2)
    stem = name.rsplit(".", 1)[0]
    with Image.open(tmp_path / f"{stem}_srm.png", formats=["PNG"]) as result:
        np.testing.assert_array_equal(np.asarray(result), found.means)
    np.testing.assert_array_equal(tifffile.imread(tmp_path / f"{stem}_srm_labels.tif"), found.labels)


PHOTO_REFUSALS = {
    "a.jpg and a.png write one result": (
        lambda d: [Image.fromarray(blocks((16, 16))).save(d / n) for n in ("a.jpg", "a.png")], ["."], 1,
        ["a.png", "is also the output of", "a.jpg"]),
    "-o of the input's format": (
        lambda d: Image.fromarray(blocks((16, 16))).save(d / "a.webp"), ["a.webp", "-o", "r.webp"], 1,
        ["output r.webp must be a PNG file (.png): the results of WebP files are written as PNG"]),
    "CMYK": (lambda d: Image.fromarray(blocks((16, 16))).convert("CMYK").save(d / "c.jpg"), ["c.jpg"], 1,
             ["c.jpg: has Pillow mode CMYK", "8-bit greyscale, colour or palette JPEG"]),
    "a PNG named .jpg": (lambda d: Image.fromarray(blocks((16, 16))).save(d / "p.jpg", format="PNG"), ["p.jpg"], 1,
                         ["p.jpg: is not a JPEG file"]),
    "another extension": (lambda d: (d / "x.gif").write_bytes(b"GIF89a"), ["x.gif"], 1,
                          ["unsupported file type '.gif'", ".jpg", ".webp", "OME-Zarr image"]),
    "a folder of none": (lambda d: (d / "empty").mkdir(), ["empty"], 1,
                         ["empty: folder holds no .png", ".bmp", ".webp file nor OME-Zarr image"]),
}


@pytest.mark.parametrize("make, args, status, fragments", PHOTO_REFUSALS.values(), ids=PHOTO_REFUSALS.keys())
def test_what_is_not_taken_is_one_line_naming_what_is(tmp_path, velk_srm, make, args, status, fragments):
    make(tmp_path)
    run = velk_srm(*args)
    run.one_line(status, *fragments)
