"""Speed and memory benchmark of velk_srm, with two graph-based peers.

For every case a fresh subprocess loads the input from a .npy file, records
its peak resident size (getrusage ru_maxrss) as the baseline, then runs
construct + segment() + get_result() --repeat times (cases named "regions":
velk_srm_tools.regions(), labels, means and table; "segment":
velk_srm_tools.segment(), the mean image).  The table shows the
median time per pixel and the peak memory beyond the input per pixel (the
outputs included).  The peers, scikit-image's felzenszwalb and OpenCV's
graph segmentation, run on the same 2-D uint8 2048^2 photograph, and
scikit-image's slic and sobel + watershed on the 3-D uint8 256^3 volume, in
alternating runs with ours, in one process; every timed run comes straight
after an untimed one of the same runner (see alternate()).  A batch of
2048^2 photographs runs through regions() on 1 thread and on 2 threads,
alternately, each after one image per worker.  The
uint32 chain image runs at Q = 0 and Q = 32, alternately: an infinite merge
scale should cost no more than a finite one.  Last, the floors: a streaming
pass over image and result, sorting one 64-bit key per pair, and one read of
per-pixel state per pair in the visiting order (which is what separates
16- and 32-bit photographs from 8-bit ones).  Beside the peers, the union-find
floor (union_find_floor.cpp, built with $CXX or the system's c++):
every pair in the visiting order, two root lookups and a link, and nothing
else.

    ./run.sh bench [--repeat N] [--only SUBSTRING ...] [--no-peers] [--json FILE]
"""

import argparse
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import images  # noqa: E402
from machine import cpu_name  # noqa: E402

Q = 32.0

# name, image kind, dtype, shape, Q
CASES = [
    ("2-D uint8 1024^2", "photo", "uint8", (1024, 1024), Q),
    ("2-D uint8 2048^2", "photo", "uint8", (2048, 2048), Q),
    ("2-D uint8 4096^2", "photo", "uint8", (4096, 4096), Q),
    ("2-D uint16 2048^2", "photo", "uint16", (2048, 2048), Q),
    ("2-D uint16 4096^2", "photo", "uint16", (4096, 4096), Q),
    ("2-D uint32 2048^2", "photo", "uint32", (2048, 2048), Q),
    ("2-D uint8 2048^2 blobs", "blobs", "uint8", (2048, 2048), Q),
    ("2-D uint16 2048^2 blobs", "blobs", "uint16", (2048, 2048), Q),
    ("2-D uint32 2048^2 blobs", "blobs", "uint32", (2048, 2048), Q),
    ("3-D uint8 256^3", "blobs", "uint8", (256, 256, 256), Q),
    ("3-D uint16 256^3", "blobs", "uint16", (256, 256, 256), Q),
    ("chain uint32 2x524288", "chain", "uint32", (2, 524288), images.chain_q(np.uint32)),
    ("chain uint16 2x524288", "chain", "uint16", (2, 524288), images.chain_q(np.uint16)),
    ("chain uint8 2x524288", "chain", "uint8", (2, 524288), images.chain_q(np.uint8)),
    ("regions 2-D uint8 2048^2", "photo", "uint8", (2048, 2048), Q),
    ("regions 2-D uint8 4096^2", "photo", "uint8", (4096, 4096), Q),
    ("regions 2-D uint16 4096^2", "photo", "uint16", (4096, 4096), Q),
    ("regions 2-D uint32 2048^2", "photo", "uint32", (2048, 2048), Q),
    ("regions 3-D uint8 256^3", "blobs", "uint8", (256, 256, 256), Q),
    ("regions 3-D uint16 256^3", "blobs", "uint16", (256, 256, 256), Q),
    ("regions RGB uint8 2048^2", "colour", "uint8", (2048, 2048, 3), Q),
    ("regions grey of RGB 2048^2", "colour-grey", "uint8", (2048, 2048), Q),
    ("segment 2-D uint8 4096^2", "photo", "uint8", (4096, 4096), Q),
    ("segment 3-D uint16 256^3", "blobs", "uint16", (256, 256, 256), Q),
]
COLOUR_CASE = "regions RGB uint8 2048^2"
THREAD_BATCH = 8  # 2048^2 uint8 photographs
CLI_BATCH = 16  # 2048^2 uint8 TIFF files through velk-srm -j
PEER_CASE = "2-D uint8 2048^2"
PEER_3D_CASE = "3-D uint8 256^3"
# The visiting-order floors: name -> (dtype, side, the case it bounds).  The
# first one is also the image of the streaming and sorting floors.
FLOOR_CASES = {
    "uint8 4096^2": ("uint8", 4096, "2-D uint8 4096^2"),
    "uint16 4096^2": ("uint16", 4096, "2-D uint16 4096^2"),
    "uint8 2048^2": ("uint8", 2048, "2-D uint8 2048^2"),
    "uint32 2048^2": ("uint32", 2048, "2-D uint32 2048^2"),
}


