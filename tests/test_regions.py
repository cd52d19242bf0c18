"""regions(): the partition behind the mean image, numbered and measured.

The labels are checked against the plain reference's partition, the table
against scikit-image and NumPy counting, and the means against the classes."""

import _thread
import math
import subprocess
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from skimage.measure import label as connected_components
from skimage.measure import regionprops_table

from grids import (PROPERTIES, SETTINGS, blocks_with_noise, difference_row, images, make, nearest_sqrt, run_class,
                   spread_differences, table_mean, x87_quotient)
from reference import reference_labels, reference_regions, srm_reference
from velk_srm_tools import CollapseWarning, Regions, regions, segment
from velk_srm_tools._core import segmenter_class

PAIRS = [(np.uint8, 2), (np.uint16, 2), (np.uint32, 2), (np.uint8, 3), (np.uint16, 3), (np.uint32, 3)]
PAIR_IDS = [f"{np.dtype(d).name}-{r}d" for d, r in PAIRS]

# a single region over narrow data warns about bits=; that is not under test here
quiet = pytest.mark.filterwarnings("ignore::velk_srm_tools.CollapseWarning")


def type_bits(dtype):
    return np.dtype(dtype).itemsize * 8


def levels_of(bits):
    return None if bits is None else 2**bits


def check_table(image, r):
    """The table against regionprops and counting done here."""
    labels, table, R = r.labels, r.table, r.count
    D = image.ndim
    names = {"label", "area", "num_pixels", "intensity_mean", "intensity_min", "intensity_max", "intensity_std"}
    names |= {f"bbox-{i}" for i in range(2 * D)} | {f"centroid-{i}" for i in range(D)}
    assert set(table) == names
    for name, column in table.items():
        assert column.shape == (R,), name
    for name in ("label", "area", "num_pixels", *(f"bbox-{i}" for i in range(2 * D))):
        assert table[name].dtype == np.int64, name
    for name in ("intensity_mean", "intensity_std", *(f"centroid-{i}" for i in range(D))):
        assert table[name].dtype == np.float64, name
    assert table["intensity_min"].dtype == image.dtype and table["intensity_max"].dtype == image.dtype

    assert np.array_equal(table["label"], np.arange(1, R + 1))
    flat = labels.ravel().astype(np.int64)
    area = np.bincount(flat, minlength=R + 1)[1:]
    assert np.array_equal(table["area"], area)
    # exact: the integer sums of the values and of their squares (from
    # 16-bit halves, whose sums uint64 holds), each statistic rounded once
    x = image.ravel().astype(np.uint64)
    high, low = x >> 16, x & 0xFFFF
    sums = []
    for part in (x, high * high, high * low, low * low):
        total = np.zeros(R + 1, np.uint64)
        np.add.at(total, flat, part)
        sums.append([int(t) for t in total[1:]])
    squares = [(hh << 32) + (hl << 17) + ll for hh, hl, ll in zip(*sums[1:])]
    count = [int(n) for n in area]
    assert table["intensity_mean"].tolist() == [table_mean(s, n) for s, n in zip(sums[0], count)]
    assert table["intensity_std"].tolist() == [nearest_sqrt(Fraction(n * q - s * s, n * n))
                                               for s, q, n in zip(sums[0], squares, count)]
    if R == 0:
        return
    expected = regionprops_table(labels, intensity_image=image, properties=PROPERTIES)
    for name in names - {"intensity_mean", "intensity_std"}:
        assert np.array_equal(table[name], expected[name]), name
    # every region is one connected piece (4- or 6-connected)
    assert connected_components(labels, connectivity=1).max() == R


def check_partition(image, Q, r, bits=None, min_size=1):
    assert isinstance(r, Regions)
    expected = reference_labels(image, Q, levels=levels_of(bits), min_size=min_size)
    assert r.labels.dtype == np.uint32 and r.labels.shape == image.shape
    assert np.array_equal(r.labels, expected)
    assert type(r.count) is int and r.count == int(expected.max(initial=0))
    assert r.means.dtype == image.dtype and r.means.shape == image.shape
    if bits is None and min_size == 1:
        assert np.array_equal(r.means, run_class(image, Q))
    else:
        assert np.array_equal(r.means, srm_reference(image, Q, levels=levels_of(bits), min_size=min_size))


