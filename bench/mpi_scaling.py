"""The command-line program on P processes of T threads against one process of P*T
threads, on the same 256^3 volume in one run, with what the distribution costs per
iteration (halo planes and the exact norm, bench/dist_bench), and the figures for a model
of larger runs.

    python3 mpi_scaling.py BENCH_BIN_DIR TVREG_PROGRAM
"""
import os
import re
import subprocess
import sys
import tempfile

import h5py
import numpy as np

N = 256
MODULES = {"gradstep": ["--alpha", "0.05", "--ng", "20"], "edgestep": ["--alpha", "0.05", "--ng", "20"],
           "pdsmooth": ["--lambda", "300", "--ng", "20"]}
MPIEXEC = ["mpirun", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none"]


def computing_seconds(program, processes, threads, module, volume, out):
    """The best of five runs' computing time (the summary line's), without reading and writing."""
    best = float("inf")
    for _ in range(5):
        run = subprocess.run(MPIEXEC + ["-n", str(processes), "-x", f"OMP_NUM_THREADS={threads}", program, module,
                                        *MODULES[module], "--force", f"{volume}:/vol", f"{out}:/r"],
                             check=True, capture_output=True, text=True)
        best = min(best, float(re.search(r"\(([0-9.]+) s computing\)", run.stderr).group(1)))
    return best


def main(bin_dir, program):
    cores = len(os.sched_getaffinity(0))
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        volume, out = os.path.join(tmp, "v.h5"), os.path.join(tmp, "o.h5")
        with h5py.File(volume, "w") as f:
            f["vol"] = (0.02 + 0.002 * rng.standard_normal((N, N, N))).astype(np.float32)
        print(f"{N}^3, {cores} cores, 20 iterations, computing time only, best of 5")
        print(f"{'module':9s} {'P x T':>7s} {'1 x P*T s':>10s} {'P x T s':>9s} {'ratio':>6s}")
        per_iteration = {}
        for processes in (2, 4):
            threads = max(1, cores // processes)
            for module in MODULES:
                one = computing_seconds(program, 1, processes * threads, module, volume, out)
                many = computing_seconds(program, processes, threads, module, volume, out)
                per_iteration[(module, processes)] = many / 20
                print(f"{module:9s} {processes:>3d} x {threads:<2d} {one:10.3f} {many:9.3f} {many / one:6.3f}")
        print()
        print(f"{'P x T':>7s} {'halo ms':>8s} {'norm ms':>8s} {'gradstep iteration ms':>22s}")
        for processes in (2, 4):
            threads = max(1, cores // processes)
            fields = subprocess.run(MPIEXEC + ["-n", str(processes), "-x", f"OMP_NUM_THREADS={threads}",
                                               os.path.join(bin_dir, "dist_bench"), str(N), "50"],
                                    check=True, capture_output=True, text=True).stdout.split()
            halo, norm = float(fields[1]), float(fields[2])
            print(f"{processes:>3d} x {threads:<2d} {halo * 1e3:8.3f} {norm * 1e3:8.3f}"
                  f" {per_iteration[('gradstep', processes)] * 1e3:22.3f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
