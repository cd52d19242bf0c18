"""regions() at the scale of one machine: a 1024^3 uint16 volume.

A script, not a test: the large run takes minutes and about 20 GB.  Every
measurement runs in a fresh process, which makes its input first and then
resets its peak resident size (/proc/self/clear_refs), so that the peak
beyond the input is the run's own, labels, means and table included.

1. The peak per pixel of regions() on 2-D images (the bench photograph,
   4096^2) and 3-D volumes (the volume below, 256^3), uint8 and uint16.
2. The volume below at 256^3, uint16: the time per voxel, median of three;
   and once at 512^3, where the region state (16 B/voxel) no longer fits
   in a server's last-level cache, as it does at 256^3.
3. The same code on the same kind of volume at 1024^3, if the memory
   admission of regions() lets it run here (otherwise what it says): the
   time, the peak resident size, the time per voxel against 256^3.

The volume looks like a micro-CT scan of a porous material: a matrix whose
density drifts slowly, pores and dense inclusions with soft edges from a
smooth random field, and Gaussian noise; features have the same size in
voxels at every side, so the detail per voxel is the same.  It is made a
slab at a time, so that making it takes little beyond the volume itself.

    .venv/bin/python bench/large_volume.py [--side 1024] [--small 256] [--middle 512] [--image 4096]
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
Q = 32.0
SLAB = 16  # slices made at a time


def smooth_field(side, cell, rng):
    """A smooth random field on side^3 voxels with one random node per
    `cell` voxels along each axis, smoothstep-interpolated: returns
    slab(z0, z1), the float32 values of slices z0..z1 - 1."""
    nodes = side // cell + 2
    coarse = rng.random((nodes, nodes, nodes), dtype=np.float32)
    t = np.arange(side) / cell
    k = np.floor(t).astype(np.intp)
    f = (t - k).astype(np.float32)
    f = f * f * (3 - 2 * f)
    weights = np.zeros((side, nodes), np.float32)  # one axis's interpolation, as a matrix
    weights[np.arange(side), k] = 1 - f
    weights[np.arange(side), k + 1] = f
    planes = weights @ (coarse @ weights.T)  # every node slice, interpolated in y and x

    def slab(z0, z1):
        fz = f[z0:z1, None, None]
        return planes[k[z0:z1]] * (1 - fz) + planes[k[z0:z1] + 1] * fz

    return slab


def volume(side, dtype=np.uint16, seed=0):
    """The micro-CT-like volume, side^3 voxels of dtype (uint8: the uint16
    volume's high byte)."""
    rng = np.random.default_rng(seed)
    drift = smooth_field(side, 128, rng)
    coarse, fine = smooth_field(side, 24, rng), smooth_field(side, 11, rng)  # two scales: no lattice shows
    out = np.empty((side, side, side), dtype)
    for z0 in range(0, side, SLAB):
        z1 = min(side, z0 + SLAB)
        p = 0.65 * coarse(z0, z1) + 0.35 * fine(z0, z1)
        value = 20000 + 9000 * drift(z0, z1)
        value += 14000 * np.tanh((p - 0.64) * 40) + 14000  # dense inclusions: 0 .. 28000 up
        value -= 9000 * (np.tanh((0.36 - p) * 40) + 1)  # pores: 0 .. 18000 down
        value += rng.standard_normal(value.shape, dtype=np.float32) * 900
        values = np.clip(value, 0, 65535).astype(np.uint16)
        out[z0:z1] = values if dtype == np.uint16 else (values >> 8).astype(dtype)
    return out


# ---- one measurement, in a fresh process -------------------------------------


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))


def cpu_seconds():
    times = os.times()
    return times.user + times.system


def child(kind, dtype, side):
    """Makes the input, then runs regions() once; returns its figures."""
    sys.path.insert(0, HERE)
    if kind == "photo":
        import images

        image = images.photo(side, np.dtype(dtype))
    else:
        image = volume(side, np.dtype(dtype))
    from velk_srm_tools import regions
    from velk_srm_tools._memory import MemoryShortage

    gc.collect()
    base = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from here
    t0, c0 = time.perf_counter(), cpu_seconds()
    try:
        found = regions(image, Q)
    except MemoryShortage as refused:
        return {"refused": str(refused)}
    seconds, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    return {"pixels": int(image.size), "input": int(image.nbytes), "seconds": seconds, "cpu": cpu,
            "peak": status("VmHWM") - base, "resident": status("VmHWM"), "regions": found.count}


