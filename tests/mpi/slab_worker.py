"""The Python side of the slab tests, run under mpirun: tvreg.mpi on the slabs of a volume
split over the processes as the command line says, against tvreg on the whole volume.
  slab_worker.py compare SPLIT NX NY NZ ORDER [STEPS [bounded]]
                                                ORDER c or f, STEPS the grid steps along x, y
                                                and z ("2,1,0.5"), bounded: pdsmooth and
                                                rofsolve with bounds and the anisotropic TV;
                                                process 0 prints what it found
  slab_worker.py plane NX NY ORDER              a 2-D image, which the last process holds
  slab_worker.py per-voxel SPLIT NX NY NZ ORDER pdsmooth and rofsolve with a weight per voxel,
                                                rofsolve warm started from its own dual field
                                                (with and without the weights); process 0
                                                prints what it found
  slab_worker.py sigma SPLIT NX NY NZ ORDER     the modules with sigma (NZ 0: a 2-D image,
                                                which the last process holds), against
                                                tvreg's bits and values
  slab_worker.py refuse-on RANK                 RANK alone passes a refused lambda
  slab_worker.py no-memory-on RANK              RANK alone cannot get the memory
  slab_worker.py stop-on RANK                   RANK's callback raises after 4 iterations
  slab_worker.py odd-calls                      on 3 processes, every call of ODD_CALLS in turn
"""
import pickle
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


# pdsmooth's and rofsolve's bounds, which cut the volume's values, and the anisotropic TV.
BOUNDED = {"lower": 0.004, "upper": 0.02, "norm": "anisotropic"}


def compare(split, nx, ny, nz, order, steps="1,1,1", problem=None):
    volume = np.random.default_rng(4).random((nz, ny, nx), dtype=np.float32) * np.float32(0.03)
    xyz = tuple(float(s) for s in steps.split(","))
    # The steps in the order of the arrays' axes.
    spacing = xyz if order == "f" else xyz[::-1]
    planes = split_of(split, nz)
    z0 = sum(planes[:comm.rank])
    mine = volume[z0:z0 + planes[comm.rank]]
    if order == "f":
        volume = np.asfortranarray(volume.transpose())
        mine = np.asfortranarray(mine.transpose())
    check(volume, mine, z0, order, spacing, BOUNDED if problem == "bounded" else {})


def plane(nx, ny, order):
    image = np.random.default_rng(6).random((ny, nx), dtype=np.float32) * np.float32(0.03)
    mine = image if comm.rank == comm.size - 1 else image[:0]
    if order == "f":
        image, mine = np.asfortranarray(image.T), np.asfortranarray(mine.T)
    check(image, mine, 0, order, None)


