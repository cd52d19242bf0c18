"""Two builds of velk_srm side by side: the merge pass and the whole run.

Each build is a Python interpreter with its own velk_srm installed (for
example an environment with the last release's wheel and one with this
tree's). For every case, rounds alternate between the builds, the order
flipping each round; every timed run is a fresh subprocess that first makes
an untimed run of the same image. Timed are the classes' whole run
(construct, segment(), get_result()) and regions()'s whole run, whose
progress reports also time its merge pass (from the report that ends the
ordering of the pairs to the one that ends the pass). Prints the medians and
the ratio new/old of each, and whether both builds gave the same result.

    python bench/compare_builds.py --old OLD/bin/python --new NEW/bin/python [--rounds N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CASES = [("2-D uint8 2048^2", "uint8", 2048), ("2-D uint16 4096^2", "uint16", 4096)]
Q = 32.0
ORDERED, MERGED = 0.25, 0.8  # where regions() reports the pass's start and end

CHILD = r"""
import hashlib, json, sys, time
import numpy as np
import velk_srm
from velk_srm_tools import regions

image = np.load(sys.argv[1])
cls = {"uint8": velk_srm.SRM2D_u8, "uint16": velk_srm.SRM2D_u16}[image.dtype.name]

def classes():
    s = cls(image, %(q)r)
    s.segment()
    return s.get_result()

def tools():
    marks = []
    def progress(f):
        marks.append((f, time.perf_counter()))
    r = regions(image, %(q)r, progress=progress)
    start = min(t for f, t in marks if f >= %(ordered)r)
    end = min(t for f, t in marks if f >= %(merged)r)
    return r, end - start

classes(); tools()  # untimed: the same work once first
t0 = time.perf_counter(); result = classes(); whole = time.perf_counter() - t0
t0 = time.perf_counter(); r, merge = tools(); run = time.perf_counter() - t0
digest = hashlib.sha256(result.tobytes() + r.labels.tobytes()).hexdigest()[:16]
print(json.dumps({"classes": whole, "regions": run, "merge pass": merge, "digest": digest}))
""" % {"q": Q, "ordered": ORDERED, "merged": MERGED}


def run_child(python, path):
    done = subprocess.run([python, "-c", CHILD, path], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", required=True, help="the interpreter with the build to compare against")
    parser.add_argument("--new", required=True, help="the interpreter with the build under test")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    import images
    from machine import cpu_name

    print(f"CPU: {cpu_name()}; {os.cpu_count()} cores; {args.rounds} rounds per case; Q = {Q:g}")
    with tempfile.TemporaryDirectory() as folder:
        for name, dtype, size in CASES:
            path = os.path.join(folder, f"{dtype}-{size}.npy")
            np.save(path, images.photo(size, np.dtype(dtype)))
            times = {"old": [], "new": []}
            digests = {"old": set(), "new": set()}
            for i in range(args.rounds):
                for build in (("old", "new") if i % 2 == 0 else ("new", "old")):
                    figures = run_child(getattr(args, build), path)
                    digests[build].add(figures.pop("digest"))
                    times[build].append(figures)
            print(f"\n{name} photograph ({'same results' if digests['old'] == digests['new'] else 'RESULTS DIFFER'})")
            print(f"  {'':12} {'old s':>8} {'new s':>8} {'new/old':>8}")
            for key in ("merge pass", "regions", "classes"):
                old = statistics.median(t[key] for t in times["old"])
                new = statistics.median(t[key] for t in times["new"])
                label = {"regions": "regions()", "classes": "classes"}.get(key, key)
                print(f"  {label:12} {old:8.3f} {new:8.3f} {new / old:8.3f}")


if __name__ == "__main__":
    main()
