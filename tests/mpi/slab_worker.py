"""The Python side of the slab tests, run under mpirun: tvreg.mpi on the slabs of a volume
split over the processes as the command line says, against tvreg on the whole volume.
  slab_worker.py compare SPLIT NX NY NZ ORDER   ORDER c or f; process 0 prints what it found
  slab_worker.py refuse-on RANK                 RANK alone passes a refused lambda
  slab_worker.py no-memory-on RANK              RANK alone cannot get the memory
  slab_worker.py stop-on RANK                   RANK's callback raises after 4 iterations
"""
import resource
import sys

import numpy as np
from mpi4py import MPI

import tvreg
import tvreg.mpi

comm = MPI.COMM_WORLD


def split_of(split, nz):
    if split == "even":
        return [nz * (r + 1) // comm.size - nz * r // comm.size for r in range(comm.size)]
    return [int(p) for p in split.split(",")]


def compare(split, nx, ny, nz, order):
    volume = np.random.default_rng(4).random((nz, ny, nx), dtype=np.float32) * np.float32(0.03)
    planes = split_of(split, nz)
    z0 = sum(planes[:comm.rank])
    mine = volume[z0:z0 + planes[comm.rank]]
    if order == "f":
        volume = np.asfortranarray(volume.transpose())
        mine = np.asfortranarray(mine.transpose())
    calls = {
        "gradstep": (lambda s: tvreg.mpi.gradstep(comm, s, z0, 0.05, 7), lambda v: tvreg.gradstep(v, 0.05, 7)),
        "edgestep": (lambda s: tvreg.mpi.edgestep(comm, s, z0, 0.05, 6, 0.01),
                     lambda v: tvreg.edgestep(v, 0.05, 6, 0.01)),
        "pdsmooth": (lambda s: tvreg.mpi.pdsmooth(comm, s, z0, 40.0, 9), lambda v: tvreg.pdsmooth(v, 40.0, 9)),
        "rofsolve": (lambda s: tvreg.mpi.rofsolve(comm, s, z0, 60.0, 1e-3, 200, return_info=True),
                     lambda v: tvreg.rofsolve(v, 60.0, 1e-3, 200, return_info=True)),
    }
    for name, (on_slabs, on_whole) in calls.items():
        got = on_slabs(mine)
        info = None
        if name == "rofsolve":
            got, info = got
        assert got.shape == mine.shape and (got.flags.f_contiguous if order == "f" else got.flags.c_contiguous)
        parts = comm.gather(np.ascontiguousarray(got if order == "c" else got.transpose()), root=0)
        infos = comm.gather(info, root=0)
        if comm.rank == 0:
            whole = on_whole(volume)
            if name == "rofsolve":
                whole, want = whole
                print(f"rofsolve {'same' if all(i == want for i in infos) else 'other'} iterations and gap")
            if order == "f":
                whole = whole.transpose()
            same = np.array_equal(np.concatenate(parts).view(np.uint32), np.ascontiguousarray(whole).view(np.uint32))
            print(f"{name} {'same bits' if same else 'differs'}")


def report(mode, odd):
    volume = np.random.default_rng(5).random((3 * comm.size, 512, 512), dtype=np.float32)
    mine = volume[3 * comm.rank:3 * comm.rank + 3]
    lam = 40.0
    if comm.rank == odd and mode == "refuse-on":
        lam = float("nan")
    if comm.rank == odd and mode == "no-memory-on":
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        resource.setrlimit(resource.RLIMIT_AS, (pages * 4096 + (4 << 20), resource.RLIM_INFINITY))
    def stop_after_four(done, total):
        if done >= 4:
            raise KeyError("enough")

    callback = stop_after_four if comm.rank == odd and mode == "stop-on" else None
    try:
        tvreg.mpi.pdsmooth(comm, mine, 3 * comm.rank, lam, 20, callback=callback)
        what = "no exception"
    except (ValueError, MemoryError, KeyError, RuntimeError) as e:
        what = f"{type(e).__name__}: {e}"
    # Process 0 prints every report: lines that several processes write at once can mix.
    reports = comm.gather(f"process {comm.rank}: {what}", root=0)
    if comm.rank == 0:
        print("\n".join(reports), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "compare":
        compare(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    else:
        report(sys.argv[1], int(sys.argv[2]))
