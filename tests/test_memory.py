"""Memory: nothing leaks, exhausted memory is a MemoryError that leaves the
object usable, empty grids allocate nothing in proportion to their extents,
and regions() refuses a run that would not fit before it allocates."""

import gc
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velk_srm
from grids import CLASSES
from velk_srm_tools import _memory


def sanitized():
    """True when the AddressSanitizer runtime is loaded into this process."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# Under AddressSanitizer freed memory sits in a quarantine (RSS grows by
# design), the shadow memory needs a huge address space, and an exhausted
# allocator aborts instead of throwing.
needs_plain_allocator = pytest.mark.skipif(sanitized(), reason="not meaningful under AddressSanitizer")


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def resident_growth(cycle, warmup, total):
    """Growth of resident memory over cycles warmup..total, after the first
    `warmup` cycles have let allocator pools and caches settle."""
    for i in range(warmup):
        cycle(i)
    gc.collect()
    before = rss()
    for i in range(warmup, total):
        cycle(i)
    gc.collect()
    return rss() - before


def mixed_inputs():
    """(class, input, Q) for all six classes: small and larger grids, zero
    extents, inputs used in place and inputs that need a converted copy."""
    rng = np.random.default_rng(0)
    cases = []
    for cls, dtype, rank in CLASSES:
        shapes = [(1, 1), (7, 9), (40, 60), (0, 5)] if rank == 2 else [(1, 1, 1), (3, 4, 5), (8, 12, 16), (2, 0, 3)]
        for shape in shapes:
            pixels = rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)
            cases.append((cls, pixels, 16.0))  # used in place
            cases.append((cls, pixels.astype(np.float64).T.T[::-1], 1.0))  # converted copy
    return cases


def test_cycles_of_objects_leave_memory_and_references_as_they_were():
    cases = mixed_inputs()
    too_few_axes = np.zeros(5, np.uint8)
    too_many_axes = np.zeros((2, 2, 2, 2), np.uint16)
    inputs = [image for _, image, _ in cases] + [too_few_axes, too_many_axes]
    counts = [sys.getrefcount(image) for image in inputs]

    def cycle(i):
        cls, image, Q = cases[i % len(cases)]
        s = cls(image, Q)
        s.segment()
        result = s.get_result()
        assert result.shape == image.shape and sys.getrefcount(result) == 2
        del s
        if i % 10 == 0:  # failed constructions too
            for bad, klass in ((too_few_axes, velk_srm.SRM2D_u8), (too_many_axes, velk_srm.SRM3D_u16)):
                try:
                    klass(bad, 1.0)
                except (IndexError, RuntimeError):
                    pass

    growth = resident_growth(cycle, 2000, 10_000)
    assert [sys.getrefcount(image) for image in inputs] == counts
    if not sanitized():
        # losing just the result arrays would add about 9 MB, whole objects ten times that
        assert growth < 2 << 20, f"resident memory grew by {growth} bytes over 8000 cycles"


def test_regions_cycles_leave_memory_and_references_as_they_were():
    from velk_srm_tools import regions

    rng = np.random.default_rng(1)
    images = [rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)
              for shape, dtype in [((40, 60), np.uint8), ((6, 9, 11), np.uint16), ((33, 17), np.uint32)]]
    counts = [sys.getrefcount(image) for image in images]

    class Stop(Exception):
        pass

    def stop(fraction):
        if fraction > 0.5:
            raise Stop

    def cycle(i):
        image = images[i % len(images)]
        if i % 7 == 0:  # runs stopped half-way free what they hold
            try:
                regions(image, 16.0, progress=stop)
            except Stop:
                pass
            return
        labels = regions(image, 16.0, bits=None if i % 2 else 8 * image.itemsize, min_size=1 + i % 3).labels
        assert labels.shape == image.shape and sys.getrefcount(labels) == 2

    growth = resident_growth(cycle, 1000, 5000)
    assert [sys.getrefcount(image) for image in images] == counts
    if not sanitized():
        # losing the label images alone would add about 10 MB
        assert growth < 2 << 20, f"resident memory grew by {growth} bytes over 4000 calls"


@pytest.mark.parametrize(
    "cls, image, error",
    [
        (velk_srm.SRM2D_u8, np.zeros(4, np.uint8), IndexError),
        (velk_srm.SRM3D_u8, np.zeros((4, 4), np.uint8), IndexError),
        (velk_srm.SRM2D_u32, np.zeros((2, 2, 2), np.uint32), RuntimeError),
        (velk_srm.SRM3D_u16, np.zeros((1, 1, 1, 1), np.float64), RuntimeError),
        (velk_srm.SRM2D_u8, np.empty((0, 2**31), np.uint8), RuntimeError),
        (velk_srm.SRM2D_u16, np.zeros((2, 2), "V2"), TypeError),
        (velk_srm.SRM2D_u16, np.array([[None]], dtype=object), TypeError),
    ],
    ids=["1d", "2d-in-3d", "3d-in-2d", "4d-converted", "extent", "void", "object"],
)
def test_failed_construction_keeps_no_reference(cls, image, error):
    before = sys.getrefcount(image)
    for _ in range(100):
        with pytest.raises(error):
            cls(image, 32.0)
    gc.collect()
    assert sys.getrefcount(image) == before


# ---- a lowered address-space limit, in a child process -----------------------

PRELUDE = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import velk_srm

    HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def limit(extra):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, HARD))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))
    """
)