def make_image(kind, dtype, shape, seed=0):
    if kind == "photo":
        return images.photo(shape[0], dtype, seed=seed)
    if kind == "blobs":
        return images.blobs(shape, dtype, seed=seed)
    if kind == "chain":
        return images.chain(shape[1], dtype)
    if kind in ("colour", "colour-grey"):
        return images.colour_photo(shape[0], seed=seed, grey=kind == "colour-grey")
    raise ValueError(kind)


def image_file(cache, kind, dtype, shape):
    path = os.path.join(cache, f"{kind}-{dtype}-{'x'.join(map(str, shape))}.npy")
    if not os.path.exists(path):
        # Made in a subprocess: a child inherits its parent's peak resident size
        # across exec, so the parent must stay small for ru_maxrss to be honest.
        run_child(["make", path, kind, dtype, "x".join(map(str, shape))])
    return path


def srm_class(image):
    from velk_srm_tools._core import segmenter_class

    return segmenter_class(image.ndim, image.dtype)


def maxrss_bytes():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


# ---- child process: one case ----------------------------------------------


def classes_run(image, q):
    s = srm_class(image)(image, q)
    s.segment()
    return s.get_result()


def regions_run(image, q):
    from velk_srm_tools import regions

    # An array of rank 3 whose last axis holds 3 values is an RGB picture here.
    colour = image.ndim == 3 and image.shape[-1] == 3
    return regions(image, q, channel_axis=-1 if colour else None)


def segment_run(image, q):
    from velk_srm_tools import segment

    return segment(image, q)


def child_case(path, q, repeat, api):
    import gc

    image = np.load(path)
    run = {"regions": regions_run, "segment": segment_run, "classes": classes_run}[api]
    run(np.zeros(image.shape[:-2] + (2, 2) if image.ndim == 3 and image.shape[-1] == 3 else (2,) * image.ndim,
                 image.dtype), q)  # load the binding's lazy parts
    gc.collect()
    base = maxrss_bytes()
    times = []
    regions = None
    first = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = run(image, q)
        times.append(time.perf_counter() - t0)
        if first is None:
            first = maxrss_bytes() - base
            regions = result.count if api == "regions" else int(np.unique(result).size)
        del result
    # Later runs may add what the C allocator keeps of freed arrays (it serves
    # an array the size of one it has just freed from its heap, and keeps it).
    peak = maxrss_bytes() - base
    return {"times": times, "peak": first, "peak_all": peak, "pixels": int(image.size), "levels": regions}


