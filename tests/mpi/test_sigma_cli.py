"""--sigma in the program: the parameters not given set from it as the Python functions set
them, the estimate of --sigma auto the same on any process count (the blocks across slabs
included), the values in the summary line and the output's attributes, and the refusals."""
import os
import sys

import h5py
import numpy as np
import pytest

import tvreg
from cli_helpers import mpirun, read, same_bits, write_volume

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
import phantoms  # noqa: E402

# (nz, ny, nx): more processes than some slabs' planes, so that blocks cross several slabs.
SHAPE = (7, 30, 26)
CASES = [
    ("rofsolve", ["--sigma", "auto"], lambda v: tvreg.rofsolve(v, sigma="auto", return_info=True)),
    ("gradstep", ["--sigma", "auto", "--ng", "20"], lambda v: tvreg.gradstep(v, ng=20, sigma="auto", return_info=True)),
    ("edgestep", ["--sigma", "0.002", "--delta", "0.01"],
     lambda v: tvreg.edgestep(v, delta=0.01, sigma=0.002, return_info=True)),
    ("pdsmooth", ["--sigma", "auto", "--lambda", "400"],
     lambda v: tvreg.pdsmooth(v, lam=400, sigma="auto", return_info=True)),
]


@pytest.fixture(scope="module")
def noisy(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sigma") / "noisy.h5")
    data = phantoms.noisy(phantoms.demo(30)[:SHAPE[0], :, :SHAPE[2]].copy(), 0.002, seed=4)
    write_volume(path, data)
    return path, data


@pytest.mark.parametrize("module, args, single", CASES, ids=[c[0] for c in CASES])
def test_sigma_sets_what_python_sets_on_any_process_count(noisy, module, args, single, tmp_path):
    path, data = noisy
    expected, info = single(data)
    used = info.parameters if module == "rofsolve" else info
    for processes in (1, 5):
        out = str(tmp_path / f"out{processes}.h5")
        run = mpirun(processes, [module, *args, f"{path}:/vol", f"{out}:/result"])
        assert run.returncode == 0, run.stderr
        assert same_bits(read(out, "result"), expected), f"{module} on {processes} processes"
        with h5py.File(out, "r") as f:
            attributes = dict(f["result"].attrs)
        assert attributes["sigma"] == used["sigma"]
        for name, value in used.items():
            assert attributes["lambda" if name == "lam" else name] == pytest.approx(value, rel=1e-15)
        estimated = " (estimated)" if "auto" in args else ""
        assert f"sigma {used['sigma']:.6g}{estimated}" in run.stderr, run.stderr


def test_refusals(noisy, tmp_path):
    path, data = noisy
    bad = str(tmp_path / "bad.h5")
    with_nan = data.copy()
    with_nan[2, 3, 4] = np.nan
    write_volume(bad, with_nan)
    out = f"{tmp_path}/o.h5:/r"
    for args, text in [
        (["rofsolve", f"{path}:/vol", out], "rofsolve needs --lambda, or --sigma to set it from"),
        (["gradstep", "--sigma", "some", f"{path}:/vol", out], "--sigma must be a number or auto, not 'some'"),
        (["pdsmooth", "--sigma", "-1", f"{path}:/vol", out], "sigma must be positive and finite"),
        (["rofsolve", "--sigma", "auto", f"{bad}:/vol", out], "holds 1 NaN or infinite voxel, the first at x = 4, y = 3"),
    ]:
        for processes in (1, 2):
            run = mpirun(processes, args)
            assert run.returncode != 0 and text in run.stderr, (args, run.stderr)
            assert not os.path.exists(f"{tmp_path}/o.h5")
