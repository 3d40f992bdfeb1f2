"""Few-view CT reconstruction with TV steps: the demo's phantom seen from few parallel-beam
views per slice, reconstructed by filtered back-projection, by SART alone, by SART
followed by tvreg's TV steps every outer iteration (the adaptive-steepest-descent POCS
scheme), with gradstep and with edgestep, and by FISTA-TV, whose TV proximal step is
rofsolve, with and without warm starts. Prints RMSE and the time per outer iteration, the
FISTA-TV runs' inner iterations per outer iteration, and writes a labelled figure.

    python3 fewview_recon.py [--size 128] [--views 20] [--iterations 20] [--figure FILE]

Projectors are scikit-image's (radon, iradon, iradon_sart), one slice at a time, the
slices spread over the processor's cores.
"""
import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from skimage.transform import iradon, iradon_sart, radon

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phantom import phantom3d  # noqa: E402

import tvreg  # noqa: E402


def sinogram(args):
    image, theta = args
    return radon(image, theta, circle=True)


def fbp(args):
    sino, theta = args
    return iradon(sino, theta, filter_name="ramp", circle=True)


def sart(args):
    sino, theta, image = args
    return iradon_sart(sino, theta, image=image, relaxation=0.5)


def data_step(map_slices, sinograms, theta, volume):
    """One SART pass on every slice, then the constraint that attenuation is not negative."""
    slices = map_slices(sart, [(s, theta, v.astype(np.float64)) for s, v in zip(sinograms, volume)])
    return np.maximum(np.stack(list(slices)), 0.0).astype(np.float32)


def distance(after, before):
    """How far a step moved the volume: the Euclidean norm of the change, summed in double
    precision."""
    return float(np.sqrt(np.sum(np.square(after - before, dtype=np.float64))))


def backprojection(args):
    """The adjoint of sinogram(): the unfiltered back-projection, which iradon scales by
    pi / (2 views)."""
    sino, theta = args
    return iradon(sino, theta, filter_name=None, circle=True) * (2 * len(theta) / np.pi)


def project(map_slices, volume, theta):
    return list(map_slices(sinogram, [(s.astype(np.float64), theta) for s in volume]))


def back_project(map_slices, sinograms, theta):
    return np.stack(list(map_slices(backprojection, [(s, theta) for s in sinograms]))).astype(np.float32)


def lipschitz(theta, size, iterations=30):
    """The largest eigenvalue of the projector's normal operator on one slice (every slice
    has the same), by power iteration from a fixed start."""
    x = np.random.default_rng(0).random((size, size))
    for _ in range(iterations):
        x = backprojection((sinogram((x, theta)), theta))
        norm = float(np.linalg.norm(x))
        x /= norm
    return norm


def fista_tv(map_slices, sinograms, theta, iterations, weight, start, prox):
    """FISTA on 1/2 |A x - b|^2 + weight TV(x) from the volume `start`: a gradient step on the data term
    of 1/L (L the normal operator's largest eigenvalue), then the TV proximal step, the
    minimiser of TV(u) + L/(2 weight) |u - z|^2: prox(z, L / weight), rofsolve's result and
    inner iterations. Returns the volume, the seconds per outer iteration, the inner
    iterations of each and the proximal steps' seconds per outer iteration."""
    size = sinograms[0].shape[0]
    step = 1.0 / lipschitz(theta, size)
    volume = start.astype(np.float32)
    ahead, momentum, inner, prox_seconds = volume, 1.0, [], 0.0
    start = time.perf_counter()
    for _ in range(iterations):
        residual = [a - b for a, b in zip(project(map_slices, ahead, theta), sinograms)]
        z = ahead - step * back_project(map_slices, residual, theta)
        prox_start = time.perf_counter()
        after, inner_iterations = prox(z, 1.0 / (step * weight))
        prox_seconds += time.perf_counter() - prox_start
        inner.append(inner_iterations)
        next_momentum = (1.0 + np.sqrt(1.0 + 4.0 * momentum**2)) / 2.0
        ahead = after + ((momentum - 1.0) / next_momentum) * (after - volume)
        volume, momentum = after, next_momentum
    return volume, (time.perf_counter() - start) / iterations, inner, prox_seconds / iterations


def workspace_prox(ws, warm_start):
    """The TV proximal step by rofsolve in the workspace ws, warm started from the dual
    field of its step before or not."""
    def prox(z, lam):
        after, info = ws.rofsolve(z, lam, return_info=True, warm_start=warm_start)
        return after, info.iterations
    return prox


def print_warm_starts(cold, warm):
    """The FISTA-TV runs' inner iterations per outer iteration and the proximal steps' time,
    without and with warm starts, and their ratios."""
    print("FISTA-TV inner iterations of rofsolve per outer iteration (cold start / warm start):")
    print("  " + " ".join(f"{c}/{w}" for c, w in zip(cold[2], warm[2])))
    print(f"  in all {sum(cold[2])} / {sum(warm[2])} (warm/cold {sum(warm[2]) / sum(cold[2]):.2f}); the last "
          f"half's {sum(warm[2][len(warm[2]) // 2:]) / sum(cold[2][len(cold[2]) // 2:]):.2f}")
    print(f"  TV step s per outer iteration {cold[3]:.3f} / {warm[3]:.3f} (warm/cold {warm[3] / cold[3]:.2f})")


