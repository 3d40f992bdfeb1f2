"""The tvreg command-line program under mpirun: the bits of the single-process core for
every module and process count, the MATLAB and Octave file layouts, the refusals, and a
failing process ending the whole job with nothing written at the target."""
import os
import pty
import re
import subprocess

import h5py
import numpy as np
import pytest

import tvreg
from cli_helpers import CLI, MPIEXEC, OUT_OF_MEMORY, TIMEOUT, mpirun, read, said, same_bits, write_volume

MODULES = {
    "gradstep": (["--alpha", "0.3", "--ng", "4"], lambda v: tvreg.gradstep(v, 0.3, 4)),
    "edgestep": (["--alpha", "0.3", "--ng", "4", "--delta", "0.4"], lambda v: tvreg.edgestep(v, 0.3, 4, 0.4)),
    "pdsmooth": (["--lambda", "4", "--ng", "5"], lambda v: tvreg.pdsmooth(v, 4.0, 5)),
    # Stops at the gap after 30 or 40 iterations (so on the gap's sums over the processes).
    "rofsolve": (["--lambda", "4", "--tol", "8e-3", "--max-iter", "45"], lambda v: tvreg.rofsolve(v, 4.0, 8e-3, 45)),
}
# HDF5 shapes (nz, ny, nx): nz divisible by none of the counts and planes that are not whole
# 1024-element blocks; more processes than planes; more than 1024 blocks, so that the
# norm's second stage adds several totals per thread.
VOLUMES = {"uneven": (13, 11, 7), "few planes": (3, 40, 30), "many blocks": (9, 350, 350)}
PROCESSES = (1, 2, 3, 5, 8)


@pytest.fixture(scope="module")
def volumes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("volumes")
    files = {}
    for name, shape in VOLUMES.items():
        data = np.random.default_rng(len(files)).random(shape, dtype=np.float32)
        files[name] = (str(folder / f"{name.replace(' ', '_')}.h5"), data)
        write_volume(files[name][0], data)
    return files


@pytest.mark.parametrize("volume", VOLUMES)
@pytest.mark.parametrize("module", MODULES)
def test_every_process_count_gives_the_bits_of_one_process(volumes, module, volume, tmp_path):
    path, data = volumes[volume]
    args, single = MODULES[module]
    expected = single(data)  # C order: x is the last axis, as in the file
    for processes in PROCESSES:
        out = str(tmp_path / f"out{processes}.h5")
        run = mpirun(processes, [module, *args, "--quiet", f"{path}:/vol", f"{out}:/result"])
        assert run.returncode == 0, run.stderr
        assert "tvreg" not in run.stderr, "--quiet: no bar and no summary"
        assert same_bits(read(out, "result"), expected), f"{module} on {processes} processes"
    with h5py.File(out, "r") as f:
        attributes = dict(f["result"].attrs)
        assert f["result"].chunks[1:] == data.shape[1:], "chunks of whole planes"
    assert attributes["module"] == module.encode() or attributes["module"] == module
    if module == "rofsolve":
        _, info = tvreg.rofsolve(data, 4.0, 8e-3, 45, return_info=True)
        assert (attributes["iterations"], attributes["gap"]) == info and attributes["max_iter"] == 45.0
    else:
        assert attributes["ng"] == float(args[args.index("--ng") + 1])


# --spacing DZ,DY,DX follows the dataset's axes as h5py shows them, which a C-ordered numpy
# array of the dataset has too: on 1 and 3 processes, every module.
@pytest.mark.parametrize("module", MODULES)
def test_spacing_follows_the_datasets_axes_on_any_process_count(volumes, module, tmp_path):
    path, data = volumes["uneven"]
    args, _ = MODULES[module]
    name = {"gradstep": tvreg.gradstep, "edgestep": tvreg.edgestep, "pdsmooth": tvreg.pdsmooth,
            "rofsolve": tvreg.rofsolve}[module]
    values = [float(a) for a in args[1::2]]
    expected = name(data, *values, spacing=(0.5, 1.0, 2.0))
    assert not same_bits(expected, name(data, *values))
    for processes in (1, 3):
        out = f"{tmp_path}/out{processes}.h5"
        run = mpirun(processes, [module, *args, "--spacing", "0.5,1,2", "--quiet", f"{path}:/vol", f"{out}:/r"])
        assert run.returncode == 0, run.stderr
        assert same_bits(read(out, "r"), expected), f"{module} on {processes} processes"


