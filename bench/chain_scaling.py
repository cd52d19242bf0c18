"""Time of the crafted chain image at growing sizes, up to 1 megapixel.

The chain image (see images.chain) makes root lookups that never shorten the
paths they walk quadratic.  Here each doubling of the size should about
double the time: the table shows the time per pixel, the ratio to the
previous size, and the slope of log(time) over log(size) (1 is linear,
2 quadratic).

    .venv/bin/python bench/chain_scaling.py [--repeat N] [--types uint32 uint16 uint8]
"""

import argparse
import math
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import images  # noqa: E402
from velk_srm_tools._core import segmenter_class  # noqa: E402


def run_once(cls, image, q):
    t0 = time.perf_counter()
    s = cls(image, q)
    s.segment()
    s.get_result()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--types", nargs="+", default=["uint32", "uint16", "uint8"])
    args = ap.parse_args()
    widths = [2**k for k in range(12, 20)]  # 2 x 4096 ... 2 x 524288 = 1 MP
    for name in args.types:
        dtype = np.dtype(name)
        cls = segmenter_class(2, dtype)
        q = images.chain_q(dtype)
        print(f"\nchain image, {name}, Q = {q:g}, median of {args.repeat}")
        print(f"{'shape':>12} {'pixels':>9} {'ms':>9} {'ns/px':>7} {'x prev':>7}")
        rows = []
        for w in widths:
            image = images.chain(w, dtype)
            run_once(cls, image, q)
            t = statistics.median(run_once(cls, image, q) for _ in range(args.repeat))
            prev = rows[-1][1] if rows else None
            rows.append((image.size, t))
            ratio = f"{t / prev:7.2f}" if prev else " " * 7
            print(f"{'2x' + str(w):>12} {image.size:>9} {t * 1e3:>9.2f} {t / image.size * 1e9:>7.1f} {ratio}")
        (n0, t0), (n1, t1) = rows[0], rows[-1]
        print(f"slope of log(time) over log(pixels), {n0} to {n1} pixels: "
              f"{math.log(t1 / t0) / math.log(n1 / n0):.2f} (1 = linear)")


if __name__ == "__main__":
    main()