# ---- the partition ---------------------------------------------------------

def seeded_cases():
    seed = 0
    for dtype, rank in PAIRS:
        shape = (23, 29) if rank == 2 else (5, 6, 7)
        for kind, Q, shift, min_size in [("blocks", 32.0, 0, 1), ("gradient", 8.0, 0, 1), ("wide", 1000.0, 0, 1),
                                         ("blocks", 64.0, 3, 1), ("blocks", 256.0, 0, 6), ("narrow", 2.0, 2, 3)]:
            seed += 1
            bits = type_bits(dtype) - shift if shift else None
            yield pytest.param(dtype, shape, kind, Q, bits, min_size, seed,
                               id=f"{np.dtype(dtype).name}-{rank}d-{kind}-Q{Q}-bits{bits}-min{min_size}")


@quiet
@pytest.mark.parametrize("dtype, shape, kind, Q, bits, min_size, seed", list(seeded_cases()))
def test_seeded_images_match_reference(dtype, shape, kind, Q, bits, min_size, seed):
    image = make(dtype, shape, kind, seed)
    if bits is not None:
        image = image >> (type_bits(dtype) - bits)
    r = regions(image, Q, bits=bits, min_size=min_size)
    check_partition(image, Q, r, bits, min_size)
    check_table(image, r)


@st.composite
def positive_q(draw):
    if draw(st.integers(0, 9)) == 0:
        return draw(st.sampled_from([1e308, 5e-324, 1.0]))
    return 10.0 ** (draw(st.integers(-100, 400)) / 100)


@quiet
@SETTINGS
@given(image=images(), Q=positive_q(), data=st.data())
def test_random_images_match_reference(image, Q, data):
    low = max(1, int(image.max(initial=0)).bit_length())
    bits = data.draw(st.one_of(st.none(), st.integers(low, type_bits(image.dtype))), label="bits")
    min_size = data.draw(st.sampled_from([1, 1, 2, 3, 7, 40]), label="min_size")
    r = regions(image, Q, bits=bits, min_size=min_size, channel_axis=None)  # a volume, even of 3 or 4 columns
    check_partition(image, Q, r, bits, min_size)
    check_table(image, r)


# Larger grids, as in test_segmentation.test_larger_grids_match_reference, for
# what regions() does differently: fewer buckets than the type has (bits=),
# and a second visit of the same pairs in the same order (min_size > 1), which
# walks the bucket lists' entry points or the sorted keys once more.
LARGER = {
    # 4096 buckets: the largest two differences of 12 bits with several stretches
    "uint16-bits12-bucket-sizes": (lambda: difference_row(
        np.uint16, {0: 256, 1: 2050} | spread_differences(4095, 7) | {4094: 128, 4095: 384}, 21), 32.0, 12, 1),
    "uint16-bits12-bucket-sizes-min3": (lambda: difference_row(
        np.uint16, {0: 256, 1: 2050} | spread_differences(4095, 7) | {4094: 128, 4095: 384}, 22), 32.0, 12, 3),
    "uint8-bucket-sizes-min4": (lambda: difference_row(
        np.uint8, {0: 300, 1: 256, 2: 128, 3: 2200} | spread_differences(255, 1) | {255: 130}, 23), 32.0, None, 4),
    "uint8-noise-64x64-min5": (lambda: make(np.uint8, (64, 64), "wide", 24), 32.0, None, 5),
    "uint16-blocks-3d-bits10-min2": (lambda: make(np.uint16, (12, 14, 16), "blocks", 25) >> 6, 32.0, 10, 2),
    "uint32-blocks-64x64-min6": (lambda: blocks_with_noise(np.uint32, (64, 64), 2**16, 26), 32.0, None, 6),
    "uint32-bits20-64x64-min2": (lambda: make(np.uint32, (64, 64), "blocks", 27) >> 12, 32.0, 20, 2),
}