# --lower, --upper and --norm give tvreg's bits with lower=, upper= and norm= on 1 and 3
# processes, and the output records the bounds given.
@pytest.mark.parametrize("module", ["pdsmooth", "rofsolve"])
def test_bounds_and_the_norm_give_tvregs_bits_on_any_process_count(volumes, module, tmp_path):
    path, data = volumes["uneven"]
    args, _ = MODULES[module]
    values = [float(a) for a in args[1::2]]
    keywords = dict(lower=0.3, upper=0.7, norm="anisotropic")
    expected = getattr(tvreg, module)(data, *values, **keywords)
    for processes in (1, 3):
        out = f"{tmp_path}/out{processes}.h5"
        run = mpirun(processes, [module, *args, "--lower", "0.3", "--upper", "0.7", "--norm", "anisotropic", "--quiet",
                                 f"{path}:/vol", f"{out}:/r"])
        assert run.returncode == 0, run.stderr
        assert same_bits(read(out, "r"), expected), f"{module} on {processes} processes"
    with h5py.File(out, "r") as f:
        assert (f["r"].attrs["lower"], f["r"].attrs["upper"]) == (0.3, 0.7)
        assert f["r"].attrs["norm"].decode() == "anisotropic"


# --lambda-map names a dataset of the input's shape with a weight per voxel (float64 is
# converted): tvreg's bits with lam as that array, for a volume and for a batch of two
# volumes, on 1 process (the batch side by side) and 3 (the batch's volumes each in turn
# over the processes' slabs, so each its own planes of the map); the output records the
# map's name and the norm.
@pytest.mark.parametrize("module", ["pdsmooth", "rofsolve"])
def test_a_lambda_map_gives_tvregs_bits_on_any_process_count(module, tmp_path):
    rng = np.random.default_rng(11)
    data = rng.random((2, 7, 9, 11), dtype=np.float32)
    weights = 2 + 6 * rng.random(data.shape)
    path = f"{tmp_path}/in.h5"
    with h5py.File(path, "w") as f:
        f["batch"], f["vol"] = data, data[1]
        f["weights"], f["volume_weights"] = weights, weights[1]
    args, _ = MODULES[module]
    rest = args[2:]  # all but --lambda
    values = [float(a) for a in rest[1::2]]
    call = getattr(tvreg, module)
    for name, map_name, expected in [
            ("vol", "volume_weights", call(data[1], weights[1].astype(np.float32), *values)),
            ("batch", "weights", call(data, weights.astype(np.float32), *values))]:
        for processes in (1, 3):
            out = f"{tmp_path}/out{processes}.h5"
            run = mpirun(processes, [module, "--lambda-map", f"{path}:/{map_name}", *rest, "--quiet", "--force",
                                     f"{path}:/{name}", f"{out}:/r"])
            assert run.returncode == 0, run.stderr
            assert same_bits(read(out, "r"), expected), f"{module} of {name} on {processes} processes"
            with h5py.File(out, "r") as f:
                assert f["r"].attrs["lambda_map"].decode() == f"{path}:/{map_name}" and "lambda" not in f["r"].attrs
                assert f["r"].attrs["norm"].decode() == "isotropic"


