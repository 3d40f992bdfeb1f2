"""Time to the ROF minimiser: how long rofsolve, pdsmooth and scikit-image's Chambolle
method take to bring a noisy volume within a relative energy gap of 1e-3 and 1e-4 of the
minimiser of TV(u) + lambda/2 |u - f|^2, printed as ratios against rofsolve: a ball
phantom (noise +-0.002, lambda 250) at each size, then the demo's phantom at 128^3 (noise
sigma 0.002, lambda 300, as the demo smooths it).

    python3 time_to_solution.py PYTHON_DIR [SIZE ...]      (default sizes 128 256)

The minimum energy comes from a long rofsolve run (its duality gap bounds the error and is
printed). The iterations each method needs are searched once, on all cores (the bits, and
so the iterations, do not depend on the thread count); each method is then timed at those
iterations on all cores and on 2 threads, in a process of its own. rofsolve is timed twice:
at the iterations that reach the energy gap, which only the reference tells, and with
tol set to the target, its own stopping rule (the duality gap bounds the energy gap, so it
stops later). scikit-image runs on one core whatever the setting; it is given a budget of
time and, when it does not reach a target within it, its time is printed as a lower bound
(">") beside an estimate ("~") from its O(1/k) rate: the iterations of its last run times
the gap it left over the target.
"""
import os
import subprocess
import sys
import time

import numpy as np

TARGETS = (1e-3, 1e-4)
REFERENCE_ITERATIONS = 6000
SKIMAGE_BUDGET_SECONDS = 600.0
THREADS = (len(os.sched_getaffinity(0)), 2)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from phantom import phantom3d  # noqa: E402


def balls(n):
    """Nested balls of 0.02 and 0.03 per mm with uniform noise of +-0.002."""
    z, y, x = np.mgrid[:n, :n, :n] / n - 0.5
    v = 0.02 * (x**2 + y**2 + z**2 < 0.35**2) + 0.01 * (x**2 + (y - 0.1) ** 2 + z**2 < 0.1**2)
    return (v + np.random.default_rng(1).uniform(-0.002, 0.002, v.shape)).astype(np.float32)


def demo_phantom(n):
    """The demo's phantom with Gaussian noise of sigma 0.002."""
    v = phantom3d(n)
    return v + (0.002 * np.random.default_rng(7).standard_normal(v.shape)).astype(np.float32)


def energy(u, f, lam):
    """TV(u) + lam/2 |u - f|^2 in double precision (forward differences, zero at the end)."""
    u = u.astype(np.float64)
    length = np.zeros(u.shape)
    for axis in range(3):
        d = np.diff(u, axis=axis, append=np.take(u, [-1], axis=axis))
        length += d * d
    return np.sqrt(length).sum() + lam / 2 * ((u - f) ** 2).sum()


def fewest_iterations(run, reaches, start, step, most):
    """The fewest iterations (a multiple of step, at most most) whose result reaches the
    target, by doubling and then bisection; None when most do not."""
    low, high = 0, start
    while not reaches(run(high)):
        if high >= most:
            return None
        low, high = high, min(2 * high, most)
    while high - low > step and high - low > high // 50:
        middle = (low + high) // 2 // step * step
        if middle <= low:
            break
        low, high = (low, middle) if reaches(run(middle)) else (middle, high)
    return high


def skimage_runs(f, lam, gap_of, budget):
    """Chambolle's method at 50, 100, 200, ... iterations until every target is reached or
    the time budget is spent: for each target, (iterations, reached, seconds of that run),
    where a target not reached gets the last run and the estimate from its gap."""
    from skimage.restoration import denoise_tv_chambolle

    f64 = f.astype(np.float64)
    found, k, spent = {}, 50, 0.0
    while True:
        start = time.perf_counter()
        u = denoise_tv_chambolle(f64, weight=1 / lam, eps=0, max_num_iter=k)
        seconds = time.perf_counter() - start
        spent += seconds
        gap = gap_of(u)
        for target in TARGETS:
            if target not in found and gap <= target:
                found[target] = (k, True, seconds, seconds)
        if len(found) == len(TARGETS) or spent * 3 > budget:  # the next run costs twice this one
            for target in TARGETS:
                found.setdefault(target, (k, False, seconds, seconds * gap / target))
            return found
        k *= 2


