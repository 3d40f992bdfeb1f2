"""The program on the datasets that are not one 3-D volume: a 2-D dataset is one plane, a
4-D one a batch of volumes along its slowest axis and --slices makes each plane an image of
its own, each with the bits of the module on it alone (rofsolve's iterations and gap one per
volume), on any number of processes: whole volumes on each when there are enough, each
volume split over all of them otherwise."""
import h5py
import numpy as np
import pytest

import tvreg
from cli_helpers import mpirun, read, same_bits, write_volume

MODULES = {
    "gradstep": (["--alpha", "0.05", "--ng", "4"], lambda v: (tvreg.gradstep(v, 0.05, 4), None)),
    "pdsmooth": (["--lambda", "40", "--ng", "5"], lambda v: (tvreg.pdsmooth(v, 40.0, 5), None)),
    "rofsolve": (["--lambda", "400", "--tol", "1e-3", "--max-iter", "60"],
                 lambda v: tvreg.rofsolve(v, 400.0, 1e-3, 60, return_info=True)),
}
# HDF5 shapes and what each volume is: its index into the dataset's array.
SHAPES = {
    "plane": ((17, 23), [()], []),
    "batch": ((4, 5, 9, 8), [(k,) for k in range(4)], []),
    "slices": ((5, 9, 8), [(k,) for k in range(5)], ["--slices"]),
    "slices of a batch": ((2, 3, 6, 7), [(v, z) for v in range(2) for z in range(3)], ["--slices"]),
}


def data_of(shape):
    """Values whose scale differs from volume to volume, so that rofsolve's stops differ."""
    scales = np.geomspace(0.03, 0.0003, shape[0]).astype(np.float32).reshape((-1,) + (1,) * (len(shape) - 1))
    return np.random.default_rng(len(shape)).random(shape, dtype=np.float32) * scales


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("module", MODULES)
def test_each_volume_has_the_bits_of_the_module_on_it_alone(module, shape, tmp_path):
    dims, parts, flags = SHAPES[shape]
    data = data_of(dims)
    write_volume(f"{tmp_path}/in.h5", data)
    args, alone = MODULES[module]
    expected = [alone(data[index]) for index in parts]
    for processes in (1, 5):  # 5: a batch of 4 over all processes in turn, 5 or 6 planes one each
        out = f"{tmp_path}/out{processes}.h5"
        run = mpirun(processes, [module, *args, *flags, f"{tmp_path}/in.h5:/vol", f"{out}:/r"])
        assert run.returncode == 0, run.stderr
        result = read(out, "r")
        assert result.shape == data.shape and result.dtype == np.float32
        for index, (volume, _) in zip(parts, expected):
            assert same_bits(result[index], volume), (module, shape, processes, index)
        if module == "rofsolve":
            with h5py.File(out, "r") as f:
                iterations, gaps = f["r"].attrs["iterations"], f["r"].attrs["gap"]
            infos = [info for _, info in expected]
            if shape == "plane":
                assert (iterations, gaps) == infos[0]
            else:
                assert list(iterations) == [i.iterations for i in infos], (shape, processes)
                assert list(gaps) == [np.float32(i.gap) for i in infos]
        if shape != "plane":
            assert f" {len(parts)} {'planes' if flags else 'volumes'} of " in run.stderr, "the summary line"


def test_a_float64_batch_is_converted_with_its_notice_and_the_bits_of_its_float32_copy(tmp_path):
    data = np.random.default_rng(2).random((3, 4, 6, 5)) * 0.03
    write_volume(f"{tmp_path}/in.h5", data)
    run = mpirun(2, ["pdsmooth", "--lambda", "40", "--ng", "5", f"{tmp_path}/in.h5:/vol", f"{tmp_path}/o.h5:/r"])
    assert run.returncode == 0, run.stderr
    assert "holds float64 data; converting it to float32" in run.stderr
    assert same_bits(read(f"{tmp_path}/o.h5", "r"), tvreg.pdsmooth(data.astype(np.float32), 40.0, 5))


@pytest.mark.parametrize("processes", [1, 3])
def test_a_non_finite_voxel_is_named_at_its_place_in_the_dataset(processes, tmp_path):
    cases = [
        ((3, 4, 5, 6), (2, 1, 3, 4), [], "x = 4, y = 3, z = 1, volume = 2"),
        ((4, 5, 6), (3, 2, 1), ["--slices"], "x = 1, y = 2, z = 3 "),
        ((7, 9), (5, 2), [], "x = 2, y = 5, z = 0 "),
    ]
    for dims, where, flags, message in cases:
        data = np.zeros(dims, np.float32)
        data[where] = np.nan
        write_volume(f"{tmp_path}/in.h5", data)
        run = mpirun(processes, ["pdsmooth", *flags, f"{tmp_path}/in.h5:/vol", f"{tmp_path}/o.h5:/r"])
        assert run.returncode != 0
        assert f"holds 1 NaN or infinite voxel, the first at {message}" in run.stderr, run.stderr
        assert not (tmp_path / "o.h5").exists()