# --dual-out writes rofsolve's dual field beside the result, --dual-in starts from one: a
# cold run's field and a warm run's (on the next, slightly changed volume, from the cold
# run's file) have tvreg's bits, iterations and dual fields, on 1 and 3 processes either way.
def test_a_dual_field_out_and_back_in_warm_starts_with_tvregs_bits(tmp_path):
    rng = np.random.default_rng(12)
    before = rng.random((7, 9, 11), dtype=np.float32) * np.float32(0.03)
    after = before + rng.normal(0, 1e-4, before.shape).astype(np.float32)
    path = f"{tmp_path}/in.h5"
    with h5py.File(path, "w") as f:
        f["before"], f["after"] = before, after
    cold, cold_info = tvreg.rofsolve(before, 60.0, 1e-3, return_info=True)
    warm, warm_info = tvreg.rofsolve(after, 60.0, 1e-3, return_info=True, dual=cold_info.dual)
    assert warm_info.iterations < cold_info.iterations
    options = ["--lambda", "60", "--tol", "1e-3", "--quiet"]
    for first, second in ((1, 3), (3, 1)):
        out, warm_out = f"{tmp_path}/cold{first}.h5", f"{tmp_path}/warm{second}.h5"
        run = mpirun(first, ["rofsolve", *options, "--dual-out", "/dual", f"{path}:/before", f"{out}:/r"])
        assert run.returncode == 0, run.stderr
        run = mpirun(second, ["rofsolve", *options, "--dual-in", f"{out}:/dual", "--dual-out", "/next/dual",
                              f"{path}:/after", f"{warm_out}:/r"])
        assert run.returncode == 0, run.stderr
        for file, result, info in ((out, cold, cold_info), (warm_out, warm, warm_info)):
            with h5py.File(file, "r") as f:
                dual = f["dual"] if "dual" in f else f["next/dual"]
                assert same_bits(f["r"][()], result) and same_bits(dual[()], info.dual), (file, first, second)
                assert f["r"].attrs["iterations"] == info.iterations


