"""Arrays in GPU memory (objects with __cuda_array_interface__): on the GPU path every
module computes on them and returns its result there, with the bits of a numpy call and no
copy of the volume through the host; a build without a GPU refuses them clearly."""
import re

import numpy as np
import pytest

import tvreg
from tvreg import _tvreg

SIM = hasattr(_tvreg, "_sim_malloc")


class SimDeviceArray:
    """float32 (or float64) device memory of the CUDA stand-in, as CuPy and PyTorch expose
    theirs."""

    def __init__(self, shape, order="C", host=None, dtype=np.float32):
        self.shape = tuple(shape)
        self.order = order
        self.dtype = np.dtype(dtype)
        self.size = int(np.prod(self.shape))
        self.floats = self.size * self.dtype.itemsize // 4  # the stand-in's memory is counted in floats
        self.address = _tvreg._sim_malloc(max(self.floats, 1))
        if host is not None:
            _tvreg._sim_upload(self.address, np.ravel(np.asarray(host, self.dtype), order=order).view(np.float32))

    def __del__(self):
        _tvreg._sim_free(self.address)

    @property
    def __cuda_array_interface__(self):
        strides = None
        if self.order == "F":
            strides = tuple(self.dtype.itemsize * int(np.prod(self.shape[:k])) for k in range(len(self.shape)))
        return {"shape": self.shape, "typestr": self.dtype.str, "data": (self.address, False), "strides": strides,
                "version": 3}

    def get(self):
        return _tvreg._sim_download(self.address, self.floats).view(self.dtype).reshape(self.shape, order=self.order)


CALLS = [
    ("gradstep", lambda v, **k: tvreg.gradstep(v, 0.05, 6, **k)),
    ("edgestep", lambda v, **k: tvreg.edgestep(v, 0.05, 6, 0.01, **k)),
    ("pdsmooth", lambda v, **k: tvreg.pdsmooth(v, 40.0, 7, **k)),
    ("rofsolve", lambda v, **k: tvreg.rofsolve(v, 60.0, 1e-3, 50, **k)),
]


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
@pytest.mark.parametrize("spaced", [False, True], ids=["unit grid", "spaced grid"])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", [(11, 19, 23), (19, 23)])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_device_arrays_give_the_host_calls_bits_without_host_copies(name, call, shape, order, spaced):
    host = np.asarray(np.random.default_rng(3).random(shape, dtype=np.float32) * np.float32(0.03), order=order)
    spacing = (2.0, 1.0, 0.5)[-len(shape):] if spaced else None
    expected = call(host, spacing=spacing)
    img = SimDeviceArray(shape, order, host)
    out = SimDeviceArray(shape, order)
    _tvreg._sim_reset()
    result = call(img, out=out, spacing=spacing)
    counters = _tvreg._sim_counters()
    assert result is out
    assert counters["h2d"] == 0 and counters["d2h"] < 1024, counters
    assert np.array_equal(out.get().view(np.uint32), expected.view(np.uint32))
    assert np.array_equal(img.get(), host), "the input is left as it was"