def run_limited(body):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=300, env=env, cwd=os.path.dirname(__file__))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@needs_plain_allocator
@pytest.mark.parametrize("name", [c[0].__name__ for c in CLASSES])
def test_exhausted_memory_is_a_memory_error_and_the_object_lives_on(name):
    out = run_limited(
        f"""
        cls = velk_srm.{name}
        rank = int(cls.__name__[3])
        shape = (1024, 2048) if rank == 2 else (32, 256, 256)
        n = 1024 * 2048
        dtype = {{"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}}[cls.__name__.split("_")[1]]
        image = (np.indices(shape).sum(axis=0) // 50 % 7 * (np.iinfo(dtype).max // 7)).astype(dtype)
        count = sys.getrefcount(image)

        # the constructor: room for half of the three region arrays
        limit(12 * n)
        try:
            cls(image, 32.0)
        except MemoryError:
            print("constructor: MemoryError")
        unlimit()
        assert sys.getrefcount(image) == count

        # segment(): the object fits, its neighbour pairs do not
        s, dropped = cls(image, 32.0), cls(image, 32.0)
        limit(8 * n)
        for attempt in range(2):
            try:
                s.segment()
            except MemoryError:
                print("segment: MemoryError")
        r = s.get_result()
        assert r.shape == shape and r.dtype == dtype
        assert image.min() <= r.min() and r.max() <= image.max()
        try:
            dropped.segment()
        except MemoryError:
            pass
        del dropped  # dropped while memory is still short
        unlimit()

        s.segment()  # with memory back, it segments as a fresh object does
        fresh = cls(image, 32.0)
        fresh.segment()
        assert np.array_equal(s.get_result(), fresh.get_result())
        assert len(np.unique(fresh.get_result())) > 1
        del s, fresh
        assert sys.getrefcount(image) == count
        print("done")
        """
    )
    assert out.split("\n") == ["constructor: MemoryError", "segment: MemoryError", "segment: MemoryError",
                               "done", ""]


@needs_plain_allocator
@pytest.mark.parametrize("dtype, shape, rooms", [("uint8", (1024, 2048), (8, 14)),
                                                 ("uint32", (32, 256, 256), (8, 20))])
