"""The Python side of the demo: the Octave demo's noisy phantom through tvreg with the same
parameters, compared bit for bit with what the Octave modules returned, and the figure:
the middle slice of the truth, the noisy volume and each result (titled with its call and
RMSE, a colour bar in mm^-1), and a line profile across edges.

    tv_demo.py OUTPUT_DIR   (the folder the Octave demo wrote its .f32 files to)
"""
import os
import sys
import time

import numpy as np

import tvreg

CALLS = [
    ("gradstep", "gradstep(alpha=0.08, ng=50)", lambda v: tvreg.gradstep(v, alpha=0.08, ng=50)),
    ("edgestep", "edgestep(alpha=0.12, ng=50)", lambda v: tvreg.edgestep(v, alpha=0.12, ng=50)),
    ("pdsmooth", "pdsmooth(lam=300, ng=100)", lambda v: tvreg.pdsmooth(v, lam=300, ng=100)),
    ("rofsolve", "rofsolve(lam=300)", lambda v: tvreg.rofsolve(v, lam=300)),
]


def load(out_dir, name, shape):
    # Octave wrote the volume in its own (column-major) order: a Fortran-ordered array
    # indexed (x, y, z).
    return np.fromfile(os.path.join(out_dir, name + ".f32"), dtype=np.float32).reshape(shape, order="F")


def rmse(a, b):
    return float(np.sqrt(np.mean((a.astype(np.float64) - b) ** 2)))


def write_figure(path, truth, noisy, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = truth.shape[0]
    z = n // 2
    # The row through the brighter insert: it crosses the shell, the body and the insert.
    y = round((0.10 + 1) / 2 * (n - 1))
    panels = [("truth", truth), (f"noisy, RMSE {rmse(noisy, truth):.5f}", noisy)]
    panels += [(f"{call}\nRMSE {rmse(v, truth):.5f}", v) for _, call, v in results]
    fig = plt.figure(figsize=(3.0 * len(panels), 6.4), constrained_layout=True)
    grid = fig.add_gridspec(2, len(panels), height_ratios=[1.15, 1])
    for k, (title, volume) in enumerate(panels):
        ax = fig.add_subplot(grid[0, k])
        # Image rows are y (the first row at the top, as the examples and MATLAB's imagesc
        # draw them), columns x.
        shown = ax.imshow(volume[:, :, z].T, cmap="gray", vmin=0.0, vmax=0.03)
        ax.set_title(title, fontsize=9)
        ax.set_xticks([])
        ax.set_yticks([])
        if k == 0:
            ax.axhline(y, color="tab:orange", linewidth=0.8)
    fig.colorbar(shown, ax=fig.axes, shrink=0.85, label="attenuation (mm$^{-1}$)")
    profile = fig.add_subplot(grid[1, :])
    x = np.arange(n)
    profile.plot(x, noisy[:, y, z], color="0.75", linewidth=0.8, label="noisy")
    profile.plot(x, truth[:, y, z], color="black", linewidth=1.6, label="truth")
    for (name, call, volume), colour in zip(results, ("tab:blue", "tab:green", "tab:red", "tab:purple")):
        profile.plot(x, volume[:, y, z], color=colour, linewidth=1.1, label=call)
    profile.set_xlabel("x (voxels), along the orange line")
    profile.set_ylabel("attenuation (mm$^{-1}$)")
    profile.set_title("Line profile across the shell, the body and an insert", fontsize=10)
    profile.legend(fontsize=8, ncol=6, loc="lower center")
    fig.suptitle(f"tvreg on a noisy {n}$^3$ phantom: middle slice (z = {z})")
    fig.savefig(path, dpi=110)


def main(out_dir):
    n = round((os.path.getsize(os.path.join(out_dir, "noisy.f32")) / 4) ** (1 / 3))
    truth = load(out_dir, "truth", (n, n, n))
    noisy = load(out_dir, "noisy", (n, n, n))
    print(f"python: tvreg {tvreg.__version__} on the {tvreg.backend()}, the same noisy phantom")
    print(f"{'call':34s} {'seconds':>8s}  same bits as Octave")
    results = []
    for name, call, run in CALLS:
        start = time.perf_counter()
        out = run(noisy)
        seconds = time.perf_counter() - start
        same = np.array_equal(out.view(np.uint32), load(out_dir, name, out.shape).view(np.uint32))
        print(f"tvreg.{call:28s} {seconds:8.2f}  {'yes' if same else 'NO'}")
        if not same:
            sys.exit(f"{name}: the Python result differs from the Octave module's")
        results.append((name, call, out))
    figure = os.path.join(out_dir, "middle_slice.png")
    write_figure(figure, truth, noisy, results)
    print(f"figure written to {figure}")


if __name__ == "__main__":
    main(sys.argv[1])
