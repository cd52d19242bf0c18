"""Files as instruments and cameras write them: the spacing, transform and
coordinate system each format states, read and kept by the results; DICOM
files and series folders in Hounsfield units; JPEG, BMP and WebP in, PNG
out; and the lines that refuse what is not taken."""

from __future__ import annotations

import shutil
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from cli_run import run_cli

from velk_srm_tools import io, regions, to_levels
from velk_srm_tools.batch.sources import TiffSource, ZarrSource

tifffile = pytest.importorskip("tifffile")
pydicom = pytest.importorskip("pydicom")
from PIL import Image  # noqa: E402
from pydicom.data import get_testdata_file  # noqa: E402
from pydicom.pixels import apply_modality_lut  # noqa: E402

CT = get_testdata_file("CT_small.dcm")  # 128 x 128 int16, RescaleIntercept -1024, PixelSpacing 0.661468 mm
CT_SPACING = (0.661468, 0.661468)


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


# ---- DICOM ---------------------------------------------------------------------------------


def hounsfield(ds: Any) -> np.ndarray:
    """The values a DICOM dataset measures, as pydicom rescales them."""
    return apply_modality_lut(ds.pixel_array, ds)


def series(folder: Path, names: list[str], steps: list[float], **changes: Any) -> list[np.ndarray]:
    """Slices of CT_small.dcm as one series in `folder`, the k-th file
    `names[k]` at `steps[k]` mm along the normal and rolled by 20 k rows so
    that their order shows; the slices' values, in the files' order."""
    folder.mkdir(exist_ok=True)
    uid = pydicom.uid.generate_uid()
    values = []
    for k, (name, step) in enumerate(zip(names, steps)):
        ds = pydicom.dcmread(CT)
        ds.PixelData = np.roll(ds.pixel_array, 20 * k, axis=0).tobytes()
        ds.SeriesInstanceUID, ds.SeriesDescription, ds.InstanceNumber = uid, "CT head/neck", len(names) - k
        ds.ImagePositionPatient = [-158.1, -179.0, -75.7 + step]
        for keyword, value in changes.items():
            setattr(ds, keyword, value)
        ds.save_as(folder / name)
        values.append(hounsfield(ds))
    return values


def test_a_dicom_file_gives_hounsfield_units_and_a_tiff_with_its_spacing(tmp_path):
    shutil.copy(CT, tmp_path / "ct.dcm")
    expected = hounsfield(pydicom.dcmread(CT))

    run = run_cli("ct.dcm", "--labels", cwd=tmp_path)

    assert run.status == 0 and run.problems() == [], run.err
    result, labels = io.read(tmp_path / "ct_srm.tif"), io.read(tmp_path / "ct_srm_labels.tif")
    assert result.pixels.dtype == np.int16 and expected.min() < 0  # CT stays signed, in HU
    found = regions(expected.astype(np.int16), 32.0)
    np.testing.assert_array_equal(result.pixels, found.means)
    np.testing.assert_array_equal(labels.pixels, found.labels)
    assert result.spacing == labels.spacing == CT_SPACING and result.unit == "mm"


def test_a_folder_of_dicom_series_gives_one_volume_per_series(tmp_path):
    # Named and numbered against their order along the normal; one without an extension.
    slices = series(tmp_path / "scans", ["b.dcm", "c", "a.dcm"], [2.5, 5.0, 0.0])
    other = series(tmp_path / "scans", ["z.dcm"], [0.0])  # another series of the same description
    (tmp_path / "scans" / "notes.txt").write_text("not an image")

    run = run_cli("scans", "--labels", cwd=tmp_path)

    assert run.status == 0 and run.problems() == [], run.err
    volume = io.read(tmp_path / "scans_srm" / "CT_head_neck.tif")
    expected = regions(np.stack([slices[2], slices[0], slices[1]]).astype(np.int16), 32.0)
    np.testing.assert_array_equal(volume.pixels, expected.means)
    assert volume.spacing == pytest.approx((2.5, *CT_SPACING)) and volume.unit == "mm"
    labels = io.read(tmp_path / "scans_srm" / "CT_head_neck_labels.tif")
    np.testing.assert_array_equal(labels.pixels, expected.labels)
    single = io.read(tmp_path / "scans_srm" / "CT_head_neck_2.tif")
    np.testing.assert_array_equal(single.pixels, regions(other[0].astype(np.int16), 32.0).means)


