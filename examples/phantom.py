"""The demo's 3-D phantom: ellipsoids of attenuation (mm^-1) in the unit cube [-1, 1]^3, a
water-like body, a denser shell and a few low-contrast inserts."""
import numpy as np

# centre (x, y, z), semi-axes (x, y, z), value added
SHAPES = [
    (0.0, 0.0, 0.0, 0.90, 0.80, 0.85, 0.020),
    (0.0, 0.0, 0.0, 0.84, 0.74, 0.79, -0.004),
    (-0.30, 0.10, 0.0, 0.25, 0.18, 0.30, 0.006),
    (0.35, -0.15, 0.10, 0.18, 0.25, 0.20, -0.003),
    (0.05, 0.40, -0.2, 0.10, 0.10, 0.10, 0.010),
    (0.0, -0.40, 0.30, 0.06, 0.06, 0.06, 0.004),
]


def phantom3d(n):
    """An n^3 float32 volume indexed [z, y, x] (C order, x fastest), as Octave's
    phantom3d(n) holds it indexed (x, y, z)."""
    axis = np.linspace(-1.0, 1.0, n)
    z, y, x = np.meshgrid(axis, axis, axis, indexing="ij")
    p = np.zeros((n, n, n))
    for cx, cy, cz, ax, ay, az, value in SHAPES:
        p[((x - cx) / ax) ** 2 + ((y - cy) / ay) ** 2 + ((z - cz) / az) ** 2 <= 1] += value
    return p.astype(np.float32)