def test_exhausted_memory_in_regions_is_a_memory_error(dtype, shape, rooms):
    # Room for part of the region state (the run's copy of the pixels and
    # 12 bytes a pixel in lean storage), then for it but not the pair order
    # (a band of pairs, or a sorted id per pair): each raises MemoryError, and
    # with memory back the same call gives what a call that never ran short
    # gives.
    out = run_limited(
        f"""
        from velk_srm_tools import regions, segment

        shape, n = {shape}, 1024 * 2048
        image = (np.indices(shape).sum(axis=0) // 50 % 7 * (np.iinfo(np.{dtype}).max // 7)).astype(np.{dtype})
        count = sys.getrefcount(image)
        for room in {rooms}:
            limit(room * n)
            try:
                regions(image, 32.0)
                print(room, "fits")
            except MemoryError:
                print(room, "MemoryError")
            unlimit()
        assert sys.getrefcount(image) == count
        r = regions(image, 32.0)
        assert r.count > 1 and np.array_equal(r.means, segment(image, 32.0))
        print("done")
        """
    )
    assert out.split("\n") == [f"{rooms[0]} MemoryError", f"{rooms[1]} MemoryError", "done", ""]


@needs_plain_allocator
@pytest.mark.parametrize(
    "call, source",
    [
        ("velk_srm.SRM2D_u8(image, 32.0)", "np.zeros((8192, 8192))"),  # 512 MB of float64 to 64 MB
        ("velk_srm.SRM3D_u32(image, 32.0)", "np.zeros((64, 512, 512), np.uint8)"),
        ("velk_srm.SRM2D_u16(image, 32.0)", "np.zeros((8192, 4096), np.uint16)[::-1]"),  # a view, copied
        ("regions(image, 32.0)", "np.zeros((8192, 8192), np.uint8)[:, ::-1]"),
    ],
    ids=["float64", "uint8 to uint32", "reversed view", "regions"],
)
def test_exhausted_memory_while_converting_the_input_is_a_memory_error(call, source):
    # The converted copy needs 64 MB with room for 16: not a refusal of the
    # argument ("incompatible constructor arguments") but a MemoryError.
    out = run_limited(
        f"""
        from velk_srm_tools import regions

        image = {source}
        count = sys.getrefcount(image)
        limit(16 << 20)
        try:
            {call}
        except MemoryError:
            print("MemoryError")
        unlimit()
        assert sys.getrefcount(image) == count
        print("done")
        """
    )
    assert out == "MemoryError\ndone\n"


EMPTY_VOLUMES = [(0, 46341, 46341), (0, 40000, 40000), (46341, 0, 46341), (46341, 46341, 0)]


@pytest.mark.parametrize("shape", EMPTY_VOLUMES, ids=str)
def test_empty_volume_with_large_extents_allocates_nothing(shape):
    # width x height alone would be 6.4 GB of 32-bit pixels, or overflow an int
    body = f"""
        image = np.empty({shape}, np.uint32)
        s = velk_srm.SRM3D_u32(image, 32.0)
        s.segment()
        r = s.get_result()
        assert r.shape == {shape} and r.dtype == np.uint32
        print("done")
        """
    if sanitized():
        exec(textwrap.dedent(body), {"np": np, "velk_srm": velk_srm})
    else:
        assert run_limited("limit(64 << 20)\n" + textwrap.dedent(body)) == "done\n"


@pytest.mark.skipif(os.environ.get("VELK_SRM_EXPECT_SANITIZED") != "1", reason="not a sanitizer run")
def test_sanitizer_run_uses_an_instrumented_build():
    # a sanitizer run that passes over an uninstrumented extension proves nothing
    assert sanitized()
    with open(velk_srm.__file__, "rb") as so:
        binary = so.read()
    assert b"__asan_report_load" in binary and b"__ubsan_handle" in binary
    from velk_srm_tools import _regions

    with open(_regions.__file__, "rb") as so:
        binary = so.read()
    assert b"__asan_report_load" in binary and b"__ubsan_handle" in binary


# ---- admission: the estimate of a run's peak, the room, the refusal ------------