def alternate(runners, repeat):
    """Times of `repeat` rounds in which every runner runs once in turn.

    Each timed run comes straight after an untimed run of the same runner.
    This virtual machine hands memory that stays free for a second or two
    back to its host, which then maps it again page by page on first touch:
    a run that follows another runner's long one, or that needs more memory
    than the run before it, waited for that (ours took 4.2 s on the volume
    after slic instead of 2.0 s). The untimed run leaves each runner the
    memory it touches mapped, as any run in a loop finds it."""
    times = {name: [] for name in runners}
    for _ in range(repeat):
        for name, run in runners.items():
            run()
            t0 = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - t0)
    return times


def child_peers(path, q, repeat):
    import cv2
    from skimage.segmentation import felzenszwalb

    cv2.setNumThreads(1)
    image = np.load(path)
    graph = cv2.ximgproc.segmentation.createGraphSegmentation()

    runners = {
        "velk_srm": lambda: classes_run(image, q),
        "felzenszwalb": lambda: felzenszwalb(image, channel_axis=None),
        "opencv": lambda: graph.processImage(image),
    }
    return {"times": alternate(runners, repeat), "pixels": int(image.size)}


def child_colour_peers(path, q, repeat):
    """regions() in colour against felzenszwalb and slic on the same RGB picture."""
    from skimage.segmentation import felzenszwalb, slic

    from velk_srm_tools import regions

    image = np.load(path)
    runners = {
        "velk_srm": lambda: regions(image, q, channel_axis=-1),
        "felzenszwalb": lambda: felzenszwalb(image, channel_axis=-1),
        "slic": lambda: slic(image, channel_axis=-1),
    }
    return {"times": alternate(runners, repeat), "pixels": int(image.size // 3)}


def child_peers_3d(path, q, repeat):
    """The classes against scikit-image's slic and sobel + watershed on the volume."""
    from skimage.filters import sobel
    from skimage.segmentation import slic, watershed

    image = np.load(path)
    runners = {
        "velk_srm": lambda: classes_run(image, q),
        "slic": lambda: slic(image, channel_axis=None),
        "sobel+watershed": lambda: watershed(sobel(image)),
    }
    return {"times": alternate(runners, repeat), "pixels": int(image.size)}


def visiting_order(image):
    """The pixel of every neighbour pair (p of pair 2p + k) of a 2-D image, in
    the merge pass's visiting order: ascending difference, ties in ascending
    pair number."""
    a = image.astype(np.int64)
    h, w = a.shape
    diff = np.full((h, w, 2), -1, np.int64)  # pair 2p: right neighbour, 2p + 1: below
    diff[:, :-1, 0] = np.abs(a[:, 1:] - a[:, :-1])
    diff[:-1, :, 1] = np.abs(a[1:, :] - a[:-1, :])
    diff = diff.ravel()
    ids = np.flatnonzero(diff >= 0)
    order = ids[np.argsort(diff[ids], kind="stable")]
    return order // 2


def child_floors(paths, repeat):
    """What any run over these images must spend at least: a streaming pass
    that reads the image and writes a result of its size; sorting as many
    64-bit keys as there are pairs; and one 8-byte read of per-pixel state for
    every pair in the visiting order (of every photograph given; the first
    one is also the image of the other two)."""
    images = {name: np.load(path) for name, path in paths.items()}
    first = next(iter(images.values()))
    pairs = 2 * first.size - first.shape[0] - first.shape[1]
    keys = np.random.default_rng(0).integers(0, 2**63, pairs, dtype=np.uint64)
    states = {name: np.arange(im.size, dtype=np.int64) for name, im in images.items()}
    orders = {name: visiting_order(im) for name, im in images.items()}

    def sort_keys():
        k = keys.copy()
        k.sort()

    runners = {"stream": lambda: np.copy(first), "sort": sort_keys}
    for name, order in orders.items():
        runners[f"gather {name}"] = lambda order=order, state=states[name]: np.take(state, order)
    return {"times": alternate(runners, repeat), "pixels": int(first.size), "pairs": int(pairs)}


def batch_image(path, i):
    """Image i of the thread batch: the photograph rolled by its own amount."""
    return np.roll(np.load(path, mmap_mode="r"), 97 * i, axis=i % 2)


def regions_count(path, q, i):
    from velk_srm_tools import regions

    return regions(batch_image(path, i), q).count


def child_threads(path, q, repeat):
    """The batch on 1 and 2 threads, and on 2 processes (each process loads its
    own images, so no pixels are copied between processes)."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

    from velk_srm_tools import regions

    batch = [batch_image(path, i) for i in range(THREAD_BATCH)]

    def in_threads(pool, k):
        return pool.map(lambda im: regions(im, q).count, batch[:k])

    def in_processes(pool, k):
        return pool.map(regions_count, [path] * k, [q] * k, range(k))

    pools = {
        "1 thread": (ThreadPoolExecutor(1), in_threads, 1),
        "2 threads": (ThreadPoolExecutor(2), in_threads, 2),
        "2 processes": (ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("forkserver")), in_processes, 2),
    }
    times = {name: [] for name in pools}
    for _ in range(repeat):
        for name, (pool, run, workers) in pools.items():
            # Untimed, as in alternate(): one image per worker starts the
            # workers and maps the memory this pool's runs touch at once,
            # whichever pool ran last.
            list(run(pool, workers))
            t0 = time.perf_counter()
            counts = list(run(pool, len(batch)))
            times[name].append(time.perf_counter() - t0)
            assert len(counts) == len(batch)
    for pool, _, _ in pools.values():
        pool.shutdown()
    return {"times": times, "images": len(batch)}


def tree_rss(pid):
    """Resident bytes of a process and all its descendants, now."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            pass  # ended meanwhile
    return total


def cli_batch(folder, out, mode, workers):
    """One run of the command line over the batch's files: seconds and the
    peak resident memory of all its processes together (sampled every 10 ms)."""
    import shutil

    shutil.rmtree(out, ignore_errors=True)
    command = [sys.executable, "-m", "velk_srm_tools", "-j", str(workers), "-o", out + "/", folder]
    if mode == "processes":
        command.insert(3, "--processes")
    t0 = time.perf_counter()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, tree_rss(proc.pid))
        time.sleep(0.01)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"velk-srm failed: {proc.stderr.read()}")
    return seconds, peak


