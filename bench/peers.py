"""CPU peers of the toolkit, timed per iteration on the benchmark's phantom.

    python3 peers.py SIZE  ->  prints "skimage SECONDS" and "numpy_descent SECONDS"

skimage: denoise_tv_chambolle with eps=0 (so it runs all 100 iterations), the primal-dual
TV denoiser that pdsmooth is measured against. numpy_descent: one normalised TV descent
step written plainly in numpy, float32, what gradstep and edgestep are measured against.
"""
import inspect
import sys
import time

import numpy as np
from skimage.restoration import denoise_tv_chambolle


def phantom(n):
    rng = np.random.default_rng(12345)
    z, y, x = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    inside = (x - n // 2) ** 2 + (y - n // 2) ** 2 < n * n / 5
    insert = (x > n // 3) & (x < n // 2) & (z > n // 4) & (z < n // 2)
    v = 0.02 * inside + 0.008 * insert + rng.normal(0.0, 0.002, (n, n, n))
    return v.astype(np.float32)


def skimage_seconds_per_iteration(img, iterations=100):
    count = "max_num_iter" if "max_num_iter" in inspect.signature(denoise_tv_chambolle).parameters else "n_iter_max"
    start = time.perf_counter()
    denoise_tv_chambolle(img, weight=0.005, eps=0.0, **{count: iterations})
    return (time.perf_counter() - start) / iterations


def descent_step(u, alpha):
    eps = np.float32(1e-8)
    d = [np.zeros_like(u) for _ in range(3)]
    for axis in range(3):
        np.subtract(u, np.roll(u, 1, axis=axis), out=d[axis])
        d[axis][(slice(None),) * axis + (0,)] = 0
    length = np.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + eps
    g = (d[0] + d[1] + d[2]) / length
    for axis in range(3):
        term = d[axis] / length
        shifted = np.roll(term, -1, axis=axis)
        shifted[(slice(None),) * axis + (-1,)] = 0
        g -= shifted
    norm = np.float32(np.sqrt(np.sum(g.astype(np.float64) ** 2)))
    return u - (g / norm) * np.float32(alpha)


def numpy_seconds_per_step(img, steps=3):
    u = img.copy()
    start = time.perf_counter()
    for _ in range(steps):
        u = descent_step(u, 0.05)
    return (time.perf_counter() - start) / steps


if __name__ == "__main__":
    volume = phantom(int(sys.argv[1]))
    print("skimage", skimage_seconds_per_iteration(volume))
    print("numpy_descent", numpy_seconds_per_step(volume))
