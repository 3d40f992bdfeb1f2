"""Arrays in GPU memory (objects with __cuda_array_interface__): on the GPU path every
module computes on them and returns its result there, with the bits of a numpy call and no
copy of the volume through the host; a build without a GPU refuses them clearly."""
import numpy as np
import pytest

import tvreg
from tvreg import _tvreg

SIM = hasattr(_tvreg, "_sim_malloc")


class SimDeviceArray:
    """float32 device memory of the CUDA stand-in, as CuPy and PyTorch expose theirs."""

    def __init__(self, shape, order="C", host=None):
        self.shape = tuple(shape)
        self.order = order
        self.size = int(np.prod(self.shape))
        self.address = _tvreg._sim_malloc(max(self.size, 1))
        if host is not None:
            _tvreg._sim_upload(self.address, np.ravel(host, order=order))

    def __del__(self):
        _tvreg._sim_free(self.address)

    @property
    def __cuda_array_interface__(self):
        strides = None
        if self.order == "F":
            strides = tuple(4 * int(np.prod(self.shape[:k])) for k in range(len(self.shape)))
        return {"shape": self.shape, "typestr": "<f4", "data": (self.address, False), "strides": strides, "version": 3}

    def get(self):
        return _tvreg._sim_download(self.address, self.size).reshape(self.shape, order=self.order)


CALLS = [
    ("gradstep", lambda v, **k: tvreg.gradstep(v, 0.05, 6, **k)),
    ("edgestep", lambda v, **k: tvreg.edgestep(v, 0.05, 6, 0.01, **k)),
    ("pdsmooth", lambda v, **k: tvreg.pdsmooth(v, 40.0, 7, **k)),
    ("rofsolve", lambda v, **k: tvreg.rofsolve(v, 60.0, 1e-3, 50, **k)),
]


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", [(11, 19, 23), (19, 23)])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_device_arrays_give_the_host_calls_bits_without_host_copies(name, call, shape, order):
    host = np.asarray(np.random.default_rng(3).random(shape, dtype=np.float32) * np.float32(0.03), order=order)
    expected = call(host)
    img = SimDeviceArray(shape, order, host)
    out = SimDeviceArray(shape, order)
    _tvreg._sim_reset()
    result = call(img, out=out)
    counters = _tvreg._sim_counters()
    assert result is out
    assert counters["h2d"] == 0 and counters["d2h"] < 1024, counters
    assert np.array_equal(out.get().view(np.uint32), expected.view(np.uint32))
    assert np.array_equal(img.get(), host), "the input is left as it was"


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
def test_device_arrays_are_checked_like_numpy_arrays():
    img = SimDeviceArray((4, 5, 6), "C", np.zeros((4, 5, 6), np.float32))
    with pytest.raises(TypeError, match="pass out="):
        tvreg.pdsmooth(img)
    with pytest.raises(TypeError, match="img's memory order"):
        tvreg.pdsmooth(img, out=SimDeviceArray((4, 5, 6), "F"))
    with pytest.raises(TypeError, match="out is for GPU arrays"):
        tvreg.pdsmooth(np.zeros((4, 5, 6), np.float32), out=SimDeviceArray((4, 5, 6)))
    bad = np.zeros((4, 5, 6), np.float32)
    bad[2, 3, 1] = np.nan
    with pytest.raises(ValueError, match=r"img holds 1 NaN or infinite voxel, the first at img\[2, 3, 1\]"):
        tvreg.pdsmooth(SimDeviceArray((4, 5, 6), "C", bad), out=SimDeviceArray((4, 5, 6)))


@pytest.mark.skipif(tvreg.backend() == "gpu", reason="a build that computes on the CPU")
def test_a_cpu_build_refuses_device_arrays_before_touching_them():
    class FakeDeviceArray:
        __cuda_array_interface__ = {"shape": (4, 4, 4), "typestr": "<f4", "data": (0, False), "strides": None,
                                    "version": 3}

    with pytest.raises(ValueError, match="GPU array .*computes on the CPU"):
        tvreg.gradstep(FakeDeviceArray())
