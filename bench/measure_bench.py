"""What the measurements after a segmentation cost, against the segmentation.

On a 4096 x 4096 uint8 photograph (bench/images.py) and a 256^3 uint16
volume of blobs: regions(), then on its labels the adjacency, a second image
measured per region (float32), the polygons of the 2-D regions, and the
same table from scikit-image's regionprops_table for scale. Prints medians of
--repeat runs and each one's ratio to regions().

    python bench/measure_bench.py [--repeat 3] [--size 4096]
"""

import argparse
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import images  # noqa: E402
from machine import cpu_name  # noqa: E402

from velk_srm_tools import regions  # noqa: E402
from velk_srm_tools._engine import MEASURES  # noqa: E402
from velk_srm_tools._regions import adjacency  # noqa: E402


def median_seconds(run, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def case(name, image, repeat, polygons):
    rng = np.random.default_rng(1)
    other = rng.normal(100, 20, image.shape).astype(np.float32)
    seconds, found = median_seconds(lambda: regions(image), repeat)
    print(f"{name}: {found.count} regions")
    rows = [("regions()", seconds)]
    rows.append(("adjacency()", median_seconds(lambda: adjacency(found.labels), repeat)[0]))
    rows.append(("measure one float32 image", median_seconds(
        lambda: MEASURES[np.dtype(np.float32)](found.labels, other, 0, found.count), repeat)[0]))
    rows.append(("regions(..., measure=) in all", median_seconds(
        lambda: regions(image, measure={"other": other}), repeat)[0]))
    if polygons:
        try:
            rows.append(("polygons()", median_seconds(lambda: found.polygons(), repeat)[0]))
        except ImportError as missing:
            print(f"  polygons left out: {missing}")
    try:
        from skimage.measure import regionprops_table

        rows.append(("skimage regionprops_table (intensity of the other)", median_seconds(
            lambda: regionprops_table(found.labels, intensity_image=other,
                                      properties=["label", "area", "intensity_mean", "intensity_std"]), 1)[0]))
    except ImportError:
        pass
    for what, took in rows:
        print(f"  {what:<52} {took * 1000:9.1f} ms   {took / seconds:5.2f} x regions()")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--size", type=int, default=4096)
    args = parser.parse_args()
    print(f"{cpu_name()}, {os.cpu_count()} CPUs, Python {platform.python_version()}, medians of {args.repeat}")
    rows = case(f"2-D uint8 photograph {args.size}^2", images.photo(args.size), args.repeat, polygons=True)
    side = max(16, args.size // 16)
    case(f"3-D uint16 blobs {side}^3", images.blobs((side,) * 3, np.uint16), args.repeat, polygons=False)
    segmentation, touching = rows[0][1], rows[1][1]
    print(f"target: adjacency of the 2-D image faster than its segmentation: "
          f"{'met' if touching < segmentation else 'NOT met'} ({touching / segmentation:.2f} x)")


if __name__ == "__main__":
    main()
