"""Reading files as they come: damaged TIFFs read beside good ones in
threads, GeoTIFF no-data values, big-endian .npy, samples counted against
the size limit before decoding."""

from __future__ import annotations

import importlib.metadata
import logging
import threading
import zlib
from pathlib import Path

import numpy as np

import pytest

tifffile = pytest.importorskip("tifffile")

from velk_srm_tools import io  # noqa: E402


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