def test_a_matlab_v73_file_gives_the_result_of_the_module_on_that_variable(tmp_path):
    # MATLAB keeps img(nx, ny, nz) column-major in a root dataset of reversed dimensions,
    # after a 512-byte user block.
    img = np.asfortranarray(np.random.default_rng(5).random((10, 12, 9), dtype=np.float32))
    path = str(tmp_path / "scan.mat")
    with h5py.File(path, "w", userblock_size=512) as f:
        f["img"] = img.T
        f["img"].attrs["MATLAB_class"] = np.bytes_("single")
    with open(path, "r+b") as f:
        f.write(b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Wed Dec 23 12:00:00 2026 HDF5 schema 1.00 .")
    run = mpirun(3, ["pdsmooth", "--lambda", "4", "--ng", "5", "--quiet", f"{path}:/img", f"{tmp_path}/o.h5:/img"])
    assert run.returncode == 0, run.stderr
    # h5py reads the result as (nz, ny, nx); its transpose is MATLAB's img(nx, ny, nz).
    assert same_bits(np.asfortranarray(read(f"{tmp_path}/o.h5", "img").T), tvreg.pdsmooth(img, 4.0, 5))


@pytest.mark.skipif(not os.environ.get("TV_MEX_DIR"), reason="no Octave modules in this build")
def test_an_octave_hdf5_file_gives_the_octave_modules_bits(tmp_path):
    saved, result = tmp_path / "v.h5", tmp_path / "expected.h5"
    script = (f"addpath('{os.environ['TV_MEX_DIR']}'); rand('seed', 3); v = single(rand(9, 14, 11));"
              f" save('-hdf5', '{saved}', 'v'); r = edgestep(v, 0.3, 4, 0.4); save('-hdf5', '{result}', 'r');")
    subprocess.run(["octave-cli", "--no-gui", "-q", "-H", "--eval", script], check=True, timeout=TIMEOUT)
    run = mpirun(2, ["edgestep", "--alpha", "0.3", "--ng", "4", "--delta", "0.4", "--quiet", f"{saved}:/v/value",
                     f"{tmp_path}/o.h5:/v"])
    assert run.returncode == 0, run.stderr
    assert same_bits(read(f"{tmp_path}/o.h5", "v"), read(str(result), "r/value"))


def test_other_real_types_are_converted_and_said_so(tmp_path):
    counts = np.random.default_rng(8).integers(-300, 300, (6, 7, 8)).astype(np.int16)
    write_volume(f"{tmp_path}/i.h5", counts)
    run = mpirun(2, ["gradstep", "--alpha", "2", "--ng", "3", f"{tmp_path}/i.h5:/vol", f"{tmp_path}/o.h5:/r"])
    assert run.returncode == 0, run.stderr
    assert "holds int16 data; converting it to float32" in run.stderr
    assert same_bits(read(f"{tmp_path}/o.h5", "r"), tvreg.gradstep(counts.astype(np.float32), 2.0, 3))
    assert "processes x" in run.stderr and "ns per voxel and iteration" in run.stderr, "the summary line"
    huge = counts.astype(np.float64)
    huge[1, 2, 3], huge[5, 6, 7] = 1e300, -1e300  # in the planes of processes 0 and 1
    write_volume(f"{tmp_path}/f.h5", huge)
    run = mpirun(2, ["gradstep", f"{tmp_path}/f.h5:/vol", f"{tmp_path}/huge.h5:/r"])
    assert run.returncode == 1
    assert f"tvreg: {tmp_path}/f.h5:/vol holds 2 float64 values beyond float32's range (magnitudes from 3.4e38): " \
           "scale the volume before smoothing it" in run.stderr.splitlines(), run.stderr
    assert not os.path.exists(f"{tmp_path}/huge.h5")


def test_refusals_name_the_problem_once_and_write_nothing(tmp_path):
    f = str(tmp_path / "in.h5")
    with h5py.File(f, "w") as h:
        h["vol"] = np.zeros((4, 5, 6), np.float32)
        h["huge"] = np.full((4, 5, 6), -3e38, np.float32)
        h["five"] = np.zeros((2, 3, 4, 5, 6), np.float32)
        weights = np.ones((4, 5, 6), np.float32)
        weights[3, 2, 1], weights[3, 4, 5] = np.nan, np.inf
        h["weights_nan"] = weights
        h["batch_weights"] = np.ones((3, 4, 5, 6), np.float32)
        h["text"] = "not a volume"
        h["complex"] = np.zeros((4, 5, 6), np.complex64)
        h.create_group("group")
        h.create_dataset("lzf", data=np.zeros((4, 5, 6), np.float32), compression="lzf")
        layout = h5py.VirtualLayout(shape=(4, 5, 6), dtype=np.float32)
        layout[:] = h5py.VirtualSource(".", "vol", shape=(4, 5, 6))
        h.create_virtual_dataset("virtual", layout)

    write_volume(f"{tmp_path}/taken.h5", np.zeros((2, 2, 2), np.float32), name="r")
    out = f"{tmp_path}/out.h5:/r"
    cases = [
        (["pdsmooth", f"{tmp_path}/missing.h5:/vol", out], "cannot open .*missing.h5: no such file"),
        (["pdsmooth", f"{f}:/nothing", out], "no dataset /nothing in"),
        (["pdsmooth", f"{f}:/group", out], "is not a dataset"),
        (["pdsmooth", f"{f}:/five", out], "has 5 dimensions, not 3 \\(nor 2: a plane, nor 4: a batch of volumes\\)"),
        (["pdsmooth", f"{f}:/text", out], "holds string data, not real numbers"),
        (["pdsmooth", f"{f}:/complex", out], "holds compound .* data, not real numbers"),
        (["pdsmooth", f"{f}:/lzf", out], r"is compressed with the filter lzf \(HDF5 filter 32000\), which this "
                                         r"program's HDF5 library does not have; store it with gzip instead"),
        (["pdsmooth", f"{f}:/virtual", out], "is a virtual dataset, which the program's parallel HDF5 library cannot"),
        (["pdsmooth", "--threads", "0", f"{f}:/vol", out], "--threads: a whole number of 1 or more is required"),
        (["pdsmooth", f"{f}:/vol", f"{f}:/vol", "--force"], "is the input"),
        (["pdsmooth", f"{f}:/vol", f"{tmp_path}/taken.h5:/r"], "exists; --force replaces it"),
        (["pdsmooth", f"{f}", out], "is not FILE:/DATASET"),
        (["gradstep", "--alpha", "inf", f"{f}:/vol", out], "alpha must be finite"),
        (["pdsmooth", "--ng", "nan", f"{f}:/vol", out], "ng must not be NaN"),
        (["edgestep", "--delta", "0", f"{f}:/vol", out], "delta must be a non-zero number"),
        (["rofsolve", "--lambda", "0", f"{f}:/vol", out], "lambda must be positive and finite"),
        (["rofsolve", "--lambda", "1e38", f"{f}:/vol", out], "lambda must be from 2.08e-18 to 3.98e\\+36 with these"),
        (["pdsmooth", f"{f}:/huge", out], "the volume's largest magnitude, 3e\\+38, is beyond 2.17e\\+36, the most "
                                          "pdsmooth keeps finite"),
        (["rofsolve", "--lambda", "9", "--tol", "-1", f"{f}:/vol", out], "tol must be 0 or more"),
        (["rofsolve", "--lambda", "9", "--max-iter", "-1", f"{f}:/vol", out], "max_iter must be a number from 0"),
        (["pdsmooth", "--spacing", "1,0,1", f"{f}:/vol", out],
         "spacing must be positive and finite, from 1e-18 to 1e18 along each axis, got 0"),
        (["pdsmooth", "--spacing", "1,2", f"{f}:/vol", out], "--spacing must be three steps DZ,DY,DX .* not '1,2'"),
        (["pdsmooth", "--spacing", "1,x,2", f"{f}:/vol", out], "--spacing must be three steps .* not '1,x,2'"),
        (["pdsmooth", "--spacing", "1,1,1,", f"{f}:/vol", out], "--spacing must be three steps .* not '1,1,1,'"),
        (["pdsmooth", "--lower", "1", "--upper", "0", f"{f}:/vol", out],
         "lower and upper must be numbers with lower <= upper, .* got lower = 1 and upper = 0"),
        (["rofsolve", "--lambda", "9", "--lower", "nan", f"{f}:/vol", out], "got lower = NaN and upper = Inf"),
        (["rofsolve", "--lambda", "9", "--norm", "l1", f"{f}:/vol", out],
         "norm must be 'isotropic' or 'anisotropic', got 'l1'"),
        (["rofsolve", "--lambda-map", f"{f}:/batch_weights", f"{f}:/vol", out],
         f"the lambda map {f}:/batch_weights has 6x5x4x3 voxels, not the input's 6x5x4: it gives a weight to each voxel of "
         "the input"),
        (["pdsmooth", "--lambda-map", f"{f}:/nothing", f"{f}:/vol", out], "no dataset /nothing in"),
        (["rofsolve", "--lambda-map", f"{f}:/weights_nan", f"{f}:/vol", out],
         f"the lambda map {f}:/weights_nan holds 2 NaN or infinite values, the first at x = 1, y = 2, z = 3 "
         r"\(counted from 0\): each voxel's weight must be finite"),
        (["rofsolve", "--lambda-map", f"{f}:/vol", f"{f}:/vol", out], "lambda must be positive and finite"),
        (["rofsolve", "--lambda", "9", "--dual-in", f"{f}:/vol", f"{f}:/vol", out],
         f"the dual field {f}:/vol has 6x5x4 values, not the 6x5x4x3 of the input's \\(one component per axis, "
         "as --dual-out writes it\\)"),
        (["rofsolve", "--lambda", "9", "--dual-out", "/d", f"{f}:/batch_weights", out],
         "--dual-in and --dual-out take the dual field of one 3-D volume, not of a plane, a batch or --slices"),
        (["rofsolve", "--lambda", "9", "--dual-out", "/r", f"{f}:/vol", out],
         "--dual-out must name another dataset of the output's file than the result, /PATH, not '/r'"),
        (["rofsolve", "--lambda-map", f"{f}:/huge", "--sigma", "0.1", f"{f}:/vol", out],
         "--sigma sets lambda from the noise, which --lambda-map gives per voxel: give one of them"),
    ]
    for args, message in cases:
        run = mpirun(3, args)
        assert run.returncode != 0, args
        lines = said(run.stderr)
        assert len(lines) == 1, run.stderr
        assert re.search(message, lines[0]), (message, lines[0])
        assert not os.path.exists(f"{tmp_path}/out.h5"), args
    assert same_bits(read(f"{tmp_path}/taken.h5", "r"), np.zeros((2, 2, 2), np.float32)), "left as it was"


def test_a_refused_command_line_ends_as_every_refusal(tmp_path):
    write_volume(tmp_path / "in.h5", np.zeros((2, 3, 4), np.float32))
    source, out = f"{tmp_path}/in.h5:/vol", f"{tmp_path}/o.h5:/r"
    cases = [(["pdsmooth", "--ng", "x", source, out], "Could not convert: --ng = x"),
             (["pdsmooth", "--bogus", source, out], "The following argument was not expected: --bogus"),
             (["pdsmooth", source], "output is required"),
             (["pdsmooth", "--threads", "1.5", source, out], "--threads: a whole number of 1 or more is required"),
             ([], "A subcommand is required")]
    for args, cause in cases:
        run = subprocess.run([CLI] + args, capture_output=True, text=True, timeout=TIMEOUT)
        assert run.returncode == 2, (args, run.stderr)
        expected = f"tvreg: {cause} (tvreg --help lists the modules, tvreg MODULE --help its options)"
        assert run.stderr.splitlines()[0] == expected, run.stderr
    assert not os.path.exists(f"{tmp_path}/o.h5")


def test_force_replaces_an_existing_dataset_and_keeps_the_rest_of_the_file(volumes, tmp_path):
    path, data = volumes["uneven"]
    target = f"{tmp_path}/results.h5"
    with h5py.File(target, "w") as f:
        f["r"] = np.zeros((2, 2, 2), np.float32)
        f["notes"] = np.arange(3)
    run = mpirun(2, ["pdsmooth", "--lambda", "4", "--ng", "5", "--force", "--quiet", f"{path}:/vol", f"{target}:/r"])
    assert run.returncode == 0, run.stderr
    with h5py.File(target, "r") as f:
        assert sorted(f.keys()) == ["notes", "r"]
        assert same_bits(f["r"][()], tvreg.pdsmooth(data, 4.0, 5))


def mpmd(common_args, failing_prefix):
    """Two processes that run normally and a third started through failing_prefix."""
    return subprocess.run(MPIEXEC + ["-n", "2", CLI] + common_args + [":", "-n", "1"] + failing_prefix + [CLI]
                          + common_args, capture_output=True, text=True, timeout=TIMEOUT)


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("large") / "large.h5")
    write_volume(path, np.random.default_rng(9).random((30, 1024, 1024), dtype=np.float32))
    return path


