"""What a Python call costs beyond the C++ call it makes: the same module on the same
128^3 volume through tvreg and through the C++ API (bench/api_bench), in one run.

    python3 python_overhead.py BENCH_BIN_DIR PYTHON_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

N = 128
REPEATS = 7
CALLS = {
    "gradstep": lambda tvreg, v, ng: tvreg.gradstep(v, 0.05, ng),
    "edgestep": lambda tvreg, v, ng: tvreg.edgestep(v, 0.05, ng, 0.005),
    "pdsmooth": lambda tvreg, v, ng: tvreg.pdsmooth(v, 300.0, ng),
}


def best_python_seconds(tvreg, module, v, ng):
    CALLS[module](tvreg, v, ng)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        CALLS[module](tvreg, v, ng)
        best = min(best, time.perf_counter() - start)
    return best


def main(bin_dir, python_dir):
    sys.path.insert(0, python_dir)
    import tvreg

    rng = np.random.default_rng(1)
    v = (0.02 + 0.002 * rng.standard_normal((N, N, N))).astype(np.float32)
    print(f"Python call against the C++ API call, {N}^3, best of {REPEATS}, {len(os.sched_getaffinity(0))} cores")
    print(f"{'module':9s} {'ng':>4s} {'C++ ms':>9s} {'Python ms':>10s} {'ratio':>7s} {'overhead ms':>12s}")
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "volume.f32")
        v.tofile(raw)  # C order: x is the last axis
        for module in CALLS:
            for ng in (1, 10, 100):
                cpp = float(subprocess.run(
                    [os.path.join(bin_dir, "api_bench"), module, raw, str(N), str(N), str(N), str(ng), str(REPEATS)],
                    check=True, capture_output=True, text=True).stdout)
                python = best_python_seconds(tvreg, module, v, ng)
                print(f"{module:9s} {ng:4d} {cpp * 1e3:9.2f} {python * 1e3:10.2f} {python / cpp:7.3f}"
                      f" {(python - cpp) * 1e3:12.3f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
