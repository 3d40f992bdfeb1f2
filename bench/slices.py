"""Slice by slice and small volumes: one call with slices=True (or on a 4-D batch) against a
loop of calls on each plane (or volume) alone, in one run, with the same bits. The call
runs the planes side by side over the cores; a plane alone gets the few threads its voxels
pay for.

    python3 slices.py PYTHON_DIR [--quick]
"""
import os
import sys
import time

import numpy as np

REPEATS = 5


def best_seconds(call):
    call()
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main(python_dir, quick):
    sys.path.insert(0, python_dir)
    import tvreg

    rng = np.random.default_rng(2)
    # CT slices: a disc of soft tissue (0.02 per mm) with noise of 0.002, and small volumes.
    stacks = {
        "slices": (64, 256, 256) if not quick else (16, 128, 128),
        "batch": (32, 24, 32, 32) if not quick else (8, 16, 24, 24),
    }
    calls = {
        "gradstep": lambda v, **k: tvreg.gradstep(v, 0.02, 20, **k),
        "pdsmooth": lambda v, **k: tvreg.pdsmooth(v, 300.0, 50, **k),
        "rofsolve": lambda v, **k: tvreg.rofsolve(v, 300.0, 1e-4, 200, **k),
    }
    print(f"one call against a loop of calls, best of {REPEATS}, {tvreg.cpu_threads()} threads, "
          f"{len(os.sched_getaffinity(0))} cores, backend {tvreg.backend()}")
    print(f"{'stack':7s} {'shape':>16s} {'module':9s} {'loop ms':>9s} {'one call ms':>12s} {'ratio':>7s}")
    for kind, shape in stacks.items():
        ny, nx = shape[-2:]
        yy, xx = np.mgrid[:ny, :nx]
        disc = ((yy - ny / 2) ** 2 + (xx - nx / 2) ** 2 < (0.4 * nx) ** 2) * np.float32(0.02)
        img = (disc + rng.normal(0, 0.002, shape)).astype(np.float32)
        keywords = {"slices": True} if kind == "slices" else {}
        for name, call in calls.items():
            together = call(img, **keywords)
            looped = np.stack([call(part) for part in img])
            assert np.array_equal(together.view(np.uint32), looped.view(np.uint32)), (kind, name)
            loop = best_seconds(lambda: [call(part) for part in img])
            one = best_seconds(lambda: call(img, **keywords))
            print(f"{kind:7s} {'x'.join(map(str, shape)):>16s} {name:9s} {loop * 1e3:9.1f} {one * 1e3:12.1f}"
                  f" {loop / one:7.2f}")


if __name__ == "__main__":
    main(sys.argv[1], "--quick" in sys.argv[2:])
