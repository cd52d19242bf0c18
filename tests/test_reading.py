"""Reading files as they come: damaged TIFFs read beside good ones in
threads, GeoTIFF no-data values, big-endian .npy, PNGs of every colour type
with their bit depth, samples counted against the size limit before
decoding."""

from __future__ import annotations

import importlib.metadata
import logging
import struct
import threading
import zlib
from pathlib import Path

import numpy as np

import pytest

tifffile = pytest.importorskip("tifffile")

from velk_srm_tools import io, regions  # noqa: E402


def padded_tiff(path: Path) -> None:
    """A TIFF whose one strip holds half its rows: tifffile pads it and logs that."""
    rows = np.arange(64 * 64, dtype=np.uint16).reshape(64, 64)
    tifffile.imwrite(path, iter([zlib.compress(rows[:32].tobytes())]), shape=(64, 64), dtype=np.uint16,
                     compression="zlib", rowsperstrip=64)


def test_a_good_tiff_read_beside_damaged_ones_in_threads_is_good(tmp_path):
    padded_tiff(tmp_path / "bad.tif")
    good = np.arange(200 * 300, dtype=np.uint16).reshape(200, 300)
    tifffile.imwrite(tmp_path / "good.tif", good, compression="zlib")
    verdicts: dict[str, list[str]] = {"good": [], "bad": []}

    def read(name: str) -> None:
        for _ in range(30):
            try:
                image = io.read(tmp_path / f"{name}.tif")
                assert np.array_equal(image.pixels, good)
                verdicts[name].append("read")
            except io.FileError as error:
                verdicts[name].append(str(error))

    threads = [threading.Thread(target=read, args=(name,)) for name in ("good", "bad", "bad")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert verdicts["good"] == ["read"] * 30
    # tifffile pads a short strip and logs it; its releases for Python 3.11 raise instead
    assert len(verdicts["bad"]) == 60
    assert all(v.startswith(("is damaged: truncated strip", "is damaged: corrupted strip")) for v in verdicts["bad"])


@pytest.mark.parametrize(
    "dtype, text, nodata",
    [(np.uint16, "0.0", 0.0), (np.uint16, "-9999", -9999.0), (np.float32, "nan", None), (np.uint8, "none", None)],
    ids=["integer as float text", "outside the type", "nan", "not a number"],
)
def test_geotiff_no_data_is_read_from_its_text_and_is_no_damage(tmp_path, caplog, dtype, text, nodata):
    pixels = (np.arange(32 * 40).reshape(32, 40) % 200).astype(dtype)
    tifffile.imwrite(tmp_path / "dem.tif", pixels, extratags=[(io.tiff.GDAL_NODATA, "s", 0, text, True)])
    with caplog.at_level(logging.WARNING):
        image = io.read(tmp_path / "dem.tif")
    assert np.array_equal(image.pixels, pixels)
    if nodata is None and text == "nan":
        assert image.nodata is not None and np.isnan(image.nodata)
    else:
        assert image.nodata == nodata
    assert image.notice is None  # our own reading of the tag replaces tifffile's complaint
    assert not caplog.records  # nothing of tifffile's reaches the process's log


def test_tiff_notices_that_are_not_damage_are_one_line(tmp_path, caplog):
    pixels = np.zeros((16, 16), np.uint8)
    # A description of another shape than the page's: tifffile complains, the pixels are whole.
    tifffile.imwrite(tmp_path / "odd.tif", pixels, description='{"shape": [3, 7, 7]}', metadata=None)
    with caplog.at_level(logging.WARNING):
        image = io.read(tmp_path / "odd.tif")
        assert not io.written_by_velk_srm(tmp_path / "odd.tif")
    assert np.array_equal(image.pixels, pixels)
    assert image.notice is not None and image.notice.startswith("tifffile: ") and "\n" not in image.notice
    assert not caplog.records


def png_file(path: Path, samples: np.ndarray, colour_type: int) -> None:
    """A PNG of `samples` (rows, columns[, samples per pixel]) of 8 or 16
    bits, unfiltered: Pillow writes no 16-bit PNG with alpha or colour."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    height, width = samples.shape[:2]
    depth = samples.dtype.itemsize * 8
    rows = samples.astype(samples.dtype.newbyteorder(">")).reshape(height, -1)
    raw = b"".join(b"\x00" + row.tobytes() for row in rows)
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
                     + chunk(b"IEND", b""))


def png_header(path: Path) -> tuple[int, int]:
    """The bit depth and colour type a PNG file declares."""
    data = path.read_bytes()
    return data[24], data[25]


# PNG colour types: what a pixel holds.
GREY, RGB, GREY_ALPHA, RGBA = 0, 2, 4, 6


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("colour_type", [GREY, GREY_ALPHA, RGB, RGBA], ids=["grey", "grey+alpha", "RGB", "RGBA"])
def test_a_png_is_read_and_its_result_written_with_its_bit_depth(tmp_path, velk_srm, depth, colour_type):
    imagecodecs = pytest.importorskip("imagecodecs")
    from PIL import Image
    dtype = np.uint8 if depth == 8 else np.uint16
    rng = np.random.default_rng(depth + colour_type)
    colour = colour_type in (RGB, RGBA)
    shape = (24, 30, 3 if colour else 1)
    # Flat blocks with a little noise; in 16 bits the low byte holds more of it, which 8 bits would lose.
    blocks = np.kron(rng.integers(0, 4, size=(4, 5)), np.ones((6, 6), int))[..., None]
    pixels = 100 + 25 * blocks + rng.integers(0, 4, size=shape)
    if depth == 16:
        pixels = pixels * 256 + rng.integers(0, 256, size=shape)
    pixels = pixels.astype(dtype)
    alpha = rng.integers(0, np.iinfo(dtype).max, size=(24, 30, 1), endpoint=True).astype(dtype)
    samples = np.concatenate([pixels, alpha], axis=2) if colour_type in (GREY_ALPHA, RGBA) else pixels
    png_file(tmp_path / "p.png", samples[..., 0] if colour_type == GREY else samples, colour_type)
    expected = pixels if colour else pixels[..., 0]

    image = io.read(tmp_path / "p.png")
    assert image.pixels.dtype == dtype  # never narrowed, alpha dropped
    np.testing.assert_array_equal(image.pixels, expected)
    assert image.channel_axis == (2 if colour else None)

    run = velk_srm("p.png", "-Q", "8")

    assert run.status == 0, run.err
    result = tmp_path / "p_srm.png"
    assert png_header(result) == (depth, RGB if colour else GREY)
    # Read back by another decoder than velk-srm's.
    means = regions(expected, 8.0, channel_axis=2 if colour else None).means
    np.testing.assert_array_equal(imagecodecs.png_decode(result.read_bytes()), means)
    assert not np.array_equal(means, expected)  # segmented: the noise is gone
    with Image.open(result) as written:
        assert "Q=8" in written.text["Description"]


@pytest.mark.parametrize("order", [">", "<"])
def test_npy_of_either_byte_order_reads_as_the_same_values(tmp_path, order):
    values = (np.arange(12 * 10).reshape(12, 10) * 33 + 100).astype(f"{order}u2")
    np.save(tmp_path / "a.npy", values)
    image = io.read(tmp_path / "a.npy")
    assert image.pixels.dtype == np.uint16 and image.pixels.dtype.isnative
    assert np.array_equal(image.pixels, values.astype(np.uint16))


@pytest.mark.parametrize(
    "hidden, module, package, words",
    [(("zarr", "ome_zarr"), "zarr", "zarr", ["zarr and ome-zarr are needed", "pip install zarr ome-zarr", ".[dask]"]),
     (("tifffile",), "tifffile", "tifffile", ["tifffile is needed", "pip install tifffile ", ".[cli]"])],
    ids=["OME-Zarr", "TIFF"],
)
def test_a_missing_package_is_named_with_its_partners_and_extra(monkeypatch, hidden, module, package, words):
    import sys

    for name in hidden:
        # Import fails as if not installed, also for submodules imported earlier.
        for loaded in [key for key in sys.modules if key.startswith(f"{name}.")]:
            monkeypatch.setitem(sys.modules, loaded, None)
        monkeypatch.setitem(sys.modules, name, None)
        # as do its modules that an earlier test imported
        for loaded in [key for key in sys.modules if key.startswith(name + ".")]:
            monkeypatch.setitem(sys.modules, loaded, None)
    with pytest.raises(io.FileError) as refused:
        io.require(module, package)
    for word in words:
        assert word in str(refused.value)


def test_a_package_older_than_the_code_expects_is_refused_with_what_to_install(monkeypatch):
    pytest.importorskip("ome_zarr.writer")
    real = importlib.metadata.version
    for version, refused in (("0.18.0", True), ("0.20.9", True), ("0.21.0", False), ("0.22.0rc1", False)):
        monkeypatch.setattr(importlib.metadata, "version", lambda name: version if name == "ome-zarr" else real(name))
        if refused:
            with pytest.raises(io.FileError, match=rf"ome-zarr 0\.21 or newer is needed .* has {version}: "
                               r"pip install 'ome-zarr>=0\.21' \(it needs Python 3\.12 or newer\)"):
                io.require("ome_zarr.writer", "ome-zarr")
        else:
            assert io.require("ome_zarr.writer", "ome-zarr").__name__ == "ome_zarr.writer"
