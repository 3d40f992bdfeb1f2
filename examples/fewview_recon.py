"""Few-view CT reconstruction with TV steps: the demo's phantom seen from few parallel-beam
views per slice, reconstructed by filtered back-projection, by SART alone, and by SART
followed by tvreg's TV steps every outer iteration (the adaptive-steepest-descent POCS
scheme), with gradstep and with edgestep. Prints RMSE and the time per outer iteration,
and writes a labelled figure.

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

    print_table(args, f"tvreg on the {tvreg.backend()}",
                [(name, rmse(volume, truth), seconds) for name, (volume, seconds) in results.items()])
    if args.figure:
        write_figure(args.figure, truth, results, args)
    return {name: rmse(volume, truth) for name, (volume, _) in results.items()}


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