PEAK_CHILD = textwrap.dedent(
    """
    import gc, json, sys
    import numpy as np
    from velk_srm_tools import _regions

    def status(key):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith(key + ":"))

    grid, dtype, channels, mask, storage, table = json.loads(sys.argv[1])
    shape = tuple(grid) + ((channels,) if channels else ())
    top = np.iinfo(dtype).max
    rng = np.random.default_rng(0)
    # steps of 13 levels along a slanted pattern, plus noise: a few hundred regions
    image = (sum(i * (k + 3) for k, i in enumerate(np.indices(shape, sparse=True))) // 9 % 13 * (top // 13))
    image = (image + rng.integers(0, top // 64, size=shape)).astype(dtype)
    inside = (rng.random(grid) > 0.1).view(np.uint8) if mask else None
    run = getattr(_regions, f"regions{len(grid)}d_{dtype}")
    gc.collect()
    base = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak starts again from here
    result = run(image, 32.0, 2 ** (8 * image.itemsize), 1, None, channels, inside, storage=storage, table=table)
    print(status("VmHWM") - base, len(result[2]) if table else result[1])
    """
)


@needs_plain_allocator
@pytest.mark.parametrize(
    "grid, dtype, channels, mask, storage, table",
    [
        ((2048, 2048), "uint8", 0, False, "auto", True),
        ((160, 160, 160), "uint16", 0, False, "auto", True),
        ((1024, 2048), "uint32", 0, False, "auto", True),
        ((1024, 1024), "uint8", 3, True, "auto", True),
        ((96, 128, 128), "uint16", 0, False, "wide", True),
        ((2048, 2048), "uint8", 0, False, "auto", False),
        ((160, 160, 160), "uint16", 0, False, "auto", False),
    ],
    ids=["2d-uint8", "3d-uint16", "2d-uint32", "2d-rgb-mask", "3d-uint16-wide", "2d-uint8-means",
         "3d-uint16-means"],
)
def test_estimate_bounds_the_measured_peak_closely(grid, dtype, channels, mask, storage, table):
    # The peak resident size of a run in a fresh process, beyond its input:
    # the estimate is above it, and not by much, in every storage, for
    # channels and a mask, and for the mean image alone (segment()).
    argument = json.dumps([grid, dtype, channels, mask, storage, table])
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, argument], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    measured, count = map(int, done.stdout.split())
    assert count > 10  # a run that merges, not a flat image
    estimate = _memory.run_peak(grid, dtype, channels, mask, storage=None if storage == "auto" else storage,
                                regions=count if table else 0)
    assert measured <= estimate <= 1.3 * measured, (measured, estimate)


def fake_system(root, files):
    """Writes {relative path: text} under root, for available(root)."""
    for path, text in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return str(root)


MIB = 2**20
V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
V1_MOUNT = ("33 23 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
            "36 23 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n")


def meminfo(mib):
    return f"MemTotal: 99999999 kB\nMemAvailable: {mib * 1024} kB\n"


