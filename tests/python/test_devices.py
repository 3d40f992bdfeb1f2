"""Several GPUs from Python, on the CUDA stand-in's devices: devices= chooses the GPUs of a
call (the volume split over them with the same bits), backend().devices lists them with
their memory, and a volume too large for them raises MemoryError before any allocation."""
import numpy as np
import pytest

import tvreg
from tvreg import _tvreg

SIM = hasattr(_tvreg, "_sim_set_devices")
pytestmark = pytest.mark.skipif(not SIM, reason="needs the stand-in's devices (sim build)")

CALLS = [
    ("gradstep", lambda v, **k: tvreg.gradstep(v, 0.05, 4, **k)),
    ("edgestep", lambda v, **k: tvreg.edgestep(v, 0.05, 4, 0.02, **k)),
    ("pdsmooth", lambda v, **k: tvreg.pdsmooth(v, 30.0, 4, **k)),
    ("rofsolve", lambda v, **k: tvreg.rofsolve(v, 50.0, 1e-4, 12, return_info=True, **k)),
]


@pytest.fixture
def three_devices():
    _tvreg._sim_set_devices(3, 0)
    yield
    _tvreg._sim_set_devices(1, 0)


def same(a, b):
    if isinstance(a, tuple):
        return same(a[0], b[0]) and a[1] == b[1]
    return a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name, call", CALLS)
def test_every_choice_of_devices_gives_the_same_bits(three_devices, name, call):
    volume = np.random.default_rng(3).random((7, 13, 11), dtype=np.float32) * 0.03
    one = call(volume, devices=[0])
    for devices in ([2], [0, 1], [2, 0, 1], None):
        _tvreg._sim_reset()
        assert same(call(volume, devices=devices), one), (name, devices)
        used = [d for d in range(3) if _tvreg._sim_counters(d)["launches"] > 0]
        assert used == sorted(devices or [0, 1, 2]), (name, devices)
    fortran = np.asfortranarray(volume.transpose())
    assert same(call(fortran, devices=[1, 2]), call(fortran, devices=[0]))


def test_backend_lists_the_devices_in_use(three_devices):
    listed = tvreg.backend()
    assert listed == "gpu"
    assert [d.index for d in listed.devices] == [0, 1, 2]
    assert all(d.free_bytes <= d.total_bytes for d in listed.devices)
    assert [d.index for d in tvreg.backend(devices=[2, 0]).devices] == [2, 0]
    assert "2: " in repr(listed)


def test_a_volume_too_large_for_the_devices_is_refused_before_any_allocation():
    _tvreg._sim_set_devices(2, 500_000)
    try:
        volume = np.zeros((30, 32, 32), dtype=np.float32)
        _tvreg._sim_reset()
        with pytest.raises(MemoryError, match=r"needs 1\.1 MB of device memory for 32x32x30; the device has 500\.0 kB"):
            tvreg.pdsmooth(volume, 30.0, 2, devices=[1])
        with pytest.raises(MemoryError, match=r"needs 1\.2 MB of device memory for 32x32x30; the 2 devices have 1\.0 MB"):
            tvreg.pdsmooth(volume, 30.0, 2)
        assert _tvreg._sim_counters()["mallocs"] == 0
        # Memory taken on one device: the two have enough together, that one not.
        _tvreg._sim_set_devices(2, 1_000_000)
        taken = _tvreg._sim_malloc(150_000)
        try:
            with pytest.raises(MemoryError, match=r"32x32x30, 589\.8 kB of it on device 0, which has 400\.0 kB free"):
                tvreg.pdsmooth(volume, 30.0, 2)
        finally:
            _tvreg._sim_free(taken)
    finally:
        _tvreg._sim_set_devices(1, 0)


@pytest.mark.parametrize("devices, message", [
    ([3], "the device list names device 3, but the runtime reports 3 devices"),
    ([1, 1], "the device list names device 1 twice"),
    ([], "devices must be a non-empty list"),
    ([-1], "devices must be a non-empty list"),
    ("0", "devices must be a non-empty list"),
    ([2**40], "devices must be a non-empty list"),
])
def test_refused_device_lists(three_devices, devices, message):
    with pytest.raises(ValueError, match=message):
        tvreg.pdsmooth(np.zeros((2, 3, 4), dtype=np.float32), 30.0, 2, devices=devices)
