"""Every module under competing load: each at 128^3 on T cores of this machine (taskset),
idle and with k busy-loop processes pinned to k of those cores, the time over the idle
time beside the fair share T/(T-k) and the goal of 1.5 times it; then the program under
mpirun on those cores, with the default threads and with a thread per core in every process.

    bench/contention.py PYTHONPATH [TVREG_PROGRAM] [--cores T] [--first C]
"""
import argparse
import contextlib
import os
import subprocess
import sys
import tempfile

MODULES = {
    "gradstep": "tvreg.gradstep(v, 0.002, 20)",
    "edgestep": "tvreg.edgestep(v, 0.002, 20, 0.005)",
    "pdsmooth": "tvreg.pdsmooth(v, 15.0, 20)",
    "rofsolve": "tvreg.rofsolve(v, 250.0, 0.0, 20)",
}

TIMER = """
import time, numpy as np, tvreg
v = (np.random.default_rng(1).random((128, 128, 128), dtype=np.float32) * 0.03)
# Calls for two seconds first, as a reconstruction loop makes them: the threads settle to
# the load they meet.
warm = time.perf_counter()
while time.perf_counter() - warm < 2.0:
    {call}
best = float("inf")
for _ in range({repeats}):
    start = time.perf_counter()
    {call}
    best = min(best, time.perf_counter() - start)
print(best)
"""


@contextlib.contextmanager
def busy_loops(cores):
    loops = [subprocess.Popen(["taskset", "-c", str(c), "sh", "-c", "while :; do :; done"]) for c in cores]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def seconds(python_path, cores, call, repeats=7):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    env["PYTHONPATH"] = python_path
    run = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-c",
                          TIMER.format(call=call, repeats=repeats)], capture_output=True, text=True, env=env,
                         check=True)
    return float(run.stdout)


def loads(count):
    return sorted({0, 1, 2, count // 2})


def modules_under_load(python_path, cores):
    t = len(cores)
    print(f"each module at 128^3 on {t} cores, best of 7 calls after 2 s of calls; time over idle with k busy "
          "cores")
    print(f"{'module':10s} {'idle s':>8s} " + " ".join(f"{'k=' + str(k):>14s}" for k in loads(t)[1:]))
    for name, call in MODULES.items():
        idle = seconds(python_path, cores, call)
        cells = []
        for k in loads(t)[1:]:
            with busy_loops(cores[:k]):
                loaded = seconds(python_path, cores, call)
            fair = t / (t - k)
            mark = "ok" if loaded / idle <= 1.5 * fair else "SLOW"
            cells.append(f"{loaded / idle:5.2f}/{fair:4.2f} {mark:4s}")
        print(f"{name:10s} {idle:8.4f} " + " ".join(f"{c:>14s}" for c in cells))
    print("(each cell: time over idle / fair share T/(T-k); ok within 1.5 x fair)")


def program_under_mpirun(program, cores):
    import h5py
    import numpy as np

    t = len(cores)
    with tempfile.TemporaryDirectory() as folder:
        with h5py.File(f"{folder}/v.h5", "w") as f:
            f["vol"] = np.random.default_rng(2).random((128, 128, 128), dtype=np.float32)
        print(f"\ntvreg pdsmooth --ng 200 on 128^3 under mpirun on {t} cores, best of 3 (seconds computing); "
              f"OMP_NUM_THREADS={t} starts a thread per core in every process, as the default did before")
        for processes in (2, 4):
            row = []
            for env_threads in (None, str(t)):
                env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
                if env_threads:
                    env["OMP_NUM_THREADS"] = env_threads
                best = float("inf")
                for _ in range(3):
                    run = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), "mpirun", "--allow-run-as-root",
                                          "--oversubscribe", "--bind-to", "none", "-x", "OMP_NUM_THREADS" if env_threads
                                          else "PATH", "-n", str(processes), program, "pdsmooth", "--ng", "200",
                                          "--force", f"{folder}/v.h5:/vol", f"{folder}/o.h5:/r"],
                                         capture_output=True, text=True, env=env, check=True)
                    summary = [line for line in run.stderr.splitlines() if "processes x" in line][-1]
                    best = min(best, float(summary.split(" s (")[1].split(" s computing")[0]))
                threads = summary.split("processes x ")[1].split(", ")[0]
                row.append(f"{'OMP_NUM_THREADS=' + env_threads if env_threads else 'default':20s} {best:7.3f} s"
                           f"  ({threads})")
            print(f"  -n {processes}: " + "\n        ".join(row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("python_path")
    parser.add_argument("program", nargs="?")
    parser.add_argument("--cores", type=int, default=min(6, len(os.sched_getaffinity(0))))
    parser.add_argument("--first", type=int, default=0, help="the first of the cores used")
    args = parser.parse_args()
    available = sorted(os.sched_getaffinity(0))
    cores = available[args.first:args.first + args.cores]
    modules_under_load(args.python_path, cores)
    if args.program:
        program_under_mpirun(args.program, cores)


if __name__ == "__main__":
    main()