@pytest.mark.parametrize(
    "files, expected, source",
    [
        # v2: limit minus usage, the page cache counted as free; "max" above
        ({"proc/self/mountinfo": V2_MOUNT, "proc/self/cgroup": "0::/jobs/one\n", "proc/meminfo": meminfo(8000),
          "sys/fs/cgroup/jobs/one/memory.max": f"{1000 * MIB}\n",
          "sys/fs/cgroup/jobs/one/memory.current": f"{600 * MIB}\n",
          "sys/fs/cgroup/jobs/one/memory.stat": f"anon 1\ninactive_file {100 * MIB}\nactive_file {50 * MIB}\n",
          "sys/fs/cgroup/jobs/memory.max": "max\n", "sys/fs/cgroup/jobs/memory.current": f"{900 * MIB}\n"},
         550 * MIB, "cgroup"),
        # v2: a group above leaves less room than the process's own
        ({"proc/self/mountinfo": V2_MOUNT, "proc/self/cgroup": "0::/jobs/one\n", "proc/meminfo": meminfo(8000),
          "sys/fs/cgroup/jobs/one/memory.max": f"{1000 * MIB}\n",
          "sys/fs/cgroup/jobs/one/memory.current": f"{600 * MIB}\n",
          "sys/fs/cgroup/jobs/memory.max": f"{1200 * MIB}\n", "sys/fs/cgroup/jobs/memory.current": f"{900 * MIB}\n"},
         300 * MIB, "cgroup"),
        # v1 in a hybrid mount: the memory controller's hierarchy, its total_ page cache
        ({"proc/self/mountinfo": V1_MOUNT + "42 23 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
          "proc/self/cgroup": "4:memory:/batch\n3:cpu:/other\n0::/\n", "proc/meminfo": meminfo(8000),
          "sys/fs/cgroup/memory/batch/memory.limit_in_bytes": f"{2048 * MIB}\n",
          "sys/fs/cgroup/memory/batch/memory.usage_in_bytes": f"{1024 * MIB}\n",
          "sys/fs/cgroup/memory/batch/memory.stat": f"cache 9\ntotal_inactive_file {24 * MIB}\n",
          "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
          "sys/fs/cgroup/memory/memory.usage_in_bytes": f"{5000 * MIB}\n"},
         1048 * MIB, "cgroup"),
        # a cgroup namespace: the own group is the mount's root
        ({"proc/self/mountinfo": V2_MOUNT.replace(" / /sys", " /ns/job /sys"), "proc/self/cgroup": "0::/\n",
          "proc/meminfo": meminfo(8000), "sys/fs/cgroup/memory.max": f"{512 * MIB}\n",
          "sys/fs/cgroup/memory.current": f"{12 * MIB}\n"},
         500 * MIB, "cgroup"),
        # the machine has less available than the limit leaves
        ({"proc/self/mountinfo": V2_MOUNT, "proc/self/cgroup": "0::/jobs/one\n", "proc/meminfo": meminfo(300),
          "sys/fs/cgroup/jobs/one/memory.max": f"{1000 * MIB}\n",
          "sys/fs/cgroup/jobs/one/memory.current": f"{100 * MIB}\n"},
         300 * MIB, "machine"),
        # no limit at all
        ({"proc/self/mountinfo": V2_MOUNT, "proc/self/cgroup": "0::/\n", "proc/meminfo": meminfo(700)},
         700 * MIB, "machine"),
    ],
    ids=["v2", "v2-parent", "v1-hybrid", "namespace", "machine", "no-limit"],
)
def test_room_is_the_least_of_cgroup_limits_and_available_memory(tmp_path, files, expected, source):
    room = _memory.available(fake_system(tmp_path, files))
    assert room.bytes == expected and source in room.source


def test_refusal_says_both_figures_and_allocates_nothing_unless_turned_off(monkeypatch):
    from velk_srm_tools import regions

    image = np.zeros((64, 64, 64), np.uint16)
    need = _memory.run_peak(image.shape, image.dtype)
    monkeypatch.setattr(_memory, "available", lambda: _memory.Room(need - 1, "a test's limit"))
    calls = []
    with pytest.raises(MemoryError) as refused:
        regions(image, progress=calls.append)
    assert calls == []  # the run never started: it reports 0.0 before it allocates
    message = str(refused.value)
    assert refused.value.needed == need and refused.value.available == need - 1
    for figure in (_memory.describe_bytes(need), _memory.describe_bytes(need - 1), "a test's limit",
                   _memory.ENVIRONMENT):
        assert figure in message
    monkeypatch.setenv(_memory.ENVIRONMENT, "0")
    assert regions(image, progress=calls.append).count == 1 and calls[-1] == 1.0


