"""Batches, slices and double precision: a 4-D array is a stack of independent volumes along
its slowest axis and slices=True makes each plane an image of its own, each with the bits of
a call of its own (its own descent norm, rofsolve's own stop and info); float64 input is
smoothed with the bits of its float32 copy and returned as float64. On the CPU and on three
of the stand-in's devices (sim build), where the volumes of a batch run side by side."""
import numpy as np
import pytest

import tvreg
from tvreg import _tvreg
from test_tvreg import computes

# Every case computes: a GPU-only build without a usable GPU has nothing to show here.
pytestmark = computes

SIM = hasattr(_tvreg, "_sim_set_devices")

CALLS = [
    ("gradstep", lambda v, **k: tvreg.gradstep(v, 0.05, 4, **k)),
    ("edgestep", lambda v, **k: tvreg.edgestep(v, 0.05, 4, 0.02, **k)),
    ("pdsmooth", lambda v, **k: tvreg.pdsmooth(v, 30.0, 5, **k)),
    ("rofsolve", lambda v, **k: tvreg.rofsolve(v, 400.0, 1e-3, 60, return_info=True, **k)),
]


@pytest.fixture(params=["side by side", "in turn", "three devices"] if SIM else ["side by side", "in turn"])
def where(request):
    """The keywords of a batch call that runs its volumes side by side (on the CPU's threads
    or one device), in turn (one thread), or on three simulated GPUs."""
    if request.param == "three devices":
        _tvreg._sim_set_devices(3, 0)
        yield {}
        _tvreg._sim_set_devices(1, 0)
    else:
        yield {"threads": 1} if request.param == "in turn" else {}


def parts(returned):
    """The result array and rofsolve's info (None for the other modules)."""
    return returned if isinstance(returned, tuple) else (returned, None)


def bits(a):
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint64)


def stack(shape, seed):
    """Volumes of values from 0.0003 to 0.03 apart, so that rofsolve stops at different
    iterations for each."""
    rng = np.random.default_rng(seed)
    scales = np.geomspace(0.03, 0.0003, shape[0]).astype(np.float32)
    return (rng.random(shape, dtype=np.float32) * scales.reshape((-1,) + (1,) * (len(shape) - 1)))


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_each_volume_of_a_batch_has_the_bits_of_a_call_of_its_own(where, name, call, order):
    volumes = stack((5, 6, 13, 11), 1)
    batch = volumes if order == "C" else np.asfortranarray(volumes.transpose())
    out, infos = parts(call(batch, **where))
    assert out.shape == batch.shape and out.dtype == np.float32
    assert out.flags.c_contiguous if order == "C" else out.flags.f_contiguous
    for k in range(len(volumes)):
        alone, info = parts(call(batch[k] if order == "C" else batch[..., k]))
        assert np.array_equal(bits(out[k] if order == "C" else out[..., k]), bits(alone)), (name, k)
        if infos is not None:
            assert infos[k] == info, (name, k)
    if infos is not None:
        assert len(infos) == len(volumes) and len({i.iterations for i in infos}) > 1


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_slices_smooths_each_plane_as_its_own_image(where, name, call, order):
    planes = stack((7, 19, 23), 2)
    img = planes if order == "C" else np.asfortranarray(planes.transpose())
    out, infos = parts(call(img, slices=True, **where))
    assert out.shape == img.shape
    whole, _ = parts(call(img))
    assert not np.array_equal(out, whole), "the planes are not smoothed as one volume"
    for k in range(len(planes)):
        alone, info = parts(call(img[k] if order == "C" else img[:, :, k]))
        assert np.array_equal(bits(out[k] if order == "C" else out[:, :, k]), bits(alone)), (name, k)
        if infos is not None:
            assert infos[k] == info, (name, k)
    # A 4-D array with slices: every plane of every volume.
    four, _ = parts(call(stack((2, 3, 8, 9), 3), slices=True))
    assert np.array_equal(bits(four[1, 2]), bits(parts(call(stack((2, 3, 8, 9), 3)[1, 2]))[0]))


@pytest.mark.parametrize("shape", [(9, 12, 10), (14, 9), (3, 4, 6, 5)])
@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_float64_in_float64_out_with_the_bits_of_the_float32_copy(where, name, call, shape):
    data = np.random.default_rng(4).random(shape) * 0.03
    for img in (data, np.asfortranarray(data), data[..., ::2]):
        out, info = parts(call(img, **where))
        single, single_info = parts(call(img.astype(np.float32)))
        assert out.dtype == np.float64 and out.shape == img.shape
        assert np.array_equal(bits(out), bits(single.astype(np.float64))), name
        assert info == single_info
    assert np.array_equal(img, data[..., ::2]), "the input is unchanged"


def test_non_finite_values_of_a_batch_are_refused_with_their_place_in_the_array():
    volumes = stack((4, 3, 5, 6), 5)
    bad = volumes.copy()
    bad[2, 1, 3, 4] = np.nan
    huge = volumes.astype(np.float64)
    huge[3, 0, 1, 2] = 1e39  # beyond the float range: infinite as a float
    cases = [
        (bad, {}, r"img\[2, 1, 3, 4\]"),
        (np.asfortranarray(bad.transpose()), {}, r"img\[4, 3, 1, 2\]"),
        (huge, {}, r"img\[3, 0, 1, 2\]"),
        (bad[2], {"slices": True}, r"img\[1, 3, 4\]"),
        (bad[2, 1], {}, r"img\[0, 3, 4\]"),
    ]
    for img, keywords, where in cases:
        with pytest.raises(ValueError, match=r"^img holds 1 NaN or infinite voxel, the first at " + where + "$"):
            tvreg.pdsmooth(img, 30.0, 5, **keywords)


def test_a_stop_of_the_callback_stops_the_whole_batch():
    seen = []

    def stop_after_a_few(done, total):
        seen.append((done, total))
        if len(seen) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tvreg.pdsmooth(stack((40, 4, 64, 64), 6), 30.0, 2000, callback=stop_after_a_few)
    assert len(seen) == 3 and all(total == 40 * 2000 for _, total in seen)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)
    if SIM:
        assert _tvreg._sim_live_buffers() == 0


def test_the_callback_sees_the_batch_end_once_every_volume_is_done():
    seen = []
    tvreg.gradstep(stack((6, 3, 8, 8), 7), 0.05, 9, callback=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (6 * 9, 6 * 9)
    assert all(done <= total == 6 * 9 for done, total in seen)


def test_empty_batches_and_workspaces():
    assert tvreg.gradstep(np.zeros((0, 3, 4, 5), np.float32)).shape == (0, 3, 4, 5)
    out, infos = tvreg.rofsolve(np.zeros((0, 3, 4, 5)), 5.0, return_info=True)
    assert out.dtype == np.float64 and infos == []
    volumes = stack((3, 4, 9, 8), 8)
    with tvreg.Workspace() as ws:
        out, infos = ws.rofsolve(volumes, 40.0, 1e-3, 60, return_info=True)
    assert np.array_equal(out, tvreg.rofsolve(volumes, 40.0, 1e-3, 60)) and len(infos) == 3