def test_a_fractional_rescale_needs_cast_and_is_not_rounded(tmp_path):
    ds = pydicom.dcmread(CT)
    ds.RescaleSlope = 0.5
    ds.save_as(tmp_path / "half.dcm")

    refused = run_cli("half.dcm", cwd=tmp_path)
    cast = run_cli("half.dcm", "--cast", "uint16", cwd=tmp_path)

    refused.one_line(1, "half.dcm: has floating-point pixels", "--cast", "RescaleSlope 0.5", "fractional")
    assert cast.status == 0, cast.err
    expected = regions(to_levels(hounsfield(ds), bits=16), 32.0).means
    np.testing.assert_array_equal(io.read(tmp_path / "half_srm.tif").pixels, expected)


def _two_at_one_place(folder: Path) -> None:
    series(folder, ["a.dcm", "b.dcm"], [0.0, 0.0])


def _sizes_differ(folder: Path) -> None:
    series(folder, ["a.dcm", "b.dcm"], [0.0, 2.0])
    ds = pydicom.dcmread(folder / "b.dcm")
    ds.PixelData, ds.Rows, ds.Columns = ds.pixel_array[:64, :64].copy().tobytes(), 64, 64
    ds.save_as(folder / "b.dcm")


def _slice_as_table(folder: Path) -> None:
    # A slice whose name is that of the series' table: no output replaces an input.
    series(folder, ["a", "CT_head_neck_regions.csv"], [0.0, 2.0])


DICOM_REFUSALS = {
    "two slices at one position": (_two_at_one_place, ["s"], 1, ["two slices at one position", "a.dcm", "b.dcm"]),
    "slices of different sizes": (_sizes_differ, ["s"], 1, ["differ in size", "128 x 128", "b.dcm 64 x 64"]),
    "a slice missing": (lambda f: series(f, ["a", "b", "c", "d"], [0.0, 2.0, 4.0, 8.0]), ["s"], 0,
                        ["warning: its slices are unevenly spaced", "2 to 4 mm", "median step, 2 mm"]),
    "an output over a slice": (_slice_as_table, ["s", "-o", "s", "--table"], 1,
                               ["output s/CT_head_neck_regions.csv would overwrite the input"]),
    "a .dcm that is none": (lambda f: (f.mkdir(), (f / "x.dcm").write_bytes(b"\x00" * 300)), ["s"], 1,
                            ["s/x.dcm: is not a DICOM file"]),
    "--series": (lambda f: series(f, ["a.dcm"], [0.0]), ["s/a.dcm", "--series", "0"], 2,
                 ["--series does not apply to DICOM files"]),
}


@pytest.mark.parametrize("make, args, status, fragments", DICOM_REFUSALS.values(), ids=DICOM_REFUSALS.keys())
def test_dicom_series_that_cannot_be_one_volume_are_one_line(tmp_path, velk_srm, make, args, status, fragments):
    make(tmp_path / "s")
    run = velk_srm(*args)
    run.one_line(status, *fragments)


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
                          ["unsupported file type '.gif'", ".jpg", ".webp", ".dcm", "OME-Zarr image"]),
    "a folder of none": (lambda d: (d / "empty").mkdir(), ["empty"], 1,
                         ["empty: folder holds no .png", ".bmp", ".dicom file nor OME-Zarr image"]),
}


@pytest.mark.parametrize("make, args, status, fragments", PHOTO_REFUSALS.values(), ids=PHOTO_REFUSALS.keys())
def test_what_is_not_taken_is_one_line_naming_what_is(tmp_path, velk_srm, make, args, status, fragments):
    make(tmp_path)
    run = velk_srm(*args)
    run.one_line(status, *fragments)