def test_a_process_that_cannot_allocate_ends_the_job_with_nothing_written(large, tmp_path):
    out = f"{tmp_path}/out.h5"
    run = mpmd(["pdsmooth", "--ng", "3", "--quiet", f"{large}:/vol", f"{out}:/r"],
               ["bash", "-c", 'ulimit -v 400000; exec "$0" "$@"'])
    assert run.returncode != 0
    assert re.search("tvreg: process 2 of 3: " + OUT_OF_MEMORY, run.stderr), run.stderr
    assert not os.path.exists(out)


def test_a_killed_process_ends_the_job_with_nothing_written(large, tmp_path):
    out = f"{tmp_path}/out.h5"
    run = mpmd(["pdsmooth", "--ng", "100000", "--quiet", f"{large}:/vol", f"{out}:/r"],
               ["timeout", "-s", "KILL", "3"])
    assert run.returncode != 0
    assert not os.path.exists(out)
    assert os.listdir(tmp_path) == [], "process 0, stopped by mpirun, removed its partial file and its lock"


def test_without_mpirun_it_runs_as_one_process(volumes, tmp_path):
    path, data = volumes["uneven"]
    run = subprocess.run([CLI, "edgestep", "--quiet", f"{path}:/vol", f"{tmp_path}/o.h5:/r"], capture_output=True,
                         text=True, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    assert same_bits(read(f"{tmp_path}/o.h5", "r"), tvreg.edgestep(data)), "the modules' defaults"


def test_process_zero_draws_a_progress_bar_on_a_terminal(volumes, tmp_path):
    path, _ = volumes["many blocks"]
    controller, terminal = pty.openpty()
    try:
        run = subprocess.run(MPIEXEC + ["-n", "2", CLI, "pdsmooth", "--ng", "30", f"{path}:/vol", f"{tmp_path}/o.h5:/r"],
                             stdout=subprocess.DEVNULL, stderr=terminal, timeout=TIMEOUT)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
    assert run.returncode == 0
    text = shown.decode()
    assert re.search(r"pdsmooth \[#+\] 30/30 .* it/s .* s left", text), text
    assert text.count("processes x") == 1, "one summary line, from process 0"


def test_help_and_version():
    version = subprocess.run([CLI, "--version"], capture_output=True, text=True).stdout
    assert version.splitlines()[0] == f"tvreg {tvreg.__version__}", version
    text = subprocess.run([CLI, "pdsmooth", "--help"], capture_output=True, text=True).stdout
    assert "--lambda" in text and "=15" in text and "--ng" in text and "=100" in text


def test_processes_on_one_machine_share_its_cores(volumes, tmp_path):
    # The CPU's threads need enough voxels per process for the threads of 15 cores; a GPU's
    # kernels do not use them, so there the threads are those asked for and a small volume
    # shows the summary (the stand-in's GPUs are slow on large ones).
    on_gpu = tvreg.backend() == "gpu"
    path, data = volumes["uneven" if on_gpu else "many blocks"]
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    cores = len(os.sched_getaffinity(0))
    for processes in (3, 4):
        run = subprocess.run(MPIEXEC + ["--bind-to", "none", "-n", str(processes), CLI, "gradstep", f"{path}:/vol",
                                        f"{tmp_path}/o{processes}.h5:/r"],
                             capture_output=True, text=True, timeout=TIMEOUT, env=env)
        assert run.returncode == 0, run.stderr
        found = re.search(r"(\d+) processes x (\d+)(?:-(\d+))? threads? \((?:(\d+) in all; )?the machine's "
                          r"(\d+) cores? shared by (\d+) processes(?:, \d+ asked for)?\)", run.stderr)
        assert found, run.stderr
        fewest, most, total = int(found[2]), int(found[3] or found[2]), int(found[4] or int(found[2]) * processes)
        # Every process has a thread at least.
        assert total <= max(cores, processes) and most - fewest <= 1 and int(found[5]) == cores, run.stderr
        assert same_bits(read(f"{tmp_path}/o{processes}.h5", "r"), tvreg.gradstep(data))
    run = mpirun(2, ["gradstep", "--threads", "3", f"{path}:/vol", f"{tmp_path}/t.h5:/r"])
    assert "2 processes x 3 threads (--threads)" in run.stderr, run.stderr
    small, _ = volumes["uneven"]
    # One process, one thread and one iteration are each said in the singular.
    run = mpirun(1, ["gradstep", "--threads", "100000", "--ng", "1", f"{small}:/vol", f"{tmp_path}/s.h5:/r"])
    if on_gpu:
        assert re.search(r"voxels, 1 process x 100000 threads \(--threads\), on [^,]+, 1 iteration, ", run.stderr), \
            run.stderr
        return
    # A thread per 32768 voxels at most on the CPU: the summary says what the volume takes.
    assert re.search(r"voxels, 1 process x 1 thread \(--threads, 100000 asked for\), on [^,]+, 1 iteration, ",
                     run.stderr), run.stderr
    run = mpirun(1, ["gradstep", "--threads", "100000", f"{path}:/vol", f"{tmp_path}/b.h5:/r"])
    assert f"1 process x {data.size // 32768} threads (--threads, 100000 asked for)" in run.stderr, run.stderr


# Processes whose CPU sets (set with taskset in each process, past mpirun) make them take
# turns on cores, and ones that do not: the cores of each process, extra options, and the
# warning process 0 gives (None: none). Cores 0 and 1 only, which every machine has.
SHARED_CORES = [
    (["0,1", "1"], [], r"processes 0 and 1 on \S+ share 1 core \(1; their CPU sets are 0-1 and 1\), so they take "
     r"turns on them .* \(mpirun --bind-to core\) or every process the same cores \(mpirun --bind-to none\)"),
    (["0", "0", "0"], [], r"3 processes on \S+ run 3 threads on 1 core \(0\), so they take turns on them .*; run "
     r"fewer processes on that machine, or fewer threads \(--threads\)"),
    (["0,1", "0,1"], ["--threads", "2"], r"2 processes on \S+ run 4 threads on 2 cores \(0-1\)"),
    (["0", "0", "0"], ["--quiet"], None),
    (["0,1", "0,1"], [], None),
    (["0", "1"], [], None),
]


@pytest.mark.parametrize("sets, options, warning", SHARED_CORES,
                         ids=["|".join(sets) + "".join(options) for sets, options, _ in SHARED_CORES])
def test_processes_that_take_turns_on_cores_are_warned_of_once(volumes, tmp_path, sets, options, warning):
    path, data = volumes["uneven"]
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    command = MPIEXEC + ["--bind-to", "none"]
    for cores in sets:
        command += ["-n", "1", "taskset", "-c", cores, CLI, "gradstep", "--ng", "2", *options, f"{path}:/vol",
                    f"{tmp_path}/o.h5:/r", ":"]
    run = subprocess.run(command[:-1], capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert run.returncode == 0, run.stderr
    warned = [line for line in run.stderr.splitlines() if line.startswith("tvreg: warning: ")]
    if warning is None:
        assert warned == [], run.stderr
    else:
        assert len(warned) == 1 and re.fullmatch("tvreg: warning: " + warning + ".*", warned[0]), run.stderr
    assert same_bits(read(f"{tmp_path}/o.h5", "r"), tvreg.gradstep(data, 15.0, 2))


@pytest.mark.skipif(not hasattr(tvreg._tvreg, "_sim_set_devices"), reason="needs the stand-in's GPUs (sim build)")
@pytest.mark.parametrize("module", MODULES)
def test_a_gpu_per_process_gives_the_bits_of_one_process(volumes, module, tmp_path):
    """3 processes on a machine of 2 GPUs: processes 0 and 2 share GPU 0, process 1 has GPU 1;
    TVREG_DEVICES=1 puts all three on GPU 1."""
    args, single = MODULES[module]
    for volume in ("uneven", "many blocks"):
        path, data = volumes[volume]
        for devices, summary in ((None, "on GPUs 0,1,0"), ("1", "on GPUs 1,1,1")):
            out = str(tmp_path / f"{volume.replace(' ', '_')}{devices}.h5")
            listed = ["-x", f"TVREG_DEVICES={devices}"] if devices else []
            run = subprocess.run(MPIEXEC + ["-n", "3", "-x", "TV_SIM_DEVICES=2", *listed, CLI, module, *args,
                                            f"{path}:/vol", f"{out}:/result"],
                                 capture_output=True, text=True, timeout=TIMEOUT)
            assert run.returncode == 0, run.stderr
            assert summary in run.stderr, run.stderr
            assert same_bits(read(out, "result"), single(data)), f"{module} on {volume}, TVREG_DEVICES={devices}"
    run = subprocess.run(MPIEXEC + ["-n", "2", "-x", "TVREG_DEVICES=0,7", CLI, module, *args, f"{path}:/vol",
                                    f"{tmp_path}/refused.h5:/result"], capture_output=True, text=True, timeout=TIMEOUT)
    assert run.returncode != 0
    assert "TVREG_DEVICES names device 7, but the runtime reports 1 device (0)" in run.stderr, run.stderr
    assert not os.path.exists(f"{tmp_path}/refused.h5")
