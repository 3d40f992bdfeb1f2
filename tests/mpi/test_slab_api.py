"""The modules on the slabs of the user's own MPI program, from C++ (tvreg/mpi.h) and from
Python (tvreg.mpi): on 1, 2, 3 and 5 processes, with even and uneven splits, every module
gives one process's bits; a refusal or a lack of memory on one process makes every process
raise, promptly."""
import os
import shlex
import subprocess
import sys

import pytest

MPIEXEC = shlex.split(os.environ["TV_MPIEXEC"])
SLAB_API = os.environ["TV_SLAB_API"]
WORKER = os.path.join(os.path.dirname(__file__), "slab_worker.py")
TIMEOUT = 120
MODULES = ["gradstep", "edgestep", "pdsmooth", "rofsolve"]

# (processes, split, nx, ny, nz): planes of more than 1024 voxels (norm blocks inside
# planes) and of fewer (blocks over several processes' planes), a process holding no plane
# and one holding a single plane.
SPLITS = [
    (1, "even", 37, 29, 6),
    (2, "even", 37, 29, 7),
    (3, "0,1,6", 37, 29, 7),
    (3, "4,0,5", 9, 7, 9),
    (5, "1,3,0,2,1", 9, 7, 7),
    (5, "even", 13, 11, 12),
]
IDS = [f"{p}-{split}-{nx}x{ny}x{nz}" for p, split, nx, ny, nz in SPLITS]