def measure(kind, dtype, side):
    done = subprocess.run([sys.executable, __file__, "--child", kind, dtype, str(side)], capture_output=True,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1"))
    if done.returncode != 0:
        raise SystemExit(f"{kind} {dtype} {side}: the run failed (exit {done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def gib(count):
    return f"{count / 2**30:.2f} GiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=1024, help="side of the large volume (default 1024)")
    parser.add_argument("--small", type=int, default=256, help="side of the volume it is compared with")
    parser.add_argument("--middle", type=int, default=512, help="side of a volume between the two (0: none)")
    parser.add_argument("--image", type=int, default=4096, help="side of the 2-D images (default 4096)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, dtype, side = args.child
        print(json.dumps(child(kind, dtype, int(side))))
        return

    from velk_srm_tools._memory import available, describe_bytes, run_peak

    print(f"regions(), Q = {Q:g}; peak: resident size beyond the input, labels, means and table included")
    print("peak per pixel, a fresh process each:")
    for kind, shape in (("photo", (args.image,) * 2), ("volume", (args.small,) * 3)):
        for dtype in ("uint8", "uint16"):
            r = measure(kind, dtype, shape[0])
            name = f"{len(shape)}-D {dtype} {shape[0]}^{len(shape)} {kind}"
            print(f"  {name:<28} {r['peak'] / r['pixels']:6.2f} B/px   ({r['regions']} regions, "
                  f"{r['seconds']:.2f} s)")

    small = [measure("volume", "uint16", args.small) for _ in range(3)]
    per = statistics.median(r["seconds"] for r in small) / small[0]["pixels"]
    per_cpu = statistics.median(r["cpu"] for r in small) / small[0]["pixels"]
    print(f"volume {args.small}^3 uint16, median of 3: {per * 1e9:.1f} ns/voxel ({per_cpu * 1e9:.1f} ns/voxel of "
          f"CPU), peak {small[0]['peak'] / small[0]['pixels']:.2f} B/voxel, {small[0]['regions']} regions")
    if args.middle:
        r = measure("volume", "uint16", args.middle)
        print(f"volume {args.middle}^3 uint16: {r['seconds'] / r['pixels'] * 1e9:.1f} ns/voxel "
              f"({r['cpu'] / r['pixels'] * 1e9:.1f} of CPU, {r['cpu'] / r['pixels'] / per_cpu:.2f}x the "
              f"{args.small}^3 figure), peak {r['peak'] / r['pixels']:.2f} B/voxel, {r['regions']} regions")

    n = args.side**3
    # a slab's float32 temporaries, and the node slices of the three fields
    slices = args.side // 11 + args.side // 24 + args.side // 128 + 6
    making = 6 * 4 * args.side**2 * SLAB + 4 * args.side**2 * slices
    run = run_peak((args.side,) * 3, np.uint16)
    need = 2 * n + max(run, making)  # what making it takes is freed before the run
    room = available()
    print(f"volume {args.side}^3 uint16 ({describe_bytes(2 * n)}): making it takes {describe_bytes(making)} "
          f"beyond it, the run about {describe_bytes(run)}; "
          + ("no memory figure to read" if room is None else f"{describe_bytes(room.bytes)} available ({room.source})"))
    if room is not None and need > room.bytes:
        print("  not run: regions() would refuse it with a MemoryError (see above)")
        return
    big = measure("volume", "uint16", args.side)
    if "refused" in big:
        print(f"  not run: {big['refused']}")
        return
    big_per = big["seconds"] / big["pixels"]
    big_cpu = big["cpu"] / big["pixels"]
    print(f"  time {big['seconds']:.1f} s ({big['cpu']:.1f} s of CPU), {big['regions']} regions")
    print(f"  peak resident size {gib(big['resident'])}: the input {gib(big['input'])}, the run "
          f"{gib(big['peak'])} beyond it, {big['peak'] / big['pixels']:.2f} B/voxel")
    print(f"  {big_per * 1e9:.1f} ns/voxel ({big_cpu * 1e9:.1f} of CPU): {big_per / per:.2f}x the "
          f"{args.small}^3 figure ({big_cpu / per_cpu:.2f}x in CPU time)")


if __name__ == "__main__":
    main()