@quiet
@pytest.mark.parametrize("make_image, Q, bits, min_size", LARGER.values(), ids=LARGER.keys())
def test_larger_grids_match_reference(make_image, Q, bits, min_size):
    image = make_image()
    r = regions(image, Q, bits=bits, min_size=min_size)
    check_partition(image, Q, r, bits, min_size)
    check_table(image, r)
    assert 1 < r.count < image.size // max(2, min_size)  # merged some, not all


@quiet
@pytest.mark.parametrize("dtype, channels, min_size", [(np.uint8, 3, 3), (np.uint16, 2, 1), (np.uint32, 2, 4)],
                         ids=["uint8-3-channels-min3", "uint16-2-channels", "uint32-2-channels-min4"])
def test_larger_grids_with_channels_and_a_mask_match_reference(dtype, channels, min_size):
    # a masked pixel takes its pairs out of the order: fewer pairs than slots,
    # still across the batch boundaries of both merge passes
    image = np.stack([make(dtype, (64, 64), "blocks", 30 + c) for c in range(channels)], axis=-1)
    mask = np.random.default_rng(29).random((64, 64)) > 0.1
    r = regions(image, 32.0, min_size=min_size, channel_axis=-1, mask=mask)
    labels, means = reference_regions(image, 32.0, None, min_size, -1, mask)
    assert np.array_equal(r.labels, labels) and np.array_equal(r.means, means)
    assert 1 < r.count < mask.sum() // 2  # merged some, not all


@pytest.mark.parametrize("image", [np.zeros((0, 4), np.uint8), np.zeros((3, 0, 2), np.uint32),
                                   np.array([[7]], np.uint16)], ids=["0x4", "3x0x2", "1x1"])
@quiet
def test_empty_and_single_pixel(image):
    r = regions(image, 32.0)
    check_partition(image, 32.0, r)
    check_table(image, r)
    assert r.count == image.size


def test_adjacent_regions_with_equal_means_stay_apart():
    # {3, 2} on the left merges first as two single pixels; the pair {2, 2}
    # is then too large to take either 3. Both means truncate to 2, so
    # numbering the mean image's connected pieces would join them.
    image = np.array([[3, 2, 2], [2, 9, 3]], np.uint8)
    r = regions(image, 5e4, bits=None)
    assert r.labels.tolist() == [[1, 2, 2], [1, 3, 4]]
    assert r.means.tolist() == [[2, 2, 2], [2, 9, 3]]
    assert r.table["intensity_mean"].tolist() == [2.5, 2.0, 9.0, 3.0]
    assert connected_components(r.means.astype(np.int64) + 1, connectivity=1).max() == 3


@quiet
@pytest.mark.parametrize("lower", [0, 1185], ids=["flat", "two-values"])
def test_a_region_whose_sum_passes_2_53(lower):
    """1500^2 pixels at 2^32 - 1, the first `lower` of them one below: one
    region whose sum is past 2^53. Its mean is the quotient rounded to a
    64-bit significand and then to double, as the table has always given it
    (for 1185, not the quotient rounded once); its deviation is the exact
    one rounded once, 0 for the flat region."""
    n, top = 1500 * 1500, 2**32 - 1
    image = np.full((1500, 1500), top, np.uint32)
    image.flat[:lower] = top - 1
    r = regions(image, bits=None)
    total = n * top - lower
    assert r.count == 1 and total >= 2**53
    assert r.table["intensity_mean"][0] == x87_quotient(total, n)
    assert (x87_quotient(total, n) != float(Fraction(total, n))) == (lower > 0)
    assert r.table["intensity_std"][0] == nearest_sqrt(Fraction(lower * (n - lower), n * n))


@pytest.mark.parametrize("layout", ["fortran", "strided", "big-endian"])
def test_layout_of_the_input_does_not_matter(layout):
    image = make(np.uint16, (13, 17), "blocks", 4)
    other = {"fortran": np.asfortranarray(image),
             "strided": np.repeat(image, 2, axis=-1)[..., ::2],
             "big-endian": image.astype(">u2")}[layout]
    assert np.array_equal(regions(other, 16.0).labels, regions(image, 16.0).labels)


# ---- what it refuses -------------------------------------------------------