def rmse(a, b):
    return float(np.sqrt(np.mean((a.astype(np.float64) - b) ** 2)))


def reconstruct(map_slices, sinograms, theta, iterations, tv_step=None, moved=distance):
    """SART from zero, the slices through map_slices; with tv_step, tv_step(volume, d) after
    every data step, where d = moved(after, before) is how far the data step moved the
    volume (ASD-POCS sets the TV step from it)."""
    volume = np.zeros((len(sinograms),) + (sinograms[0].shape[0],) * 2, np.float32)
    start = time.perf_counter()
    for _ in range(iterations):
        before = volume
        volume = data_step(map_slices, sinograms, theta, volume)
        if tv_step is not None:
            volume = tv_step(volume, moved(volume, before))
    return volume, (time.perf_counter() - start) / iterations


def print_table(args, where, rows):
    """The reconstructions' RMSE and time per outer iteration; rows of (name, RMSE, s)."""
    print(f"{args.size}^3 phantom (mm^-1), {args.views} parallel-beam views per slice over 180 degrees, "
          f"{args.iterations} outer iterations, {where}")
    print(f"{'reconstruction':26s} {'RMSE (mm^-1)':>13s} {'s per outer iteration':>22s}")
    for name, error, seconds in rows:
        print(f"{name:26s} {error:13.6f} {seconds:22.3f}")


def arguments(argv, description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--views", type=int, default=20, help="parallel-beam views over 180 degrees per slice")
    parser.add_argument("--iterations", type=int, default=20, help="outer iterations (data step, then TV steps)")
    parser.add_argument("--figure", default=None, help="PNG to write (default: none)")
    parser.add_argument("--tv-weight", type=float, default=0.1,
                        help="FISTA-TV's weight of TV(x) beside 1/2 |A x - b|^2 (default 0.1)")
    return parser.parse_args(argv)


def main(argv=None):
    """Runs the example; returns each reconstruction's RMSE."""
    args = arguments(argv, __doc__.split("\n\n")[0])

    truth = phantom3d(args.size)
    theta = np.linspace(0.0, 180.0, args.views, endpoint=False)
    with ProcessPoolExecutor() as pool:
        sinograms = list(pool.map(sinogram, [(s.astype(np.float64), theta) for s in truth]))
        start = time.perf_counter()
        results = {"filtered back-projection": (np.stack(list(pool.map(fbp, [(s, theta) for s in sinograms]))),
                                                time.perf_counter() - start)}
        results["SART alone"] = reconstruct(pool.map, sinograms, theta, args.iterations)
        # ASD-POCS's usual TV steps: 20 per outer iteration, each a fifth of the distance
        # the data step moved the volume.
        results["SART + gradstep"] = reconstruct(
            pool.map, sinograms, theta, args.iterations, lambda v, d: tvreg.gradstep(v, alpha=0.2 * d, ng=20))
        results["SART + edgestep"] = reconstruct(
            pool.map, sinograms, theta, args.iterations,
            lambda v, d: tvreg.edgestep(v, alpha=0.2 * d, ng=20, delta=0.004))
        # FISTA converges slowly from zero: it starts from the filtered back-projection.
        fbp_volume = results["filtered back-projection"][0]
        fista = {}
        for warm in (False, True):
            with tvreg.Workspace() as ws:
                fista[warm] = fista_tv(pool.map, sinograms, theta, args.iterations, args.tv_weight, fbp_volume,
                                       workspace_prox(ws, warm))
        results["FISTA-TV (rofsolve)"] = fista[False][:2]
        results["FISTA-TV, warm starts"] = fista[True][:2]

    print_table(args, f"tvreg on the {tvreg.backend()}",
                [(name, rmse(volume, truth), seconds) for name, (volume, seconds) in results.items()])
    print_warm_starts(fista[False], fista[True])
    if args.figure:
        write_figure(args.figure, truth, results, args)
    errors = {name: rmse(volume, truth) for name, (volume, _) in results.items()}
    errors["inner iterations"] = {"cold": fista[False][2], "warm": fista[True][2]}
    return errors


def write_figure(path, truth, results, args):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    middle = truth.shape[0] // 2
    panels = [("truth", truth)] + [(name, volume) for name, (volume, _) in results.items()]
    fig, axes = plt.subplots(1, len(panels), figsize=(3.2 * len(panels), 3.6), constrained_layout=True)
    for ax, (name, volume) in zip(axes, panels):
        shown = ax.imshow(volume[middle], cmap="gray", vmin=0.0, vmax=0.03)
        title = name if name == "truth" else f"{name}\nRMSE {rmse(volume, truth):.5f}"
        ax.set_title(title, fontsize=9)
        ax.set_axis_off()
    fig.colorbar(shown, ax=axes, shrink=0.8, label="attenuation (mm$^{-1}$)")
    fig.suptitle(f"Middle slice of a {args.size}$^3$ phantom from {args.views} views, {args.iterations} iterations")
    fig.savefig(path, dpi=110)
    print(f"figure written to {path}")


if __name__ == "__main__":
    main()
