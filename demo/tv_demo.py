"""The Python calls of the demo: the Octave demo's noisy phantom through tvreg, with the
same parameters, compared bit for bit with what the Octave modules returned.

    tv_demo.py OUTPUT_DIR   (the folder the Octave demo wrote its .f32 files to)
"""
import os
import sys
import time

import numpy as np

import tvreg

CALLS = [
    ("gradstep", "tvreg.gradstep(noisy, alpha=0.08, ng=50)", lambda v: tvreg.gradstep(v, alpha=0.08, ng=50)),
    ("edgestep", "tvreg.edgestep(noisy, alpha=0.12, ng=50)", lambda v: tvreg.edgestep(v, alpha=0.12, ng=50)),
    ("pdsmooth", "tvreg.pdsmooth(noisy, lam=300, ng=100)", lambda v: tvreg.pdsmooth(v, lam=300, ng=100)),
]


def load(out_dir, name, shape):
    # Octave wrote the volume in its own (column-major) order: a Fortran-ordered array.
    return np.fromfile(os.path.join(out_dir, name + ".f32"), dtype=np.float32).reshape(shape, order="F")


def main(out_dir):
    n = round((os.path.getsize(os.path.join(out_dir, "noisy.f32")) / 4) ** (1 / 3))
    noisy = load(out_dir, "noisy", (n, n, n))
    print(f"python: tvreg {tvreg.__version__} on the {tvreg.backend()}, the same noisy phantom")
    print(f"{'call':44s} {'seconds':>8s}  same bits as Octave")
    for name, text, call in CALLS:
        start = time.perf_counter()
        out = call(noisy)
        seconds = time.perf_counter() - start
        same = np.array_equal(out.view(np.uint32), load(out_dir, name, out.shape).view(np.uint32))
        print(f"{text:44s} {seconds:8.2f}  {'yes' if same else 'NO'}")
        if not same:
            sys.exit(f"{name}: the Python result differs from the Octave module's")


if __name__ == "__main__":
    main(sys.argv[1])