def cli_jobs(cache, repeat):
    """velk-srm -j 2 over CLI_BATCH 2048^2 uint8 TIFF photographs, in threads
    and in processes (and -j 1 for the speed-up), alternating runs."""
    import tifffile

    folder = os.path.join(cache, f"cli-batch-{CLI_BATCH}")
    if not os.path.isdir(folder):
        source = image_file(cache, "photo", "uint8", (2048, 2048))
        os.makedirs(folder + ".tmp", exist_ok=True)
        for i in range(CLI_BATCH):
            tifffile.imwrite(os.path.join(folder + ".tmp", f"p{i:02d}.tif"), batch_image(source, i))
        os.replace(folder + ".tmp", folder)
    out = os.path.join(cache, "cli-batch-out")
    modes = {"-j 1": ("threads", 1), "-j 2 threads": ("threads", 2), "-j 2 processes": ("processes", 2)}
    figures = {name: {"times": [], "peaks": []} for name in modes}
    for _ in range(repeat):
        for name, (mode, workers) in modes.items():
            seconds, peak = cli_batch(folder, out, mode, workers)
            figures[name]["times"].append(seconds)
            figures[name]["peaks"].append(peak)
    return {"figures": figures, "images": CLI_BATCH}


# ---- regions() peak memory goals and Q = 0 on the chain ---------------------
# regions() takes its lean storage where the grid allows (a 32-bit word and
# a double mean per pixel; the pairs of 8- and 16-bit pixels in bands): its
# peak per pixel, from the table above; and the time of the merge pass when
# the scale is infinite.