@pytest.mark.parametrize("image, Q", [
    (np.zeros(5, np.uint8), 32.0), (np.zeros((2, 2, 2, 2), np.uint8), 32.0),
    (np.zeros((2, 2), np.int64), 32.0), (np.zeros((2, 2), np.float64), 32.0), (np.zeros((2, 2), bool), 32.0),
    (np.zeros((2, 2), np.uint8), 0.0), (np.zeros((2, 2), np.uint8), -1.0), (np.zeros((2, 2), np.uint8), math.nan),
    (np.zeros((2, 2), np.uint8), math.inf), (np.zeros((2, 2), np.uint8), True), (np.zeros((2, 2), np.uint8), "32"),
], ids=["rank1", "rank4", "int64", "float64", "bool", "Q0", "Q-1", "Qnan", "Qinf", "Qbool", "Qstr"])
def test_refuses_what_segment_refuses(image, Q):
    with pytest.raises((TypeError, ValueError)) as refused:
        segment(image, Q)
    with pytest.raises(refused.type) as got:
        regions(image, Q)
    # the same words, naming the function called (in the code it suggests too)
    assert str(got.value) == str(refused.value).replace("segment(", "regions(")


@pytest.mark.parametrize("min_size, error", [(0, ValueError), (2.5, TypeError)])
def test_bad_min_size(min_size, error):
    # regions() applies the rule; its values and words: tests/test_checks.py
    with pytest.raises(error, match="min_size must be"):
        regions(np.zeros((3, 3), np.uint8), 32.0, min_size=min_size)


# ---- bits ------------------------------------------------------------------

