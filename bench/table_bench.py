"""What the region table and the measured columns cost.

On a 4096 x 4096 uint16 photograph (bench/images.py): regions() and
segment(), which runs the same merge without the labels and the table; the
table's pass alone on that run's labels (bench/table_pass.cpp, built with
$CXX or the system's c++ against this checkout's headers, left out without
a compiler); then, on the same labels, one image per value type measured
per region (the native pass alone).
Prints medians of --repeat runs, each timed run after an untimed one: the
time on the clock and the calling thread's processor time (which all of this
runs on), the steadier of the two on a machine shared with other work.

    python bench/table_bench.py [--repeat 5] [--size 4096]
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import images  # noqa: E402
from machine import cpu_name  # noqa: E402

from velk_srm_tools import regions, segment  # noqa: E402
from velk_srm_tools._engine import MEASURES  # noqa: E402


def median_seconds(run, repeat):
    """Medians of the wall and the thread's processor time."""
    run()  # untimed: caches and the allocator's heap as in a steady state
    wall, cpu = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.thread_time()
        run()
        wall.append(time.perf_counter() - start)
        cpu.append(time.thread_time() - start_cpu)
    return statistics.median(wall), statistics.median(cpu)


def show(what, seconds):
    print(f"  {what:<34} {seconds[0] * 1000:9.1f} ms {seconds[1] * 1000:9.1f} ms processor")


def table_pass(image, labels, regions, repeat):
    """Processor seconds of the table's pass (bench/table_pass.cpp) on these
    pixels and labels, or None without a C++ compiler."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        return None
    here = Path(__file__).parent
    with tempfile.TemporaryDirectory() as folder:
        exe, pixels, numbers = (os.path.join(folder, name) for name in ("table_pass", "pixels", "labels"))
        subprocess.run([compiler, "-O3", "-DNDEBUG", "-std=c++17", "-ffp-contract=off", f"-I{here.parent}",
                        str(here / "table_pass.cpp"), "-o", exe], check=True)
        image.tofile(pixels)
        labels.tofile(numbers)
        out = subprocess.run([exe, pixels, numbers, str(image.itemsize), *map(str, image.shape), str(regions),
                              str(repeat + 1)], check=True, capture_output=True, text=True)
    return statistics.median(float(t) for t in out.stdout.split()[1:])  # the first one untimed, as above


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--size", type=int, default=4096)
    args = parser.parse_args()
    print(f"{cpu_name()}, {os.cpu_count()} CPUs, Python {platform.python_version()}, medians of {args.repeat}")
    image = images.photo(args.size, np.uint16)
    found = regions(image)
    print(f"2-D uint16 photograph {args.size}^2: {found.count} regions")
    with_table = median_seconds(lambda: regions(image), args.repeat)
    without = median_seconds(lambda: segment(image), args.repeat)
    show("regions()", with_table)
    show("segment()", without)
    alone = table_pass(image, found.labels, found.count, args.repeat)
    if alone is None:
        print("  the table's pass alone: left out, no C++ compiler")
    else:
        print(f"  {'the table alone':<34} {'':>12} {alone * 1000:9.1f} ms processor")
    rng = np.random.default_rng(1)
    noise = rng.normal(0, 1000, image.shape)
    others = {
        "uint16": image,
        "int64": image.astype(np.int64) * 1_000_000_007 - 2**62,
        "float32": (image + noise).astype(np.float32),
        "float64": image + noise,
    }
    for name, other in others.items():
        took = median_seconds(lambda: MEASURES[other.dtype](found.labels, other, 0, found.count), args.repeat)
        show(f"measure one {name} image", took)


if __name__ == "__main__":
    main()