LEAN_PEAK_GOALS = [  # case of the table, B/px at most (labels and means included)
    ("segment 2-D uint8 4096^2", 18),
    ("segment 3-D uint16 256^3", 18),
    ("regions 2-D uint8 4096^2", 18),
    ("regions 2-D uint16 4096^2", 18),
    ("regions 2-D uint32 2048^2", 26),
    ("regions 3-D uint8 256^3", 18),
    ("regions 3-D uint16 256^3", 18),
]
CHAIN_Q0_CASE = "chain uint32 2x524288"


def child_chain_q0(path, repeat):
    """The chain image at Q = 0 and at Q = 32, in alternating runs."""
    image = np.load(path)
    times = {0.0: [], 32.0: []}
    for q in times:
        classes_run(image, q)  # untimed: lazy set-up
    for _ in range(repeat):
        for q, spent in times.items():
            t0 = time.perf_counter()
            classes_run(image, q)
            spent.append(time.perf_counter() - t0)
    return {"times": {str(q): v for q, v in times.items()}, "pixels": int(image.size)}


def lean_targets(args, results, check):
    for name, goal in LEAN_PEAK_GOALS:
        if name in results:
            r = results[name]
            api, case = name.split(" ", 1)
            check(f"{api}() peak memory, B/px: {case}", r["peak"] / r["pixels"], goal, True)
    if args.only is None or any(s in CHAIN_Q0_CASE for s in args.only):
        path = image_file(args.cache, "chain", "uint32", (2, 524288))
        c = run_child(["chain-q0", path, 0, args.repeat])
        med = {q: statistics.median(v) for q, v in c["times"].items()}
        n = c["pixels"]
        print(f"  {CHAIN_Q0_CASE}, alternating runs, median of {args.repeat}: "
              + ", ".join(f"Q={float(q):g} {v * 1e3:.1f} ms ({v / n * 1e9:.1f} ns/px)" for q, v in med.items()))
        results["chain Q=0"] = c
        check(f"Q=0 / Q=32 time: {CHAIN_Q0_CASE}", med["0.0"] / med["32.0"], 1.5, True)


# ---- parent ----------------------------------------------------------------


