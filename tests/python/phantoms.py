"""Noisy phantoms for the tests of the noise estimate and of the parameters taken from it:
the demo's (attenuation in mm^-1, 0 to 0.03) and one of another scale and kind."""
import functools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from phantom import phantom3d  # noqa: E402


@functools.lru_cache(maxsize=4)
def demo(n):
    """The demo's n^3 phantom, in mm^-1 (the same array for every call: do not change it)."""
    return phantom3d(n)


def ramp_blocks(n):
    """An n^3 piecewise-smooth volume on a 0-1 scale: a smooth background varying by 0.3
    across the volume, a bright block, a dim cylinder and a ball."""
    axis = np.linspace(0.0, 1.0, n)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij")
    v = 0.2 + 0.3 * x * (1 - 0.5 * y) + 0.1 * np.sin(3 * z)
    v += 0.5 * ((abs(x - 0.3) < 0.15) & (abs(y - 0.6) < 0.2) & (abs(z - 0.5) < 0.3))
    v -= 0.15 * (((x - 0.7) ** 2 + (y - 0.3) ** 2) < 0.04)
    v += 0.3 * (((x - 0.5) ** 2 + (y - 0.5) ** 2 + (z - 0.75) ** 2) < 0.02)
    return v.astype(np.float32)


def noisy(truth, sigma, seed=0):
    return truth + np.random.default_rng(seed).normal(0.0, sigma, truth.shape).astype(np.float32)