def twelve_bit_image():
    rng = np.random.default_rng(12)
    coarse = rng.integers(0, 4095 - 64, size=(6, 6), endpoint=True)
    return (coarse[tuple(np.indices((24, 24)) // 4)] + rng.integers(0, 64, size=(24, 24))).astype(np.uint16)


def test_twelve_bit_data_in_sixteen_bits():
    image = twelve_bit_image()
    assert image.max() < 4096
    # Against the type's levels it collapses, and says so; by default (its
    # own span) and with bits=12 it does not.
    with pytest.warns(UserWarning, match="bits="):
        merged = regions(image, 32.0, bits=None)
    assert merged.count == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert regions(image, 32.0).count > 10
    r = regions(image, 32.0, bits=12)
    assert r.count > 10
    check_partition(image, 32.0, r, bits=12)
    check_table(image, r)


def _left_half(shape):
    mask = np.zeros(shape, bool)
    mask[:, : shape[1] // 2] = True
    return mask


@pytest.mark.parametrize("image, Q, options, says", [
    (twelve_bit_image(), 32.0, {"bits": 12}, None),  # many regions
    (twelve_bit_image(), 1e6, {"bits": None}, None),
    (np.full((5, 6), 7, np.uint8), 32.0, {}, None),  # all equal: one region is the answer
    (twelve_bit_image(), 32.0, {"min_size": 300}, None),  # min_size leaves room for one region only
    (twelve_bit_image(), 32.0, {"bits": 16}, 'pass bits="auto"'),  # one region by the outcome, whatever the span
    (twelve_bit_image(), 32.0, {"bits": None, "mask": _left_half((24, 24))}, 'pass bits="auto"'),  # with a mask too
    (np.array([[0, 200]], np.uint8), 1e-3, {}, "raise Q"),  # its own span already
    (np.where(_left_half((4, 6)), 9, np.arange(24).reshape(4, 6)).astype(np.uint8), 1e-3,
     {"mask": _left_half((4, 6))}, None),  # equal inside the mask
], ids=["bits12", "many-regions", "flat", "min-size", "bits16", "mask", "own-span", "flat-inside-mask"])
def test_one_region_warns_when_the_pixels_measured_differ(image, Q, options, says):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = regions(image, Q, **options)
        means = segment(image, Q, **options)
    assert np.array_equal(means, found.means)
    said = [str(w.message) for w in caught if issubclass(w.category, CollapseWarning)]
    if says is None:
        assert said == []
    else:
        assert found.count == 1 and len(said) == 2 and all(says in line for line in said), said


@pytest.mark.parametrize("dtype, rank", PAIRS, ids=PAIR_IDS)
def test_all_bits_of_the_type_is_bits_none(dtype, rank):
    image = make(dtype, (15, 16, 17)[-rank:], "blocks", 7)
    full, default = regions(image, 32.0, bits=type_bits(dtype)), regions(image, 32.0, bits=None)
    assert np.array_equal(full.labels, default.labels) and np.array_equal(full.means, default.means)
    assert all(np.array_equal(full.table[k], default.table[k]) for k in default.table)


def test_values_at_the_top_of_bits_are_taken():
    image = np.array([[4095, 0], [7, 4095]], np.uint16)
    r = regions(image, 32.0, bits=12)
    check_partition(image, 32.0, r, bits=12)


# ---- min_size --------------------------------------------------------------

@pytest.mark.parametrize("dtype, rank", PAIRS, ids=PAIR_IDS)
@pytest.mark.parametrize("min_size", [2, 9, 60, 10_000])
def test_min_size(dtype, rank, min_size):
    image = make(dtype, (26, 30) if rank == 2 else (8, 9, 10), "wide", min_size)
    r = regions(image, 1e4, min_size=min_size)
    assert r.table["area"].min() >= min(min_size, image.size)
    check_partition(image, 1e4, r, min_size=min_size)
    assert r.count < regions(image, 1e4).count


# ---- the interpreter lock, threads and progress ----------------------------

@pytest.fixture(scope="module")
def large():
    return make(np.uint16, (2048, 2048), "blocks", 11)


INTERVAL = 0.0005  # the heartbeat's sleep


def ticks_during(call):
    """Heartbeat ticks in the middle four fifths of call()'s run, and the
    length of that stretch. Near the ends the lock changes hands at the
    scheduler's whim (on a busy machine a waiting thread may get a few
    turns), so only the middle says whether it was held."""
    stamps, stop = [], threading.Event()

    def beat():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(INTERVAL)

    thread = threading.Thread(target=beat)
    thread.start()
    try:
        while len(stamps) < 3:  # beating
            time.sleep(INTERVAL)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    margin = (end - start) / 10
    return sum(start + margin < t < end - margin for t in stamps), end - start - 2 * margin


@pytest.mark.parametrize("function", [regions, segment], ids=["regions", "segment"])
def test_other_threads_run_during_the_functions_not_the_classes(large, function):
    free, free_time = ticks_during(lambda: function(large, 32.0))
    s = segmenter_class(2, large.dtype)(large, 32.0)
    held, held_time = ticks_during(s.segment)
    # a free heartbeat ticks about every half millisecond: ask for a twentieth of
    # that, and of the rate it showed, where the lock is held
    rate = free / free_time
    assert rate >= 1 / INTERVAL / 20, (free, free_time)
    assert held <= max(3, rate * held_time / 20), (held, held_time, rate)


@pytest.mark.filterwarnings("ignore::velk_srm_tools.CollapseWarning")  # narrow data at the type's levels
def test_threads_give_the_serial_results():
    jobs = []
    for seed, (dtype, rank) in enumerate(PAIRS):
        shape = (96, 80) if rank == 2 else (12, 14, 16)
        for kind, kwargs in [("blocks", {}), ("gradient", {"min_size": 5}), ("narrow", {"bits": type_bits(dtype)})]:
            jobs.append((make(dtype, shape, kind, seed), kwargs))
    serial = [regions(image, 16.0, **kwargs) for image, kwargs in jobs]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda job: regions(job[0], 16.0, **job[1]), jobs * 3))
    for i, r in enumerate(parallel):
        expected = serial[i % len(jobs)]
        assert np.array_equal(r.labels, expected.labels) and np.array_equal(r.means, expected.means)
        assert all(np.array_equal(r.table[k], expected.table[k]) for k in expected.table)


@quiet
@pytest.mark.parametrize("function", [regions, segment], ids=["regions", "segment"])
@pytest.mark.parametrize("shape", [(0, 4), (1, 1), (3, 4), (512, 512), (40, 50, 60)])
def test_progress(shape, function):
    image = make(np.uint8, shape, "blocks", 2)
    seen = []
    function(image, 32.0, progress=seen.append)
    assert 1 <= len(seen) <= 110
    assert all(isinstance(v, float) and 0.0 <= v <= 1.0 for v in seen)
    assert all(a <= b for a, b in zip(seen, seen[1:]))
    assert seen[-1] == 1.0


class Stop(Exception):
    pass


@pytest.mark.parametrize("function", [regions, segment], ids=["regions", "segment"])
@pytest.mark.parametrize("at_call", [1, 5])
def test_exception_in_progress_stops_the_run(at_call, function):
    image = make(np.uint16, (300, 300), "blocks", 3)
    expected = regions(image, 32.0)
    calls = []

    def progress(fraction):
        calls.append(fraction)
        if len(calls) == at_call:
            raise Stop(fraction)

    image_refs, progress_refs = sys.getrefcount(image), sys.getrefcount(progress)
    try:
        function(image, 32.0, progress=progress)
    except Stop:
        pass
    else:
        pytest.fail("the exception was swallowed")
    assert len(calls) == at_call  # not called again once it raised
    assert (sys.getrefcount(image), sys.getrefcount(progress)) == (image_refs, progress_refs)
    again = regions(image, 32.0)
    assert np.array_equal(again.labels, expected.labels) and np.array_equal(again.means, expected.means)


def test_ctrl_c_stops_the_run(large):
    # Ctrl-C as the first progress report arrives: the run must stop with
    # KeyboardInterrupt from inside regions() (whether it surfaces in the
    # callback or at the run's next check), and the next call works.
    def interrupt(fraction):
        if fraction == 0.0:
            _thread.interrupt_main()

    outcome = None
    try:
        try:
            regions(large, 32.0, progress=interrupt)
        except KeyboardInterrupt:
            outcome = "interrupted"
        time.sleep(0.01)  # an interrupt that arrives late is handled here, inside this test
    except KeyboardInterrupt:
        outcome = "interrupted after the run"
    assert outcome == "interrupted"
    assert regions(large[:64, :64], 32.0).count > 0


# Run in a child process: a run that reached past its bounds would crash it.
SCRIBBLED = """
import sys
import numpy as np
sys.path.insert(0, {tests!r})
from grids import make
from velk_srm_tools import regions

dtype, bits, channels, with_mask = np.{dtype}, {bits!r}, {channels!r}, {with_mask!r}
shape = (180, 200) + ((channels,) if channels else ())
image = make(dtype, shape, "blocks", 7)
if bits is not None:
    image &= dtype(2**bits - 1)
mask = np.ones(shape[:2], bool) if with_mask else None
if with_mask:
    mask[:40] = False
axis = -1 if channels else None
expected = regions(image.copy(), 32.0, bits=bits, channel_axis=axis, mask=None if mask is None else mask.copy())
rng = np.random.default_rng(0)

def scribble(fraction):
    image[...] = rng.integers(0, np.iinfo(dtype).max, size=image.shape, dtype=dtype, endpoint=True)
    if mask is not None:
        mask[...] = rng.random(mask.shape) < 0.5

got = regions(image, 32.0, bits=bits, channel_axis=axis, mask=mask, progress=scribble)
same = np.array_equal(got.labels, expected.labels) and np.array_equal(got.means, expected.means)
same = same and all(np.array_equal(got.table[name], column) for name, column in expected.table.items())
print("same" if same else "differs")
"""


@pytest.mark.parametrize(
    "dtype, bits, channels, with_mask",
    [("uint8", 4, 0, False), ("uint16", 12, 0, True), ("uint32", None, 0, False), ("uint8", None, 3, True)],
    ids=["u8 bits=4", "u16 bits=12 masked", "u32", "u8 colour masked"],
)
def test_writes_to_the_input_during_the_run_change_nothing(dtype, bits, channels, with_mask):
    # The progress callback runs with the run under way: what it writes into
    # the image and the mask (values beyond bits, a scrambled uint32 order)
    # must neither reach past the run's bounds nor change its result.
    script = SCRIBBLED.format(tests=str(Path(__file__).parent), dtype=dtype, bits=bits, channels=channels,
                              with_mask=with_mask)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["same"]