def own_memory_group():
    """A new memory cgroup under this process's own, where the memory
    controller is on: (directory, limit file), or None."""
    with open("/proc/self/cgroup") as f:
        groups = dict(line.rstrip("\n").split(":", 2)[1:] for line in f)
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split(" - ") for line in f]
    for left, right in mounts:
        fields, (kind, _, options) = left.split(), right.split()[:3]
        if kind == "cgroup2":
            path, limit = groups.get(""), "memory.max"
        elif kind == "cgroup" and "memory" in options.split(","):
            path = next((p for k, p in groups.items() if "memory" in k.split(",")), None)
            limit = "memory.limit_in_bytes"
        else:
            continue
        if path is None or not path.startswith(fields[3]):
            continue
        here = os.path.join(fields[4], os.path.relpath(path, fields[3]))
        group = os.path.join(here, f"velk-srm-test-{os.getpid()}")
        try:
            os.mkdir(group)
        except OSError:
            continue
        if os.path.exists(os.path.join(group, limit)):
            return group, limit
        os.rmdir(group)
    return None


CGROUP_CHILD = textwrap.dedent(
    """
    import os, sys
    with open(sys.argv[1], "w") as procs:
        procs.write(str(os.getpid()))  # into the small group before anything is allocated
    import numpy as np
    import velk_srm_tools
    from velk_srm_tools._memory import available, describe_bytes

    run = getattr(velk_srm_tools, sys.argv[2])
    big = np.zeros((256, 512, 512), np.uint16)  # pages untouched: the input costs nothing yet
    try:
        run(big)
        print("ran")
    except MemoryError as refused:
        print("refused", refused.needed, refused.available)
        print(describe_bytes(refused.needed) in str(refused), describe_bytes(refused.available) in str(refused))
        print(available().source)
    small = np.zeros((64, 256, 256), np.uint16)
    small[:, :, 128:] = 40000
    print("fits", len(np.unique(run(small))) if sys.argv[2] == "segment" else run(small).count)
    """
)


@needs_plain_allocator
@pytest.mark.parametrize("function", ["regions", "segment"])
def test_run_that_exceeds_a_memory_cgroup_is_refused_and_the_process_lives(function):
    if os.geteuid() != 0:
        pytest.skip("making a memory cgroup needs root")
    made = own_memory_group()
    if made is None:
        pytest.skip("no memory cgroup can be made here")
    group, limit_file = made
    limit = 320 * MIB
    try:
        with open(os.path.join(group, limit_file), "w") as f:
            f.write(str(limit))
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        env.pop(_memory.ENVIRONMENT, None)
        done = subprocess.run([sys.executable, "-c", CGROUP_CHILD, os.path.join(group, "cgroup.procs"), function],
                              capture_output=True, text=True, timeout=300, env=env)
    finally:
        os.rmdir(group)
    assert done.returncode == 0, done.stdout + done.stderr  # not killed: 137 / -9 would be the kernel
    refused, shown, source, fits = done.stdout.splitlines()
    word, needed, room = refused.split()
    assert word == "refused" and int(room) < limit < int(needed)
    assert int(needed) == _memory.run_peak((256, 512, 512), np.uint16)
    assert shown == "True True" and source == "the memory cgroup's limit"
    assert fits == "fits 2"  # a volume that fits is not refused


TABLE_CHILD = textwrap.dedent(
    """
    import os, sys
    group, limit_file = sys.argv[1], sys.argv[2]
    with open(os.path.join(group, "cgroup.procs"), "w") as procs:
        procs.write(str(os.getpid()))
    import numpy as np
    from velk_srm_tools import regions
    from velk_srm_tools._memory import run_peak

    noise = np.random.default_rng(0).integers(0, 256, (1200, 1200), dtype=np.uint8)
    noise[0, 0] = 0  # touched: the input is resident before the limit is set
    usage = int(open(os.path.join(group, limit_file.replace("limit_in_bytes", "usage_in_bytes")
                                  .replace("max", "current"))).read())
    # Room for the run up to its outputs, and 16 MiB more: not for the table
    # of the regions Q = 65536 leaves in noise (about one per pixel).
    with open(os.path.join(group, limit_file), "w") as f:
        f.write(str(usage + run_peak(noise.shape, noise.dtype) + (16 << 20)))
    try:
        print("ran", regions(noise, 65536.0).count)
    except MemoryError as refused:
        print("refused", "table of the" in str(refused))
    print("fits", regions(noise[:100, :100], 65536.0).count > 1000)
    """
)