def mpirun(processes, command):
    run = subprocess.run(MPIEXEC + ["-n", str(processes)] + command, capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@pytest.mark.parametrize("processes, split, nx, ny, nz", SPLITS, ids=IDS)
def test_cpp_slabs_give_one_process_bits(processes, split, nx, ny, nz):
    lines = mpirun(processes, [SLAB_API, split, str(nx), str(ny), str(nz)])
    assert lines == [f"{m} same bits" for m in MODULES[:3]] + [
        "rofsolve same bits, the same iterations and gap on every process"]


@pytest.mark.parametrize("order", ["c", "f"])
@pytest.mark.parametrize("processes, split, nx, ny, nz", SPLITS, ids=IDS)
def test_python_slabs_give_one_process_bits(processes, split, nx, ny, nz, order):
    lines = mpirun(processes, [sys.executable, WORKER, "compare", split, str(nx), str(ny), str(nz), order])
    expected = [f"{m} same bits" for m in MODULES]
    expected.insert(3, "rofsolve same iterations and gap")
    assert lines == expected


# On a grid of steps (2, 1, 0.5) along x, y and z, on 1 and 3 processes, with planes of more
# and of fewer than 1024 voxels and a process that holds none.
@pytest.mark.parametrize("processes, split, nx, ny, nz", [SPLITS[0], SPLITS[2], SPLITS[3]],
                         ids=[IDS[0], IDS[2], IDS[3]])
def test_slabs_on_a_spaced_grid_give_one_process_bits(processes, split, nx, ny, nz):
    steps = "2,1,0.5"
    lines = mpirun(processes, [SLAB_API, split, str(nx), str(ny), str(nz), steps])
    assert lines == [f"{m} same bits" for m in MODULES[:3]] + [
        "rofsolve same bits, the same iterations and gap on every process"]
    for order in ("c", "f"):
        lines = mpirun(processes, [sys.executable, WORKER, "compare", split, str(nx), str(ny), str(nz), order, steps])
        expected = [f"{m} same bits" for m in MODULES]
        expected.insert(3, "rofsolve same iterations and gap")
        assert lines == expected


# sigma given and estimated together ('auto'): the values tvreg sets from it on the whole
# volume and its bits, on 1, 3 and 5 processes (a process without planes), in C and
# Fortran order, and on a 2-D image (nz 0) that one process of 3 holds.
@pytest.mark.parametrize("processes, split, nx, ny, nz, order", [
    (1, "even", 13, 11, 12, "c"), (3, "0,5,7", 13, 11, 12, "f"), (5, "1,3,0,2,1", 9, 7, 7, "c"),
    (3, "even", 37, 29, 0, "c")])
def test_slabs_with_sigma_take_tvregs_values_and_bits(processes, split, nx, ny, nz, order):
    lines = mpirun(processes, [sys.executable, WORKER, "sigma", split, str(nx), str(ny), str(nz), order])
    assert lines == [f"{m} {case}: same bits, same values" for m in MODULES
                     for case in ("auto", "a number and a value given")]


# pdsmooth and rofsolve with bounds that cut the volume and the anisotropic TV, on 1 and 3
# processes (a process without planes among them), in either order.
@pytest.mark.parametrize("processes, split, nx, ny, nz", [SPLITS[0], SPLITS[3]], ids=[IDS[0], IDS[3]])
def test_slabs_with_bounds_and_the_anisotropic_norm_give_one_process_bits(processes, split, nx, ny, nz):
    for order in ("c", "f"):
        lines = mpirun(processes, [sys.executable, WORKER, "compare", split, str(nx), str(ny), str(nz), order, "1,1,1",
                                   "bounded"])
        expected = [f"{m} same bits" for m in MODULES]
        expected.insert(3, "rofsolve same iterations and gap")
        assert lines == expected


# A weight per voxel (each process its planes of it) for pdsmooth and rofsolve, and rofsolve
# warm started from each process's planes of its dual field of the volume before, with and
# without the weights: tvreg's bits, iterations, gap and dual field on the whole volume, on
# 1 and 3 processes (planes of more and of fewer than 1024 voxels, a process without
# planes, one with a single plane), in either order.
@pytest.mark.parametrize("processes, split, nx, ny, nz, order", [
    (1, "even", 37, 29, 6, "c"), (3, "4,0,5", 9, 7, 9, "f"), (3, "0,1,6", 37, 29, 7, "c")])
def test_weights_per_voxel_and_warm_starts_give_one_process_bits(processes, split, nx, ny, nz, order):
    lines = mpirun(processes, [sys.executable, WORKER, "per-voxel", split, str(nx), str(ny), str(nz), order])
    expected = ["pdsmooth per voxel same bits"]
    for name in ("rofsolve per voxel", "rofsolve warm", "rofsolve warm per voxel"):
        if "warm" in name:
            expected.append(f"{name}: the cold start's dual field same bits")
        expected += [f"{name}: same iterations and gap", f"{name} same bits", f"{name}: its dual field same bits"]
    assert lines == expected


def test_refused_steps_on_one_process_raise_on_every_process():
    lines = sorted(mpirun(3, [SLAB_API, "refuse-spacing-on", "1"]))
    text = ("JobFailure (invalid argument): process 1 of 3: spacing must be positive and finite, from 1e-18 to 1e18 "
            "along each axis, got 0")
    assert lines == [f"process {r}: {text}" for r in range(3)]


@pytest.mark.parametrize("order", ["c", "f"])
@pytest.mark.parametrize("processes", [1, 3])
def test_a_2d_image_is_one_plane_held_by_one_process(processes, order):
    lines = mpirun(processes, [sys.executable, WORKER, "plane", "37", "29", order])
    expected = [f"{m} same bits" for m in MODULES]
    expected.insert(3, "rofsolve same iterations and gap")
    assert lines == expected


@pytest.mark.parametrize("front_end", ["cpp", "python"])
def test_a_refusal_on_one_process_raises_on_every_process(front_end):
    command = [SLAB_API] if front_end == "cpp" else [sys.executable, WORKER]
    lines = sorted(mpirun(3, command + ["refuse-on", "1"]))
    if front_end == "cpp":
        text = "JobFailure (invalid argument): process 1 of 3: lambda must not be NaN or below 1e-28 in magnitude"
    else:
        text = "ValueError: process 1 of 3: lambda must not be NaN or below 1e-28 in magnitude"
    assert lines == [f"process {r}: {text}" for r in range(3)]


@pytest.mark.parametrize("front_end", ["cpp", "python"])
def test_a_process_without_memory_makes_every_process_raise(front_end):
    command = [SLAB_API] if front_end == "cpp" else [sys.executable, WORKER]
    lines = sorted(mpirun(3, command + ["no-memory-on", "2"]))
    if front_end == "cpp":
        text = "JobFailure (out of memory): process 2 of 3: out of memory"
    else:
        text = "MemoryError: process 2 of 3: out of memory"
    assert lines == [f"process {r}: {text}" for r in range(3)]


@pytest.mark.parametrize("mode, text", [
    ("rofsolve-on", "process 1 of 3 called rofsolve with lambda 40, tol 0.001, max_iter 20, process 0 pdsmooth with "
                    "lambda 40, ng 20"),
    ("map-on", "process 1 of 3 called pdsmooth with a lambda per voxel, ng 20, process 0 pdsmooth with lambda 40, "
               "ng 20")])
def test_cpp_calls_that_differ_are_refused_on_every_process(mode, text):
    lines = sorted(mpirun(3, [SLAB_API, mode, "1"]))
    text = (f"JobFailure (invalid argument): {text}: every process must call the same module with the same "
            "parameters")
    assert lines == [f"process {r}: {text}" for r in range(3)]


# What every process raises when one process's call is odd (or every process's is): the
# refusals of one process's values, slab or module agreed before the first collective
# call, the same text on every process; a slab that went through pickle is accepted.
DIFFERENT_CALLS = ": every process must call the same module with the same parameters"
ODD_CALLS = {
    "text alpha": "ValueError: process 1 of 3: alpha must be a real number, got str '0.01'",
    # None: not given, so the default.
    "None alpha": "ValueError: process 2 of 3 called edgestep with alpha 15, ng 5, delta 0.005, process 0 pdsmooth "
                  "with lambda 40, ng 5" + DIFFERENT_CALLS,
    "text sigma": "ValueError: process 2 of 3: sigma must be a number or 'auto', got '0.002'",
    "auto among numbers": "ValueError: process 1 of 3 gave sigma='auto', process 0 sigma=0.002: every process must "
                          "give the same sigma",
    "NaN sigma": "ValueError: 3 of 3 processes, the first 0: sigma must be positive and finite (an estimate of 0: the "
                 "volume holds no noise to smooth)",
    "list lambda": "ValueError: process 1 of 3: lam must be a real number, got list [40.0]",
    "z0 2^63": "ValueError: process 1 of 3: z0 must be a whole number of 0 or more (below 2^63), got "
               "9223372036854775808",
    "threads 2^31": "ValueError: process 0 of 3: threads must be a whole number of 1 or more (at most 2147483647), "
                    "got 2147483648",
    "masked slab": "TypeError: process 2 of 3: slab is a masked array, but every voxel is smoothed as data: fill the "
                   "masked voxels with values of your choice (slab.filled(value)) and pass that",
    "pickled slab": "same bits",
    "rofsolve among pdsmooth": "ValueError: process 1 of 3 called pdsmooth with lambda 40, ng 5, process 0 rofsolve "
                               "with lambda 300, tol 0.001, max_iter 20" + DIFFERENT_CALLS,
    "another lambda": "ValueError: process 2 of 3 called rofsolve with lambda 301, tol 0.001, max_iter 20, process 0 "
                      "rofsolve with lambda 300, tol 0.001, max_iter 20" + DIFFERENT_CALLS,
    "gradstep and pdsmooth defaults": "ValueError: process 1 of 3 called gradstep with alpha 15, ng 100, process 0 "
                                      "pdsmooth with lambda 15, ng 100" + DIFFERENT_CALLS,
    "an overflowing slab": "ValueError: the volume's largest magnitude, 1e+37, is beyond 5e+36, the most pdsmooth "
                           "keeps finite in single precision with these parameters",
    "an overflowing lambda": "ValueError: 3 of 3 processes, the first 0: lambda must be from 2.08e-18 to 1.67e+38 with "
                             "these steps and max_iter, since the step sizes or the duality gap would overflow single "
                             "precision",
    "bounds out of order": "ValueError: process 1 of 3: lower and upper must be numbers with lower <= upper, lower "
                           "below +Inf and upper above -Inf, got lower = 0.5 and upper = 0.25",
    "unknown norm": "ValueError: process 0 of 3: norm must be 'isotropic' or 'anisotropic', got 'l1'",
    "another norm": "ValueError: process 2 of 3 called pdsmooth with lambda 40, ng 5, norm anisotropic, process 0 "
                    "pdsmooth with lambda 40, ng 5" + DIFFERENT_CALLS,
    "another bound": "ValueError: process 1 of 3 called rofsolve with lambda 300, tol 0.001, max_iter 20, lower 0, "
                     "process 0 rofsolve with lambda 300, tol 0.001, max_iter 20" + DIFFERENT_CALLS,
    "a map among scalars": "ValueError: process 1 of 3 gave lam as an array, process 0 as a number: every process "
                           "must give lam as a number, or each its planes of an array",
    "a map of another shape": "ValueError: process 2 of 3: lam as an array must have the slab's shape (3, 8, 8) (a "
                              "weight per voxel of this process's planes), got (3, 7, 8)",
    "a NaN weight": "ValueError: process 2 of 3: lambda's array holds 1 NaN or infinite values; each voxel's weight "
                    "must be finite",
    "a weight of 0 in rofsolve": "ValueError: process 1 of 3: lambda must be positive and finite, with a finite "
                                 "1/lambda",
    "a dual among none": "ValueError: process 1 of 3 called rofsolve with lambda 300, tol 0.001, max_iter 20, a dual "
                         "field to start from, process 0 rofsolve with lambda 300, tol 0.001, max_iter 20" +
                         DIFFERENT_CALLS,
    "a dual of another shape": "ValueError: process 0 of 3: dual must have the shape (3, 3, 8, 8) (one component per "
                               "axis of the slab: this process's planes of the dual field), got (2, 3, 8, 8)",
    "an infinite dual": "ValueError: process 2 of 3: the dual field to start from holds 576 NaN or infinite values; "
                        "rofsolve's own dual fields are finite",
    "intercommunicator": "ValueError: comm is an intercommunicator: the processes that hold the volume must be one "
                         "group (an intracommunicator; intercomm.Merge() makes one)",
    "no communicator": "TypeError: comm must be an mpi4py communicator (such as mpi4py.MPI.COMM_WORLD), got NoneType",
}


@pytest.fixture(scope="module")
def odd_call_reports():
    """Every process's report of each case of slab_worker's ODD_CALLS, from one run of 3
    processes under a timeout: a case that hangs fails them all instead of hanging."""
    reports = {}
    for line in mpirun(3, [sys.executable, WORKER, "odd-calls"]):
        case, report = line.split(": process ", 1)
        reports.setdefault(case, []).append(report)
    return reports


@pytest.mark.parametrize("case", ODD_CALLS)
def test_an_odd_call_on_one_process_raises_the_same_on_every_process(odd_call_reports, case):
    assert odd_call_reports[case] == [f"{r}: {ODD_CALLS[case]}" for r in range(3)]


def test_a_stop_on_one_process_stops_every_process():
    lines = sorted(mpirun(3, [sys.executable, WORKER, "stop-on", "0"]))
    assert lines == ["process 0: KeyError: 'enough'"] + [
        f"process {r}: RuntimeError: stopped: another process of the call was interrupted or its callback raised"
        for r in (1, 2)]


def test_tvreg_imports_without_mpi_and_tvreg_mpi_says_what_it_needs(tmp_path):
    # mpi4py hidden: tvreg imports, tvreg.mpi names what is missing.
    (tmp_path / "mpi4py").mkdir()
    (tmp_path / "mpi4py" / "__init__.py").write_text("raise ImportError('No module named mpi4py')\n")
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}:{os.environ['PYTHONPATH']}")
    script = ("import tvreg, sys\nassert 'mpi4py' not in sys.modules\n"
              "try:\n    import tvreg.mpi\nexcept ImportError as e:\n    print(e)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("tvreg.mpi needs tvreg built with MPI and mpi4py")


def test_the_examples_of_tvreg_mpi_run_on_two_processes():
    script = ("import doctest, tvreg.mpi\nfrom mpi4py import MPI\nr = doctest.testmod(tvreg.mpi)\n"
              "passed = MPI.COMM_WORLD.gather(r.attempted > 0 and r.failed == 0, root=0)\n"
              "if MPI.COMM_WORLD.rank == 0:\n    print(passed)\n")
    assert mpirun(2, [sys.executable, "-c", script]) == ["[True, True]"]
