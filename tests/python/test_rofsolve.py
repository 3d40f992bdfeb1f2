"""rofsolve from Python: the minimiser it converges to, its certificate, info, the errors,
and the same bits whatever the memory order and the number of threads."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tvreg

from test_tvreg import GPU_FAILURE, MEX_DIR, computes

skimage_restoration = pytest.importorskip("skimage.restoration")


def ball_phantom(n, noise, seed):
    """Two nested balls of attenuation-like values (0.02 and 0.03 per mm) with uniform noise."""
    z, y, x = np.mgrid[:n, :n, :n] / n - 0.5
    v = 0.02 * (x**2 + y**2 + z**2 < 0.35**2) + 0.01 * (x**2 + (y - 0.1) ** 2 + z**2 < 0.1**2)
    return (v + np.random.default_rng(seed).uniform(-noise, noise, v.shape)).astype(np.float32)


def rms(a, b):
    return float(np.sqrt(np.mean((a.astype(np.float64) - b) ** 2)))


@computes
def test_converges_to_the_minimiser_that_chambolles_method_approaches():
    v = ball_phantom(16, 0.002, 1)
    lam = 250.0
    out, info = tvreg.rofsolve(v, lam, tol=1e-6, max_iter=5000, return_info=True)
    assert info.gap <= 1e-6 and info.iterations < 5000
    # Chambolle's projection converges as O(1/k): many iterations, no stopping rule.
    reference = skimage_restoration.denoise_tv_chambolle(v.astype(np.float64), weight=1 / lam, eps=0,
                                                         max_num_iter=20000)
    assert rms(out, reference) / rms(reference, 0) < 1e-4
    # The noisy volume is far from it: the comparison can fail.
    assert rms(v, reference) / rms(reference, 0) > 1e-2


@computes
def test_the_gap_falls_about_as_one_over_k_squared_and_the_run_stops_where_it_is_reached():
    v = ball_phantom(16, 0.002, 2)
    gaps = [tvreg.rofsolve(v, 250.0, 0.0, k, return_info=True)[1].gap for k in range(0, 301, 10)]
    assert gaps[0] == 1.0, "the volume itself: the whole energy is the gap"
    # Monotone enough: never more than twice the smallest gap before it, and a hundredth of
    # the first iterations' gap after thirty times as many.
    for k in range(1, len(gaps)):
        assert 0.0 < gaps[k] <= 2 * min(gaps[:k]), (k, gaps)
    assert gaps[30] < gaps[1] / 100, gaps
    tol = gaps[15] * 1.0001
    out, info = tvreg.rofsolve(v, 250.0, tol, 1000, return_info=True)
    assert info.iterations == next(10 * k for k, g in enumerate(gaps) if g <= tol)
    assert isinstance(info, tvreg.RofInfo) and isinstance(info.iterations, int) and isinstance(info.gap, float)
    assert np.array_equal(out.view(np.uint32), tvreg.rofsolve(v, 250.0, 0.0, info.iterations).view(np.uint32))


@computes
def test_defaults_orders_and_volumes_without_iterations():
    v = ball_phantom(12, 0.002, 3)
    default = tvreg.rofsolve(v, 250.0)
    assert np.array_equal(default, tvreg.rofsolve(v, 250.0, 1e-4, 1000))
    fortran = tvreg.rofsolve(np.asfortranarray(v.T), 250.0)
    assert fortran.flags.f_contiguous and np.array_equal(fortran.T.view(np.uint32), default.view(np.uint32))
    assert np.array_equal(tvreg.rofsolve(v, 250.0, 0.0, 0), v)
    out, info = tvreg.rofsolve(np.full((4, 5, 6), 0.3, np.float32), 10.0, return_info=True)
    assert info == (0, 0.0) and np.all(out == np.float32(0.3)), "a flat volume is its own minimiser"
    empty, info = tvreg.rofsolve(np.zeros((0, 3, 3), np.float32), 10.0, return_info=True)
    assert empty.shape == (0, 3, 3) and info.iterations == 0


def test_errors():
    v = ball_phantom(6, 0.002, 4)
    positive = "^lambda must be positive and finite, with a finite 1/lambda$"
    cases = [
        (lambda: tvreg.rofsolve(v, 0.0), positive),
        (lambda: tvreg.rofsolve(v, -3.0), positive),
        (lambda: tvreg.rofsolve(v, float("nan")), positive),
        (lambda: tvreg.rofsolve(v, float("inf")), positive),
        (lambda: tvreg.rofsolve(v, 1e39), positive),
        (lambda: tvreg.rofsolve(v, 1e-40), positive),
        (lambda: tvreg.rofsolve(v, 1e38), "^lambda must be from 2.08e-18 to 3.98e\\+36 with these steps and max_iter,"),
        (lambda: tvreg.rofsolve(v, 1e-19), "^lambda must be from 2.08e-18 "),
        (lambda: tvreg.rofsolve(v * np.float32(1e30), 300.0),
         "^the volume's largest magnitude, .*, is beyond .*, the most rofsolve keeps finite"),
        (lambda: tvreg.rofsolve(v, 1.0, -1e-9), "^tol must be 0 or more$"),
        (lambda: tvreg.rofsolve(v, 1.0, float("nan")), "^tol must be 0 or more$"),
        (lambda: tvreg.rofsolve(v, 1.0, 1e-4, -1), "^max_iter must be a number from 0 to 2\\^31 - 1$"),
        (lambda: tvreg.rofsolve(v, 1.0, 1e-4, float("nan")), "^max_iter must be a number from 0 to 2\\^31 - 1$"),
        (lambda: tvreg.rofsolve(v, 1.0, 1e-4, 2.0**31), "^max_iter must be a number from 0 to 2\\^31 - 1$"),
        (lambda: tvreg.rofsolve(v[0, 0], 1.0), "^Image is not 3D: img has 1 dimensions"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match=text):
            call()
    with pytest.raises(TypeError, match="complex128"):
        tvreg.rofsolve(v.astype(np.complex128), 1.0)
    with pytest.raises(TypeError):
        tvreg.rofsolve(v)  # lam has no default: it depends on the volume's units and noise


@computes
def test_the_same_bits_on_any_number_of_threads():
    v = ball_phantom(20, 0.002, 5)
    code = ("import sys, numpy as np, tvreg; v = np.load(sys.argv[1]); out, info = tvreg.rofsolve(v, 250.0, 1e-5,"
            " 400, return_info=True); np.save(sys.argv[2], out); print(info.iterations, info.gap.hex())")
    results = {}
    for threads in (1, 2, 3, 7):
        path_in = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"rof_in_{os.getpid()}.npy")
        path_out = path_in.replace("_in_", f"_out_{threads}_")
        np.save(path_in, v)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        printed = subprocess.run([sys.executable, "-c", code, path_in, path_out], env=env, check=True,
                                 capture_output=True, text=True).stdout
        results[threads] = (printed, np.load(path_out).view(np.uint32))
        os.remove(path_out)
    os.remove(path_in)
    first = results[1]
    for threads, (printed, bits) in results.items():
        assert printed == first[0] and np.array_equal(bits, first[1]), threads


@computes
def test_progress_is_reported_at_each_gap_and_the_total_when_the_gap_is_reached():
    v = ball_phantom(16, 0.002, 6)
    reports = []
    out, info = tvreg.rofsolve(v, 250.0, 1e-4, 1000, return_info=True, callback=lambda d, t: reports.append((d, t)))
    assert info.iterations < 1000 and reports[-1] == (1000, 1000), "the rest would change nothing"
    assert all(t == 1000 and (d % 10 == 0 and d <= info.iterations or d == 1000) for d, t in reports), reports
    assert np.array_equal(out.view(np.uint32), tvreg.rofsolve(v, 250.0, 1e-4, 1000).view(np.uint32))


def _changed(v, seed):
    """v moved by a few per cent of its noise at every voxel: the next outer iteration."""
    return (v + np.random.default_rng(seed).uniform(-1e-4, 1e-4, v.shape)).astype(np.float32)


@computes
@pytest.mark.parametrize("layout", ["3-D", "Fortran", "2-D"])
def test_a_dual_given_back_starts_where_the_workspace_warm_start_does(layout):
    """The RofInfo.dual of one call, given as dual= to the next, starts it where a
    Workspace's warm_start=True does (the same bits, however the axes lie in memory), and
    the result of a changed volume is still its minimiser to tol, in fewer iterations."""
    v = ball_phantom(12, 0.002, 3)
    if layout == "Fortran":
        v = np.asfortranarray(v)
    elif layout == "2-D":
        v = np.ascontiguousarray(v[5])
    lam, tol = 250.0, 1e-4
    _, first = tvreg.rofsolve(v, lam, tol, return_info=True)
    assert first.dual.shape == (v.ndim,) + v.shape and first.dual.dtype == np.float32
    nxt = _changed(v, 4)
    if layout == "Fortran":
        nxt = np.asfortranarray(nxt)
    out, info = tvreg.rofsolve(nxt, lam, tol, return_info=True, dual=first.dual)
    with tvreg.Workspace() as ws:
        ws.rofsolve(v, lam, tol, warm_start=True)
        kept, kept_info = ws.rofsolve(nxt, lam, tol, return_info=True, warm_start=True)
    np.testing.assert_array_equal(out.view(np.uint32), kept.view(np.uint32))
    assert (info.iterations, info.gap) == (kept_info.iterations, kept_info.gap)
    cold, cold_info = tvreg.rofsolve(nxt, lam, tol, return_info=True)
    assert info.gap <= tol and info.iterations < cold_info.iterations
    # Both are within their gaps of the minimiser: lam/2 |u - u*|^2 <= gap * energy.
    energy = 0.5 * lam * np.sum((cold.astype(np.float64) - nxt) ** 2)
    assert np.sqrt(np.sum((out.astype(np.float64) - cold) ** 2)) <= 2 * np.sqrt(2 * tol * 2 * energy / lam)


@computes
def test_the_duals_components_follow_the_axes_of_img():
    """A step along one axis of img moves only the dual component of that axis."""
    for axis in range(3):
        v = np.zeros((6, 5, 4), np.float32)
        v[(slice(None),) * axis + (slice(2, None),)] = 1.0
        _, info = tvreg.rofsolve(v, 8.0, 1e-6, 20000, return_info=True)
        moved = [float(np.abs(component).max()) for component in info.dual]
        assert moved[axis] > 0.5 and sum(moved) == moved[axis], (axis, moved)


@computes
def test_dual_refusals():
    v = ball_phantom(6, 0.002, 5)
    good = np.zeros((3,) + v.shape, np.float32)
    nan = good.copy()
    nan[1, 2, 3, 4] = np.nan
    for dual, kind, text in [
            (np.zeros((3, 6, 6, 5), np.float32), ValueError, "must have the shape (3, 6, 6, 6)"),
            (np.zeros((2,) + v.shape, np.float32), ValueError, "one component per axis of img"),
            (nan, ValueError, "1 NaN or infinite values"),
            (good.tolist(), TypeError, "dual must be a numpy.ndarray of floats"),
            (good.astype(np.int32), TypeError, "of int32")]:
        with pytest.raises(kind, match=None) as raised:
            tvreg.rofsolve(v, 100.0, dual=dual)
        assert text in str(raised.value)
    with pytest.raises(ValueError, match="not of a batch"):
        tvreg.rofsolve(np.stack([v, v]), 100.0, dual=good)
    with pytest.raises(ValueError, match="not of a batch"):
        tvreg.rofsolve(v, 100.0, dual=good, slices=True)
    with pytest.raises(TypeError, match="warm_start must be True or False"):
        tvreg.Workspace().rofsolve(v, 100.0, warm_start="yes")
    _, infos = tvreg.rofsolve(np.stack([v, v]), 100.0, return_info=True)
    assert [info.dual for info in infos] == [None, None]


@computes
@pytest.mark.parametrize("layout", ["3-D", "Fortran", "2-D", "batch"])
def test_lam_as_an_array_is_a_weight_per_voxel(layout):
    """A constant array gives the scalar's bits, in any memory order and for a batch; a
    larger weight on one half keeps that half closer to img."""
    v = ball_phantom(10, 0.002, 6)
    if layout == "Fortran":
        v = np.asfortranarray(v)
    elif layout == "2-D":
        v = np.ascontiguousarray(v[4])
    elif layout == "batch":
        v = np.stack([v, v[::-1].copy()])
    scalar, info = tvreg.rofsolve(v, 250.0, return_info=True)
    constant = np.full(v.shape, 250.0, np.float32)
    if layout == "Fortran":
        constant = np.asfortranarray(constant)
    same, same_info = tvreg.rofsolve(v, constant, return_info=True)
    np.testing.assert_array_equal(same.view(np.uint32), scalar.view(np.uint32))
    assert same_info == info
    weights = np.where(np.arange(v.shape[-1]) < v.shape[-1] // 2, 2500.0, 100.0) * np.ones(v.shape)
    out = tvreg.rofsolve(v, weights)
    half = v.shape[-1] // 2
    assert np.abs(out - v)[..., :half].mean() < 0.3 * np.abs(out - v)[..., half:].mean()


@computes
def test_lam_array_refusals():
    v = ball_phantom(6, 0.002, 7)
    good = np.full(v.shape, 100.0, np.float32)
    for lam, kind, text in [
            (good[:5], ValueError, "lam as an array must have img's shape (6, 6, 6)"),
            (np.where(good > 0, -1.0, 0.0), ValueError, "lambda must be positive and finite"),
            (np.where(np.arange(6) == 3, np.nan, good), ValueError, "lambda's array holds 36 NaN or infinite values"),
            (np.where(np.arange(6) == 3, np.inf, good), ValueError, "NaN or infinite values"),
            (good.astype(np.complex64), TypeError, "lam as an array must hold real numbers")]:
        with pytest.raises(kind) as raised:
            tvreg.rofsolve(v, lam)
        assert text in str(raised.value), str(raised.value)


@computes
def test_pdsmooth_takes_lam_as_an_array_too():
    """pdsmooth's weight per voxel: a constant array gives the scalar's bits, a larger weight
    keeps its voxels closer, and entries the scalar's rule refuses are refused."""
    v = ball_phantom(10, 0.002, 8)
    scalar = tvreg.pdsmooth(v, 250.0, 30)
    np.testing.assert_array_equal(tvreg.pdsmooth(v, np.full(v.shape, 250.0), 30).view(np.uint32),
                                  scalar.view(np.uint32))
    weights = np.where(np.arange(10) < 5, 5000.0, 50.0) * np.ones(v.shape)
    moved = np.abs(tvreg.pdsmooth(v, weights, 30) - v)
    assert moved[..., :5].mean() < 0.3 * moved[..., 5:].mean()
    for bad in (np.nan, 0.0):
        with pytest.raises(ValueError):
            tvreg.pdsmooth(v, np.where(np.arange(10) == 2, bad, weights), 30)
    with pytest.raises(ValueError, match="must have img's shape"):
        tvreg.pdsmooth(v, weights[:3], 30)