def union_find_floor(cache, path, repeat):
    """Times of union_find_floor.cpp on the uint8 image at path (built once
    into the cache folder), or None without a C++ compiler."""
    source = os.path.join(HERE, "union_find_floor.cpp")
    with open(source, "rb") as f:
        tag = hashlib.sha256(f.read()).hexdigest()[:12]
    exe = os.path.join(cache, f"union_find_floor-{tag}")
    if not os.path.exists(exe):
        compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
        if compiler is None:
            return None
        subprocess.run([compiler, "-O3", "-std=c++17", source, "-o", exe + ".tmp"], check=True)
        os.replace(exe + ".tmp", exe)
    image = np.load(path)
    raw = path + ".raw"
    if not os.path.exists(raw):
        image.tofile(raw + ".tmp")
        os.replace(raw + ".tmp", raw)
    out = subprocess.run([exe, raw, str(image.ndim), *map(str, image.shape), str(repeat)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def run_child(args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def machine():
    model = cpu_name()
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB RAM, {platform.system()} {platform.release()}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=5, help="timed runs per case (median shown)")
    ap.add_argument("--only", nargs="*", default=None, help="run only cases whose name contains one of these")
    ap.add_argument("--no-peers", action="store_true", help="skip the peer comparison")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "velk_srm_bench_images"),
                    help="folder for the generated input images")
    ap.add_argument("--json", help="also write the raw figures to this file")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.child:
        if args.child[0] == "make":
            path, kind, dtype, shape = args.child[1:5]
            np.save(path + ".tmp.npy", make_image(kind, dtype, tuple(int(s) for s in shape.split("x"))))
            os.replace(path + ".tmp.npy", path)
            print("{}")
            return
        mode, path, q, repeat = args.child[0], args.child[1], float(args.child[2]), int(args.child[3])
        if mode == "peers":
            res = child_peers(path, q, repeat)
        elif mode == "peers-3d":
            res = child_peers_3d(path, q, repeat)
        elif mode == "floors":
            res = child_floors(json.loads(path), repeat)
        elif mode == "colour-peers":
            res = child_colour_peers(path, q, repeat)
        elif mode == "threads":
            res = child_threads(path, q, repeat)
        elif mode == "chain-q0":
            res = child_chain_q0(path, repeat)
        else:
            res = child_case(path, q, repeat, args.child[4])
        print(json.dumps(res))
        return

    os.makedirs(args.cache, exist_ok=True)
    cases = [c for c in CASES if args.only is None or any(s in c[0] for s in args.only)]
    print(f"velk_srm benchmark, {time.strftime('%Y-%m-%d')}, {machine()}")
    print(f"median of {args.repeat} runs of construct + segment() + get_result(); Q = {Q:g} unless shown")
    print("peak: resident memory beyond the loaded input (getrusage ru_maxrss), result array included, "
          "over the first run (B/px) and over all runs (B/px all)\n")
    head = f"{'case':<26} {'image':<6} {'pixels':>10} {'Q':>6} {'median ms':>10} {'ns/px':>7} {'min ns/px':>9} " \
           f"{'peak MiB':>9} {'B/px':>6} {'B/px all':>8} {'levels':>7}"
    print(head)
    print("-" * len(head))
    results = {}
    for name, kind, dtype, shape, q in cases:
        path = image_file(args.cache, kind, dtype, shape)
        api = name.split()[0] if name.startswith(("regions", "segment")) else "classes"
        r = run_child(["case", path, q, args.repeat, api])
        med = statistics.median(r["times"])
        r["median"] = med
        results[name] = r
        n = r["pixels"] // (3 if kind == "colour" else 1)  # per pixel, not per value
        r["pixels"] = n
        print(f"{name:<26} {kind:<6} {n:>10} {q:>6g} {med * 1e3:>10.1f} {med / n * 1e9:>7.1f} "
              f"{min(r['times']) / n * 1e9:>9.1f} {r['peak'] / 2**20:>9.1f} {r['peak'] / n:>6.1f} "
              f"{r['peak_all'] / n:>8.1f} {r['levels']:>7}",
              flush=True)

    def ratio(a, b):
        if a in results and b in results:
            return results[a]["median"] / results[b]["median"]
        return None

    print("\nTargets")
    checks = []

    def check(label, value, goal, at_most):
        if value is None:
            return
        ok = value <= goal if at_most else value >= goal
        checks.append(ok)
        print(f"  {label:<58} {value:>6.2f}  ({'<=' if at_most else '>='} {goal:g}: {'met' if ok else 'NOT met'})")

    wanted = lambda case: args.only is None or any(s in case for s in args.only)  # noqa: E731
    def peers(mode, kind, shape, case, unit):
        """Runs a peers child; prints and returns the median times."""
        p = run_child([mode, image_file(args.cache, kind, "uint8", shape), Q, args.repeat])
        med = {k: statistics.median(v) for k, v in p["times"].items()}
        print(f"  peers on {case} {kind}, alternating runs, median of {args.repeat}:")
        for k, v in med.items():
            print(f"    {k:<16} {v * 1e3:>8.1f} ms {v / p['pixels'] * 1e9:>7.1f} ns/{unit}")
        results[f"peers {case}"] = p
        floor = union_find_floor(args.cache, image_file(args.cache, kind, "uint8", shape), args.repeat)
        if floor is None:
            print("    union-find floor: no C++ compiler found")
        else:
            f = statistics.median(floor["times"])
            results[f"union-find floor {case}"] = floor
            print(f"    {'union-find floor':<16} {f * 1e3:>8.1f} ms {f / floor['pairs'] * 1e9:>7.1f} ns/pair "
                  f"(every pair in visiting order: root lookups and links only)")
            for k, v in med.items():
                print(f"    {k + ' / floor':<26} {v / f:>6.2f}")
        return med

    if not args.no_peers and wanted(PEER_CASE):
        med = peers("peers", "photo", (2048, 2048), PEER_CASE, "px")
        check("felzenszwalb time / ours (2-D uint8 2048^2)", med["felzenszwalb"] / med["velk_srm"], 30, False)
        check("OpenCV graph segmentation time / ours (2-D uint8 2048^2)", med["opencv"] / med["velk_srm"], 8, False)
    if not args.no_peers and wanted(PEER_3D_CASE):
        med = peers("peers-3d", "blobs", (256, 256, 256), PEER_3D_CASE, "voxel")
        check("slic time / ours (3-D uint8 256^3)", med["slic"] / med["velk_srm"], 15, False)
        check("sobel + watershed time / ours (3-D uint8 256^3)", med["sobel+watershed"] / med["velk_srm"], 10, False)
    if not args.no_peers and wanted(COLOUR_CASE):
        path = image_file(args.cache, "colour", "uint8", (2048, 2048, 3))
        p = run_child(["colour-peers", path, Q, args.repeat])
        med = {k: statistics.median(v) for k, v in p["times"].items()}
        n = p["pixels"]
        print(f"  colour: regions(channel_axis=-1) and peers on the RGB 2048^2 photo, alternating runs, median of "
              f"{args.repeat}:")
        for k, v in med.items():
            print(f"    {k:<14} {v * 1e3:>8.1f} ms {v / n * 1e9:>7.1f} ns/px   {v / med['velk_srm']:>6.2f} x ours")
        results["colour peers"] = p
    per_channel = ratio("regions RGB uint8 2048^2", "regions grey of RGB 2048^2")
    if per_channel is not None:
        print(f"  {'RGB / greyscale time, same picture (3 channels)':<58} {per_channel:>6.2f}"
              f"  ({per_channel / 3:.2f} per channel)")
    check("uint16 4096^2 / uint8 4096^2 time", ratio("2-D uint16 4096^2", "2-D uint8 4096^2"), 1.5, True)
    check("uint32 2048^2 / uint8 2048^2 time", ratio("2-D uint32 2048^2", "2-D uint8 2048^2"), 1.5, True)
    if "3-D uint8 256^3" in results and "2-D uint8 4096^2" in results:
        per_voxel = results["3-D uint8 256^3"]["median"] / results["3-D uint8 256^3"]["pixels"]
        per_pixel = results["2-D uint8 4096^2"]["median"] / results["2-D uint8 4096^2"]["pixels"]
        check("3-D time per voxel / 2-D per pixel (256^3, 4096^2 uint8)", per_voxel / per_pixel, 1.5, True)
    check("chain uint32 1 MP / uint8 photo 1 MP time", ratio("chain uint32 2x524288", "2-D uint8 1024^2"), 3, True)
    check("chain uint16 1 MP / uint8 photo 1 MP time", ratio("chain uint16 2x524288", "2-D uint8 1024^2"), 3, True)
    check("chain uint8 1 MP / uint8 photo 1 MP time", ratio("chain uint8 2x524288", "2-D uint8 1024^2"), 3, True)
    for name, r in results.items():
        if name not in dict((c[0], c) for c in CASES) or name.startswith(("regions", "segment", "chain")):
            continue
        # The classes' storage: 40 B/px in 2-D, 48 B/voxel in 3-D, plus the
        # result; half a byte for the interpreter's own allocations.
        itemsize = np.dtype(dict((c[0], c[2]) for c in CASES)[name]).itemsize
        goal = (48 if name.startswith("3-D") else 40) + itemsize + 0.5
        check(f"classes' peak memory, B/px: {name}", r["peak"] / r["pixels"], goal, True)
    for classes in ("2-D uint8 2048^2", "3-D uint8 256^3"):
        value = ratio("regions " + classes, classes)
        check(f"regions() time / classes' time: {classes}", value, 1.0, True)
    lean_targets(args, results, check)
    if args.only is None or any("floor" in s for s in args.only):
        paths = {name: image_file(args.cache, "photo", dtype, (side, side))
                 for name, (dtype, side, _) in FLOOR_CASES.items()}
        f = run_child(["floors", json.dumps(paths), 0, args.repeat])
        med = {k: statistics.median(v) for k, v in f["times"].items()}
        results["floors"] = f
        print(f"  floors on the photographs, alternating runs, median of {args.repeat} "
              f"(streaming and sorting: uint8 4096^2, {f['pairs']} pairs):")
        labels = {"stream": "a streaming pass: read the uint8 image, write a result",
                  "sort": "sorting one 64-bit key per pair (numpy)"}
        for k, v in med.items():
            what = labels.get(k, f"one 8-byte read per pair in the visiting order, {k[len('gather '):]}")
            print(f"    {what:<62} {v * 1e3:>8.1f} ms")
        for _, _, case in list(FLOOR_CASES.values())[:2]:
            if case in results:
                ours = results[case]["median"]
                print(f"  {'ours / streaming pass, ' + case:<58} {ours / med['stream']:>6.2f}")
                print(f"  {'ours / sorting the pairs keys, ' + case:<58} {ours / med['sort']:>6.2f}")
        for wide, narrow in (("uint16 4096^2", "uint8 4096^2"), ("uint32 2048^2", "uint8 2048^2")):
            print(f"  {'visiting-order reads: ' + wide + ' / ' + narrow + ' time (a floor of the ratio)':<58} "
                  f"{med['gather ' + wide] / med['gather ' + narrow]:>6.2f}")
    if args.only is None or any("thread" in s for s in args.only):
        path = image_file(args.cache, "photo", "uint8", (2048, 2048))
        t = run_child(["threads", path, Q, args.repeat])
        med = {k: statistics.median(v) for k, v in t["times"].items()}
        print(f"  regions() on a batch of {t['images']} 2048^2 uint8 photographs, alternating runs, median of "
              f"{args.repeat}: " + ", ".join(f"{name} {v:.2f} s" for name, v in med.items()))
        results["threads"] = t
        check("regions() batch speed-up, 2 threads / 1 thread", med["1 thread"] / med["2 threads"], 1.8, False)
        print(f"  {'(this machine: 2 processes / 1 thread)':<58} {med['1 thread'] / med['2 processes']:>6.2f}")
    if args.only is None or any(s in "velk-srm -j" for s in args.only):
        c = cli_jobs(args.cache, args.repeat)
        results["cli -j"] = c
        print(f"  velk-srm -j over {c['images']} 2048^2 uint8 TIFF files, alternating runs, median of {args.repeat} "
              "(peak: resident memory of all its processes together):")
        med = {}
        for name, f in c["figures"].items():
            med[name] = statistics.median(f["times"])
            print(f"    {name:<16} {med[name]:>6.2f} s  {c['images'] / med[name]:>5.2f} files/s  "
                  f"peak {statistics.median(f['peaks']) / 2**20:>6.0f} MiB")
        threads, processes = c["figures"]["-j 2 threads"], c["figures"]["-j 2 processes"]
        print(f"  {'velk-srm -j 2: threads / processes, throughput':<58} "
              f"{med['-j 2 processes'] / med['-j 2 threads']:>6.2f}")
        print(f"  {'velk-srm -j 2: threads / processes, peak memory':<58} "
              f"{statistics.median(threads['peaks']) / statistics.median(processes['peaks']):>6.2f}")
        print(f"  {'velk-srm -j 2 threads / -j 1, throughput':<58} {med['-j 1'] / med['-j 2 threads']:>6.2f}")
    print(f"\n{sum(checks)} of {len(checks)} targets met")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
