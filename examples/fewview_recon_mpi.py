"""Few-view CT reconstruction across MPI processes: the few-view example with each process
reconstructing its own slices (the volume's planes) and the TV steps of tvreg.mpi run
across the processes on their slabs, FISTA-TV's rofsolve warm started from each process's
planes of the dual field of the step before. Prints the single-process example's table,
with the same RMSE figures, and FISTA-TV's inner iterations and proximal steps' time per
outer iteration without and with warm starts.

    mpirun -n 3 python3 fewview_recon_mpi.py [--size 128] [--views 20] [--iterations 20]

Projectors are scikit-image's, one slice at a time on each process.
"""
import os
import sys
import time

import numpy as np
from mpi4py import MPI

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fewview_recon as single  # noqa: E402
from phantom import phantom3d  # noqa: E402

import tvreg.mpi  # noqa: E402

comm = MPI.COMM_WORLD


def total(value):
    """value summed over the processes, in double precision."""
    return comm.allreduce(float(value), op=MPI.SUM)


def moved(after, before):
    """How far a step moved the whole volume, from every process's planes."""
    return float(np.sqrt(total(np.sum(np.square(after - before, dtype=np.float64)))))


def rmse(mine, truth):
    """The RMSE of the whole volume, from every process's planes."""
    squares = total(np.sum((mine.astype(np.float64) - truth) ** 2))
    return float(np.sqrt(squares / total(truth.size)))


def main(argv=None):
    """Runs the example; returns each reconstruction's RMSE (on every process)."""
    args = single.arguments(argv, __doc__.split("\n\n")[0])
    if args.size < comm.size:
        raise SystemExit(f"--size {args.size} gives some of the {comm.size} processes no slice")
    truth = phantom3d(args.size)
    first = args.size * comm.rank // comm.size
    last = args.size * (comm.rank + 1) // comm.size
    truth = truth[first:last]
    theta = np.linspace(0.0, 180.0, args.views, endpoint=False)
    sinograms = [single.sinogram((s.astype(np.float64), theta)) for s in truth]
    start = time.perf_counter()
    fbp = np.stack([single.fbp((s, theta)) for s in sinograms])
    results = {"filtered back-projection": (fbp, time.perf_counter() - start)}
    results["SART alone"] = single.reconstruct(map, sinograms, theta, args.iterations)
    steps = {
        "SART + gradstep": lambda v, d: tvreg.mpi.gradstep(comm, v, first, alpha=0.2 * d, ng=20),
        "SART + edgestep": lambda v, d: tvreg.mpi.edgestep(comm, v, first, alpha=0.2 * d, ng=20, delta=0.004),
    }
    for name, step in steps.items():
        results[name] = single.reconstruct(map, sinograms, theta, args.iterations, step, moved)
    fista = {warm: single.fista_tv(map, sinograms, theta, args.iterations, args.tv_weight, fbp, slab_prox(first, warm))
             for warm in (False, True)}
    results["FISTA-TV (rofsolve)"] = fista[False][:2]
    results["FISTA-TV, warm starts"] = fista[True][:2]
    rows = [(name, rmse(volume, truth), comm.allreduce(seconds, op=MPI.MAX))
            for name, (volume, seconds) in results.items()]
    # The slowest process's proximal steps set the pace.
    timed = {warm: run[:3] + (comm.allreduce(run[3], op=MPI.MAX),) for warm, run in fista.items()}
    if comm.rank == 0:
        single.print_table(args, f"tvreg.mpi on {comm.size} processes", rows)
        single.print_warm_starts(timed[False], timed[True])
    return {name: error for name, error, _ in rows}


def slab_prox(first, warm_start):
    """The TV proximal step by tvreg.mpi.rofsolve on this process's planes (from plane
    `first`), warm started from its planes of the dual field of the step before or not."""
    kept = {"dual": None}

    def prox(z, lam):
        after, info = tvreg.mpi.rofsolve(comm, z, first, lam, return_info=True, dual=kept["dual"])
        if warm_start:
            kept["dual"] = info.dual
        return after, info.iterations
    return prox


if __name__ == "__main__":
    main()