def check(volume, mine, z0, order, spacing, problem=None):
    """Process 0 prints whether every module gives on the processes' slabs the bits of tvreg
    on the whole volume on the grid `spacing` (None: unit steps), pdsmooth and rofsolve with
    the keywords of `problem`, and rofsolve its iterations and gap on every process."""
    problem = problem or {}
    calls = {
        "gradstep": (lambda s: tvreg.mpi.gradstep(comm, s, z0, 0.05, 7, spacing=spacing),
                     lambda v: tvreg.gradstep(v, 0.05, 7, spacing=spacing)),
        "edgestep": (lambda s: tvreg.mpi.edgestep(comm, s, z0, 0.05, 6, 0.01, spacing=spacing),
                     lambda v: tvreg.edgestep(v, 0.05, 6, 0.01, spacing=spacing)),
        "pdsmooth": (lambda s: tvreg.mpi.pdsmooth(comm, s, z0, 40.0, 9, spacing=spacing, **problem),
                     lambda v: tvreg.pdsmooth(v, 40.0, 9, spacing=spacing, **problem)),
        "rofsolve": (lambda s: tvreg.mpi.rofsolve(comm, s, z0, 60.0, 1e-3, 200, return_info=True, spacing=spacing,
                                                  **problem),
                     lambda v: tvreg.rofsolve(v, 60.0, 1e-3, 200, return_info=True, spacing=spacing, **problem)),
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


def per_voxel(split, nx, ny, nz, order):
    """Process 0 prints whether the slabs give tvreg's bits on the whole volume with a weight
    per voxel (each process its planes of it), and whether rofsolve warm started from each
    process's planes of the dual field of a call on the volume before (the next outer
    iteration of a loop: the volume moved a little) gives tvreg's bits, iterations, gap and
    dual field from the whole field."""
    rng = np.random.default_rng(8)
    before = rng.random((nz, ny, nx), dtype=np.float32) * np.float32(0.03)
    after = before + rng.normal(0, 1e-4, before.shape).astype(np.float32)
    weights = (20 + 60 * rng.random((nz, ny, nx))).astype(np.float32)
    planes = split_of(split, nz)
    z0 = sum(planes[:comm.rank])
    own = slice(z0, z0 + planes[comm.rank])
    # The slab's axis of planes, in the volume and in a dual field.
    axis = 0 if order == "c" else 2

    def ordered(v):
        return v if order == "c" else np.asfortranarray(v.transpose())

    def mine(v):
        return ordered(v[own])

    def whole_of(part, at):
        parts = comm.gather(part, root=0)
        return np.concatenate(parts, axis=at) if comm.rank == 0 else None

    def report(name, got, want, dual=False):
        got = whole_of(got, axis + 1 if dual else axis)
        if comm.rank == 0:
            same = np.array_equal(got.view(np.uint32), np.asarray(want, np.float32).view(np.uint32))
            print(f"{name} {'same bits' if same else 'differs'}")

    report("pdsmooth per voxel", tvreg.mpi.pdsmooth(comm, mine(before), z0, mine(weights), 9),
           tvreg.pdsmooth(ordered(before), ordered(weights), 9) if comm.rank == 0 else None)
    for name, lam in [("rofsolve per voxel", "map"), ("rofsolve warm", 60.0), ("rofsolve warm per voxel", "map")]:
        mine_lam, whole_lam = (mine(weights), ordered(weights)) if lam == "map" else (lam, lam)
        warm = name.startswith("rofsolve warm")
        start, whole_start = None, None
        if warm:
            _, cold = tvreg.mpi.rofsolve(comm, mine(before), z0, mine_lam, 1e-3, 200, return_info=True)
            _, whole_cold = tvreg.rofsolve(ordered(before), whole_lam, 1e-3, 200, return_info=True)
            start, whole_start = cold.dual, whole_cold.dual
            report(name + ": the cold start's dual field", cold.dual, whole_cold.dual, dual=True)
        volume = after if warm else before
        got, info = tvreg.mpi.rofsolve(comm, mine(volume), z0, mine_lam, 1e-3, 200, return_info=True, dual=start)
        want, want_info = tvreg.rofsolve(ordered(volume), whole_lam, 1e-3, 200, return_info=True, dual=whole_start)
        infos = comm.gather(info, root=0)
        if comm.rank == 0:
            print(f"{name}: {'same' if all(i == want_info for i in infos) else 'other'} iterations and gap")
        report(name, got, want)
        report(name + ": its dual field", info.dual, want_info.dual, dual=True)


# The calls with sigma: a case's name and its keyword arguments, with a value given
# beside sigma where "given" is there (ng; rofsolve: max_iter), which it keeps.
SIGMA_CALLS = [("auto", {"sigma": "auto"}), ("a number and a value given", {"sigma": 0.004, "given": True})]


def with_sigma(split, nx, ny, nz, order):
    """Process 0 prints, for every module and call of SIGMA_CALLS, whether the slabs give
    tvreg's bits on the whole volume and the values it reports."""
    truth = np.zeros((max(nz, 1), ny, nx), np.float32)
    truth[:, ny // 4:3 * ny // 4, nx // 4:3 * nx // 4] = 0.02
    volume = truth + np.random.default_rng(7).normal(0, 0.002, truth.shape).astype(np.float32)
    if nz == 0:
        volume = volume[0]
        z0, mine = 0, volume if comm.rank == comm.size - 1 else volume[:0]
    else:
        planes = split_of(split, nz)
        z0 = sum(planes[:comm.rank])
        mine = volume[z0:z0 + planes[comm.rank]]
    if order == "f":
        volume, mine = np.asfortranarray(volume.T), np.asfortranarray(mine.T)
    for module in ["gradstep", "edgestep", "pdsmooth", "rofsolve"]:
        for case, keywords in SIGMA_CALLS:
            keywords = dict(keywords, return_info=True)
            if keywords.pop("given", False):
                keywords.update({"max_iter": 40} if module == "rofsolve" else {"ng": 12})
            got, used = getattr(tvreg.mpi, module)(comm, mine, z0, **keywords)
            parts = comm.gather(np.ascontiguousarray(got if order == "c" else got.T), root=0)
            reports = comm.gather(used.parameters if module == "rofsolve" else used, root=0)
            if comm.rank == 0:
                whole, want = getattr(tvreg, module)(volume, **keywords)
                want = want.parameters if module == "rofsolve" else want
                whole = np.ascontiguousarray(whole if order == "c" else whole.T)
                # A 2-D image: the last process's slab is the whole image.
                found = parts[-1] if nz == 0 else np.concatenate(parts)
                same = np.array_equal(found.view(np.uint32), whole.view(np.uint32))
                values = all(r == want for r in reports)
                print(f"{module} {case}: {'same bits' if same else 'differs'}, "
                      f"{'same values' if values else f'other values {reports} for {want}'}")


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


def intercommunicator():
    """Processes 0 and 2 in one group, 1 in the other."""
    group = comm.Split(comm.rank % 2, comm.rank)
    return group.Create_intercomm(0, comm, 1 - comm.rank % 2, tag=7)


# Calls that differ on one process (or are odd on all): (name, the call on process 0 or
# the others, the call on the odd process, the odd process), each f(slab, z0).
def pdsmooth_with(communicator=lambda: comm, z0=None, **keywords):
    return lambda s, first: tvreg.mpi.pdsmooth(communicator(), s, first if z0 is None else z0, 40.0, 5, **keywords)


def rofsolve_with(lam):
    return lambda s, z0: tvreg.mpi.rofsolve(comm, s, z0, lam, 1e-3, 20)


PLAIN = pdsmooth_with()


def weights_of(s, change=None):
    """A weight per voxel of the slab s (40 everywhere), with change(weights) made."""
    weights = np.full_like(s, 40.0)
    if change is not None:
        change(weights)
    return weights


def with_weights(change=None, module="pdsmooth"):
    def call(s, z0):
        if module == "pdsmooth":
            return tvreg.mpi.pdsmooth(comm, s, z0, weights_of(s, change), 5)
        return tvreg.mpi.rofsolve(comm, s, z0, weights_of(s, change), 1e-3, 20)
    return call


def rofsolve_from(dual):
    """rofsolve from dual(s) (None: cold)."""
    return lambda s, z0: tvreg.mpi.rofsolve(comm, s, z0, 300.0, 1e-3, 20, dual=dual(s))


def set_at(index, value):
    def change(a):
        a[index] = value
    return change


COLD = rofsolve_from(lambda s: None)
ODD_CALLS = [
    ("text alpha", PLAIN, lambda s, z0: tvreg.mpi.gradstep(comm, s, z0, "0.01", 5), 1),
    ("None alpha", PLAIN, lambda s, z0: tvreg.mpi.edgestep(comm, s, z0, None, 5), 2),
    ("text sigma", PLAIN, pdsmooth_with(sigma="0.002"), 2),
    ("auto among numbers", pdsmooth_with(sigma=0.002), pdsmooth_with(sigma="auto"), 1),
    ("NaN sigma", pdsmooth_with(sigma=float("nan")), None, -1),
    ("list lambda", PLAIN, lambda s, z0: tvreg.mpi.pdsmooth(comm, s, z0, [40.0], 5), 1),
    ("z0 2^63", PLAIN, pdsmooth_with(z0=2**63), 1),
    ("threads 2^31", PLAIN, pdsmooth_with(threads=2**31), 0),
    ("masked slab", PLAIN, lambda s, z0: PLAIN(np.ma.masked_array(s), z0), 2),
    ("pickled slab", PLAIN, lambda s, z0: PLAIN(pickle.loads(pickle.dumps(s)), z0), 1),
    ("rofsolve among pdsmooth", PLAIN, rofsolve_with(300.0), 0),
    ("another lambda", rofsolve_with(300.0), rofsolve_with(301.0), 2),
    ("gradstep and pdsmooth defaults", lambda s, z0: tvreg.mpi.pdsmooth(comm, s, z0),
     lambda s, z0: tvreg.mpi.gradstep(comm, s, z0), 1),
    ("an overflowing slab", PLAIN, lambda s, z0: PLAIN(np.full_like(s, 1e37), z0), 1),
    ("an overflowing lambda", rofsolve_with(3e38), None, -1),
    ("bounds out of order", PLAIN, pdsmooth_with(lower=0.5, upper=0.25), 1),
    ("unknown norm", PLAIN, pdsmooth_with(norm="l1"), 0),
    ("another norm", PLAIN, pdsmooth_with(norm="anisotropic"), 2),
    ("another bound", rofsolve_with(300.0), lambda s, z0: tvreg.mpi.rofsolve(comm, s, z0, 300.0, 1e-3, 20, lower=0.0),
     1),
    ("a map among scalars", PLAIN, with_weights(), 1),
    ("a map of another shape", with_weights(), lambda s, z0: tvreg.mpi.pdsmooth(comm, s, z0, weights_of(s)[:, 1:], 5),
     2),
    ("a NaN weight", with_weights(), with_weights(set_at((1, 2, 3), np.nan)), 2),
    ("a weight of 0 in rofsolve", with_weights(module="rofsolve"),
     with_weights(set_at((0, 0, 0), 0.0), module="rofsolve"), 1),
    ("a dual among none", COLD, rofsolve_from(lambda s: np.zeros((3,) + s.shape, np.float32)), 1),
    ("a dual of another shape", rofsolve_from(lambda s: np.zeros((3,) + s.shape, np.float32)),
     rofsolve_from(lambda s: np.zeros((2,) + s.shape, np.float32)), 0),
    ("an infinite dual", rofsolve_from(lambda s: np.zeros((3,) + s.shape, np.float32)),
     rofsolve_from(lambda s: np.full((3,) + s.shape, np.inf, np.float32)), 2),
    ("intercommunicator", pdsmooth_with(communicator=intercommunicator), None, -1),
    ("no communicator", pdsmooth_with(communicator=lambda: None), None, -1),
]


def odd_calls():
    volume = np.random.default_rng(6).random((3 * comm.size, 8, 8), dtype=np.float32)
    mine = volume[3 * comm.rank:3 * comm.rank + 3]
    whole = tvreg.pdsmooth(volume, 40.0, 5)[3 * comm.rank:3 * comm.rank + 3]
    for name, call, odd_call, odd in ODD_CALLS:
        try:
            got = (odd_call if comm.rank == odd else call)(mine, 3 * comm.rank)
            what = "same bits" if np.array_equal(got.view(np.uint32), whole.view(np.uint32)) else "other bits"
        except (TypeError, ValueError) as e:
            what = f"{type(e).__name__}: {e}"
        reports = comm.gather(f"{name}: process {comm.rank}: {what}", root=0)
        if comm.rank == 0:
            print("\n".join(reports), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "compare":
        compare(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), *sys.argv[6:9])
    elif sys.argv[1] == "odd-calls":
        odd_calls()
    elif sys.argv[1] == "sigma":
        with_sigma(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif sys.argv[1] == "per-voxel":
        per_voxel(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif sys.argv[1] == "plane":
        plane(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        report(sys.argv[1], int(sys.argv[2]))