TIMER = """
import sys, time, numpy as np
sys.path.insert(0, sys.argv[1])
import tvreg
f = np.load(sys.argv[2])
method, k, tol = sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
lam = float(sys.argv[6])
calls = {"rofsolve": lambda: tvreg.rofsolve(f, lam, tol, k), "pdsmooth": lambda: tvreg.pdsmooth(f, lam, k)}
calls[method]()
best = float("inf")
for _ in range(int(sys.argv[7])):
    start = time.perf_counter()
    calls[method]()
    best = min(best, time.perf_counter() - start)
print(best)
"""


def timed(python_dir, path, lam, method, iterations, threads, tol=0.0):
    """Best of a few calls of the method in a process of its own on `threads` threads."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    repeats = "3" if iterations <= 2000 else "1"
    out = subprocess.run([sys.executable, "-c", TIMER, python_dir, path, method, str(iterations), str(tol),
                          str(lam), repeats], env=env, check=True, capture_output=True, text=True).stdout
    return float(out)


def report(python_dir, tvreg, title, f, lam):
    """Searches the iterations of every method on f and prints the table of times."""
    reference, info = tvreg.rofsolve(f, lam, 0.0, REFERENCE_ITERATIONS, return_info=True)
    minimum = energy(reference, f, lam)
    print(f"\n{title}, lambda {lam:g}: reference {info.iterations} rofsolve iterations, duality gap"
          f" {info.gap:.1e}")
    path = f"/tmp/tts_{os.getpid()}.npy"
    np.save(path, f)
    gap_of = lambda u: (energy(u, f, lam) - minimum) / minimum
    skimage = skimage_runs(f, lam, gap_of, SKIMAGE_BUDGET_SECONDS)
    found = {}
    for target in TARGETS:
        reaches = lambda u: gap_of(u) <= target
        rof = fewest_iterations(lambda k: tvreg.rofsolve(f, lam, 0.0, k), reaches, 100, 10, 10000)
        pd = fewest_iterations(lambda k: tvreg.pdsmooth(f, lam, k), reaches, 1000, 10, 100000)
        _, rof_info = tvreg.rofsolve(f, lam, target, 10000, return_info=True)
        found[target] = (rof, pd, skimage[target])
        sk, sk_reached = skimage[target][:2]
        print(f"  gap {target:.0e}: rofsolve {rof} iterations (with tol {target:.0e}: {rof_info.iterations}),"
              f" pdsmooth {pd}, scikit-image {'' if sk_reached else 'more than '}{sk}", flush=True)
    print(f"  {'threads':>7s} {'gap':>6s} {'rofsolve s':>10s} {'tol s':>8s} {'pdsmooth s':>10s}"
          f" {'skimage s':>18s} {'pdsmooth/rofsolve':>18s} {'skimage/rofsolve':>18s}")
    for threads in THREADS:
        for target in TARGETS:
            rof, pd, (_, sk_reached, sk_seconds, sk_estimate) = found[target]
            t_rof = timed(python_dir, path, lam, "rofsolve", rof, threads)
            t_tol = timed(python_dir, path, lam, "rofsolve", 10000, threads, tol=target)
            t_pd = timed(python_dir, path, lam, "pdsmooth", pd, threads) if pd else float("nan")
            if sk_reached:
                sk_text, sk_ratio = f"{sk_seconds:.1f}", f"{sk_seconds / t_rof:.0f}"
            else:
                sk_text = f">{sk_seconds:.0f} ~{sk_estimate:.0f}"
                sk_ratio = f">{sk_seconds / t_rof:.0f} ~{sk_estimate / t_rof:.0f}"
            print(f"  {threads:7d} {target:6.0e} {t_rof:10.3f} {t_tol:8.3f} {t_pd:10.3f} {sk_text:>18s}"
                  f" {t_pd / t_rof:18.1f} {sk_ratio:>18s}", flush=True)
    os.remove(path)


def main(python_dir, sizes):
    sys.path.insert(0, python_dir)
    import tvreg

    print("Time to a relative energy gap against a long reference solve; ratios against rofsolve at the"
          " iterations that reach the gap")
    for n in sizes:
        report(python_dir, tvreg, f"{n}^3 ball phantom, noise +-0.002", balls(n), 250.0)
    report(python_dir, tvreg, "128^3 demo phantom, noise sigma 0.002", demo_phantom(128), 300.0)


if __name__ == "__main__":
    main(sys.argv[1], [int(s) for s in sys.argv[2:]] or [128, 256])