@needs_plain_allocator
def test_a_table_that_would_not_fit_is_refused_after_the_merge():
    # The table's size is known only after the merge: a run admitted for
    # what it allocates up to its outputs is refused there, not killed
    # when the table is allocated.
    if os.geteuid() != 0:
        pytest.skip("making a memory cgroup needs root")
    made = own_memory_group()
    if made is None:
        pytest.skip("no memory cgroup can be made here")
    group, limit_file = made
    try:
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        env.pop(_memory.ENVIRONMENT, None)
        done = subprocess.run([sys.executable, "-c", TABLE_CHILD, group, limit_file],
                              capture_output=True, text=True, timeout=300, env=env)
    finally:
        os.rmdir(group)
    assert done.returncode == 0, done.stdout + done.stderr  # not killed: -9 would be the kernel
    assert done.stdout.split() == ["refused", "True", "fits", "True"], done.stdout


def test_a_child_forked_during_a_run_judges_its_own_runs_alone(monkeypatch):
    # The parent's run in flight lives on in its thread, not in the child:
    # counted there, it would refuse (or, waiting, hang) every run of the child.
    import signal
    import threading
    import warnings

    from velk_srm_tools import regions

    image = (np.arange(200 * 240).reshape(200, 240) % 251).astype(np.uint8)
    needed = _memory.run_peak(image.shape, image.dtype)
    monkeypatch.setattr(_memory, "available", lambda root="/": _memory.Room(needed * 3 // 2, "a test's room"))
    running, let_go = threading.Event(), threading.Event()

    def hold(fraction: float) -> None:
        running.set()
        let_go.wait(10)

    thread = threading.Thread(target=lambda: regions(image, 8.0, progress=hold))
    thread.start()
    try:
        assert running.wait(10)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside threads
            pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child that hangs fails the test instead of stalling it
            code = 1
            try:
                code = 0 if regions(image, 8.0).count > 1 else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    finally:
        let_go.set()
        thread.join(10)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("wait", [False, True], ids=["refused", "waits"])
def test_runs_in_flight_count_against_the_room_of_the_next(monkeypatch, wait):
    # Room for one run and a half: a second run beside the first is refused,
    # or waits for it to end; it is never let through to be killed.
    import threading

    from grids import engine_regions

    image = (np.arange(200 * 240).reshape(200, 240) % 251).astype(np.uint8)
    needed = _memory.run_peak(image.shape, image.dtype)
    monkeypatch.setattr(_memory, "available", lambda root="/": _memory.Room(needed * 3 // 2, "a test's room"))
    monkeypatch.setattr(_memory, "WAIT_POLL", 0.01)
    first_running, let_go = threading.Event(), threading.Event()
    events: list[str] = []

    def hold(fraction: float) -> None:
        first_running.set()
        let_go.wait(10)

    def first() -> None:
        engine_regions(image, 8.0, progress=hold)
        events.append("first ended")

    thread = threading.Thread(target=first)
    thread.start()
    assert first_running.wait(10)
    try:
        if not wait:
            with pytest.raises(MemoryError, match="beside 1 other run of this process"):
                engine_regions(image, 8.0)
        else:
            threading.Timer(0.2, lambda: (events.append("let go"), let_go.set())).start()
            second = engine_regions(image, 8.0, wait_for_memory=True)[0]
            events.append("second ended")
            assert second.count > 1
    finally:
        let_go.set()
        thread.join(10)
    if wait:  # it began only once the first was let go
        assert events.index("let go") < events.index("second ended")
    # Alone, the same run fits.
    assert engine_regions(image, 8.0)[0].count > 1