# (shape, order, slices): a volume, a plane, a batch of volumes and the slices of a volume.
DEVICE_CASES = [((4, 5, 6), "C", False), ((5, 6), "F", False), ((2, 3, 4, 5), "C", False), ((5, 4, 3), "F", True)]


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
@pytest.mark.parametrize("shape, order, slices", DEVICE_CASES, ids=["volume", "plane", "batch", "slices"])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_float64_and_batches_in_device_memory_give_the_numpy_calls_bits(name, call, shape, order, slices):
    host = np.asarray(np.random.default_rng(5).random(shape) * 0.03, order=order)
    held = _tvreg._sim_live_buffers()
    for dtype in (np.float64, np.float32):
        expected = call(host.astype(dtype), slices=slices)
        img = SimDeviceArray(shape, order, host, dtype)
        out = SimDeviceArray(shape, order, dtype=dtype)
        _tvreg._sim_reset()
        result = call(img, out=out, slices=slices)
        assert result is out
        assert _tvreg._sim_counters()["h2d"] == 0
        assert out.get().dtype == dtype and np.array_equal(out.get(), expected), (name, dtype)
        assert np.array_equal(img.get(), host.astype(dtype)), "the input is left as it was"
        del img, out, result
        assert _tvreg._sim_live_buffers() == held, "the float copies are freed"
    bad = host.copy()
    bad[tuple(s // 2 for s in shape)] = 1e39  # infinite as a float
    with pytest.raises(ValueError, match="img holds 1 NaN or infinite voxel"):
        call(SimDeviceArray(shape, order, bad, np.float64), out=SimDeviceArray(shape, order, dtype=np.float64),
             slices=slices)
    with pytest.raises(TypeError, match="out must be a float64 GPU array"):
        call(SimDeviceArray(shape, order, host, np.float64), out=SimDeviceArray(shape, order), slices=slices)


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


class Interface:
    """An object with the CUDA array interface given, as a library might hand it over."""

    def __init__(self, interface):
        self.__cuda_array_interface__ = interface


def changed(interface, **keys):
    return {**interface, **keys}


def without_data(interface):
    return {k: v for k, v in interface.items() if k != "data"}


# (case, img's interface, out's interface, error, message): each from the interfaces of a
# live img and out of shape (4, 5, 6), the address of a freed buffer and of a numpy array.
BAD_POINTERS = [
    ("null img", lambda i, o, freed, host: (changed(i, data=(0, False)), o), ValueError,
     r"^the volume is not in a GPU's memory: its 6 x 5 x 4 floats at 0x0 are not all in one device's live memory"),
    ("wild img", lambda i, o, freed, host: (changed(i, data=(0x1234, False)), o), ValueError,
     "^the volume is not in a GPU's memory: its 6 x 5 x 4 floats at 0x1234"),
    ("freed out", lambda i, o, freed, host: (i, changed(o, data=(freed, False))), ValueError,
     "^the result's buffer is not in the memory of GPU 0, which holds the volume"),
    ("host out", lambda i, o, freed, host: (i, changed(o, data=(host, False))), ValueError,
     "^the result's buffer is not in the memory of GPU 0"),
    ("img beyond its buffer", lambda i, o, freed, host: (changed(i, shape=(4, 5, 7)), changed(o, shape=(4, 5, 7))),
     ValueError, "^the volume is not in a GPU's memory: its 7 x 5 x 4 floats"),
    ("batch beyond its buffer", lambda i, o, freed, host: (changed(i, shape=(2, 4, 5, 6)),
                                                           changed(o, shape=(2, 4, 5, 6))),
     ValueError, "^the volume is not in a GPU's memory: its 2 volumes of 6 x 5 x 4 floats"),
    ("read-only out", lambda i, o, freed, host: (i, changed(o, data=(o["data"][0], True))), ValueError,
     "^out is read-only"),
    ("mask", lambda i, o, freed, host: (changed(i, mask=(1, False)), o), ValueError, "^img has a mask"),
    ("negative extent", lambda i, o, freed, host: (changed(i, shape=(4, -5, 6)), changed(o, shape=(4, -5, 6))),
     ValueError, r"^img's shape \(4, -5, 6\) has a negative extent"),
    ("address -1", lambda i, o, freed, host: (changed(i, data=(-1, False)), o), ValueError,
     r"^img's device address must be from 0 to 2\^64 - 1, got -1"),
    ("no data", lambda i, o, freed, host: (without_data(i), o), TypeError,
     "^img's __cuda_array_interface__ is malformed: it has no 'data'"),
    ("int data", lambda i, o, freed, host: (changed(i, data=i["data"][0]), o), TypeError,
     r"^img's __cuda_array_interface__ is malformed: its data must be a tuple \(address, read-only flag\)"),
    ("no strides", lambda i, o, freed, host: (changed(i, strides=()), o), TypeError,
     "^img's __cuda_array_interface__ is malformed: its strides must be None or a tuple of 3 whole numbers"),
    ("not a dict", lambda i, o, freed, host: (list(i.items()), o), TypeError,
     "^img's __cuda_array_interface__ is malformed: a dict is needed, got list"),
    ("big-endian", lambda i, o, freed, host: (changed(i, typestr=">f4"), o), TypeError,
     "^img must hold float32 values, got >f4"),
    ("float64 out", lambda i, o, freed, host: (i, changed(o, typestr="<f8")), TypeError,
     "^out must be a float32 GPU array of img's shape"),
]


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
@pytest.mark.parametrize("case, make, error, message", BAD_POINTERS, ids=[c[0] for c in BAD_POINTERS])
def test_bad_pointers_and_interfaces_are_refused_before_any_kernel_or_copy(case, make, error, message):
    img = SimDeviceArray((4, 5, 6), "C", np.ones((4, 5, 6), np.float32))
    out = SimDeviceArray((4, 5, 6))
    freed = SimDeviceArray((4, 5, 6))
    freed_address = freed.address
    del freed
    host = np.full((4, 5, 6), 7.0, np.float32)
    bad_img, bad_out = make(img.__cuda_array_interface__, out.__cuda_array_interface__, freed_address,
                            host.ctypes.data)
    _tvreg._sim_reset()
    for name, call in CALLS:
        with pytest.raises(error, match=message):
            call(Interface(bad_img), out=Interface(bad_out))
    counters = _tvreg._sim_counters()
    assert counters["launches"] == 0 and counters["h2d"] + counters["d2h"] + counters["d2d"] == 0, counters
    assert np.all(host == 7.0), "nothing was written to host memory given as device memory"
    assert np.all(img.get() == 1.0)


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
def test_device_arrays_without_voxels_return_at_once_as_numpy_arrays_do():
    empty = {"shape": (0, 5, 6), "typestr": "<f4", "data": (0, False), "strides": None, "version": 3}
    _tvreg._sim_reset()
    for name, call in CALLS:
        out = Interface(empty)
        assert call(Interface(empty), out=out) is out, name
    assert _tvreg._sim_counters()["launches"] == 0
    on_host = tvreg.rofsolve(np.zeros((0, 5, 6), np.float32), 60.0, return_info=True)[1]
    assert tvreg.rofsolve(Interface(empty), 60.0, return_info=True, out=Interface(empty))[1] == on_host


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
@pytest.mark.parametrize("nth", [1, 2, 5, 9])
def test_a_device_out_of_memory_is_a_memory_error_with_nothing_left(nth):
    volume = np.random.default_rng(4).random((4, 5, 6), dtype=np.float32)
    expected = tvreg.pdsmooth(volume, 15.0, 2)
    _tvreg._sim_fail_nth_malloc(nth)
    try:
        with pytest.raises(MemoryError, match=r"^Memory Malloc and Memset: \w+: out of memory$"):
            tvreg.pdsmooth(volume, 15.0, 2)
    finally:
        _tvreg._sim_clear_faults()
    assert _tvreg._sim_live_buffers() == 0
    assert np.array_equal(tvreg.pdsmooth(volume, 15.0, 2), expected), "the next call gives the bits"


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
def test_a_workspace_warm_starts_device_arrays_as_numpy_arrays():
    """A Workspace's warm starts on a GPU array give the bits of those on its numpy copy,
    with the dual field kept on the device; dual= is for numpy arrays."""
    rng = np.random.default_rng(4)
    first = (rng.random((9, 10, 11), dtype=np.float32) * np.float32(0.03))
    second = first + (rng.random(first.shape, dtype=np.float32) * np.float32(1e-3))
    with tvreg.Workspace() as on_host, tvreg.Workspace() as on_device:
        for host in (first, second):
            expected, expected_info = on_host.rofsolve(host, 60.0, 1e-3, return_info=True, warm_start=True)
            out = SimDeviceArray(host.shape)
            img = SimDeviceArray(host.shape, "C", host)
            _tvreg._sim_reset()
            _, info = on_device.rofsolve(img, 60.0, 1e-3, return_info=True, warm_start=True, out=out)
            counters = _tvreg._sim_counters()
            assert counters["h2d"] == 0 and counters["d2h"] < 1024, "the kept dual field stays on the device"
            assert np.array_equal(out.get().view(np.uint32), expected.view(np.uint32))
            assert (info.iterations, info.gap, info.dual) == (expected_info.iterations, expected_info.gap, None)
    with pytest.raises(ValueError, match="dual= is for an img in host memory"):
        tvreg.rofsolve(SimDeviceArray(first.shape, "C", first), 60.0, dual=np.zeros((3,) + first.shape, np.float32))


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
@pytest.mark.parametrize("shape, order", [((7, 9, 11), "C"), ((9, 11), "F"), ((2, 5, 6, 7), "C")],
                         ids=["volume", "plane", "batch"])
@pytest.mark.parametrize("name", ["pdsmooth", "rofsolve"])
def test_lam_as_a_gpu_or_numpy_array_beside_a_gpu_img_gives_the_numpy_calls_bits(name, shape, order):
    """lam as an array of a GPU img's shape, in GPU memory (in img's order) or as a numpy
    array, gives the bits of the numpy call; the GPU one crosses to the host only for its
    checks."""
    rng = np.random.default_rng(9)
    host = np.asarray(rng.random(shape, dtype=np.float32) * np.float32(0.03), order=order)
    lam = np.asarray(np.float32(40.0) + rng.random(shape, dtype=np.float32) * np.float32(80.0), order=order)
    call = {"pdsmooth": lambda v, w, **k: tvreg.pdsmooth(v, w, 6, **k),
            "rofsolve": lambda v, w, **k: tvreg.rofsolve(v, w, 1e-4, 40, **k)}[name]
    expected = call(host, lam)
    img = SimDeviceArray(shape, order, host)
    for weights in (SimDeviceArray(shape, order, lam), lam):
        out = SimDeviceArray(shape, order)
        _tvreg._sim_reset()
        assert call(img, weights, out=out) is out
        counters = _tvreg._sim_counters()
        if isinstance(weights, SimDeviceArray):
            assert counters["h2d"] == 0 and counters["d2h"] < 2 * lam.nbytes + 1024, counters
            assert np.array_equal(weights.get(), lam), "lam is left as it was"
        assert np.array_equal(out.get().view(np.uint32), expected.view(np.uint32)), type(weights).__name__


@pytest.mark.skipif(not SIM, reason="device memory of the CUDA stand-in (sim build)")
def test_lam_array_refusals_beside_gpu_arrays():
    shape = (5, 6, 7)
    host = np.random.default_rng(2).random(shape, dtype=np.float32) * np.float32(0.03)
    img = SimDeviceArray(shape, "C", host)
    good = np.full(shape, 100.0, np.float32)
    bad = good.copy()
    bad[2, 3, 4] = np.nan
    for lam, kind, text in [
            (SimDeviceArray((5, 6, 6), "C", good[:, :, :6]), ValueError, "lam as an array must have img's shape"),
            (SimDeviceArray(shape, "F", good), ValueError, "lam as a GPU array must be in img's memory order"),
            (SimDeviceArray(shape, "C", good, np.float64), TypeError, "lam as a GPU array must hold float32"),
            (SimDeviceArray(shape, "C", 0 * good), ValueError, "lambda must"),
            (SimDeviceArray(shape, "C", bad), ValueError, "lambda's array holds 1 NaN or infinite values"),
            (good[:4], ValueError, "lam as an array must have img's shape")]:
        for name, call in [("pdsmooth", lambda w: tvreg.pdsmooth(img, w, 3, out=SimDeviceArray(shape))),
                           ("rofsolve", lambda w: tvreg.rofsolve(img, w, out=SimDeviceArray(shape)))]:
            # match= rather than `as`: an ExceptionInfo kept in this frame would keep the
            # arrays' device memory alive after the test, in a cycle through its traceback.
            with pytest.raises(kind, match=re.escape(text)):
                call(lam)
    with pytest.raises(ValueError, match="lam as a GPU array is for an img in GPU memory"):
        tvreg.rofsolve(host, SimDeviceArray(shape, "C", good))
