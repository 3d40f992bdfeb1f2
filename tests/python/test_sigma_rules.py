"""Parameters from the noise: sigma='auto' gives every module an RMSE within 1.2 times the
best over a sweep of its strength, on volumes and planes at several scales; values given
take precedence; what the call used is reported; the refusals."""
import numpy as np
import pytest

import tvreg

import phantoms
from test_tvreg import SIM, computes

# The results are the same bits on every backend, so the RMSE sweeps run where they are quick.
on_the_cpu = pytest.mark.skipif(SIM, reason="the same bits as the CPU, where the sweeps take seconds")


def rmse(a, b):
    return float(np.sqrt(np.mean((a.astype(np.float64) - b) ** 2)))


# The strength each module's sweep varies, as factors of the value sigma='auto' chose
# (pdsmooth keeps the chosen number of iterations).
STRENGTH = {"gradstep": "alpha", "edgestep": "alpha", "pdsmooth": "lam", "rofsolve": "lam"}
FACTORS = (0.4, 0.6, 0.8, 1.25, 1.6, 2.5)

VOLUMES = {
    "demo 64^3 (mm^-1)": (lambda: phantoms.demo(64), 0.002),
    "demo 64^3 in HU": (lambda: phantoms.demo(64) * 50000.0 - 1000.0, 20.0),
    "ramp and blocks 64^3 (0-1)": (lambda: phantoms.ramp_blocks(64), 0.05),
    "demo plane 128^2 (mm^-1)": (lambda: phantoms.demo(128)[64].copy(), 0.004),
    "demo 40^3 (mm^-1)": (lambda: phantoms.demo(40), 0.004),
}
CASES = [(m, v) for m in ("gradstep", "edgestep", "rofsolve") for v in list(VOLUMES)[:4]]
CASES += [("pdsmooth", "demo 40^3 (mm^-1)"), ("pdsmooth", "demo plane 128^2 (mm^-1)")]


@computes
@on_the_cpu
@pytest.mark.parametrize("module, volume", CASES, ids=[f"{m}, {v}" for m, v in CASES])
def test_auto_is_within_a_fifth_of_the_best_strength(module, volume):
    make, sigma = VOLUMES[volume]
    truth = make()
    noisy = phantoms.noisy(truth, sigma, seed=3)
    run = getattr(tvreg, module)
    out, info = run(noisy, sigma="auto", return_info=True)
    used = info.parameters if module == "rofsolve" else info
    assert abs(used["sigma"] / sigma - 1) < 0.1
    chosen = rmse(out, truth)
    assert chosen < 0.5 * rmse(noisy, truth)
    name = STRENGTH[module]
    kept = {k: v for k, v in used.items() if k not in ("sigma", name)}
    swept = [rmse(run(noisy, **kept, **{name: used[name] * f}), truth) for f in FACTORS]
    assert chosen <= 1.2 * min(swept + [chosen]), (chosen, swept)


@computes
@pytest.mark.parametrize("module, given, expected", [
    ("gradstep", {"alpha": 0.05}, {"alpha": 0.05, "ng": 50}),
    ("gradstep", {"ng": 25}, {"alpha": 1.25 * 0.002 * 32**1.5 / 25, "ng": 25}),
    ("edgestep", {"delta": 0.01}, {"alpha": 3 * 0.002 * 32**1.5 / 50, "ng": 50, "delta": 0.01}),
    ("edgestep", {}, {"alpha": 3 * 0.002 * 32**1.5 / 50, "ng": 50, "delta": 0.004}),
    ("pdsmooth", {"lam": 100}, {"lam": 100, "ng": 300}),
    ("pdsmooth", {"ng": 7}, {"lam": 800, "ng": 7}),
    ("pdsmooth", {}, {"lam": 800, "ng": 849}),
    ("rofsolve", {"lam": 250}, {"lam": 250, "tol": 1e-4, "max_iter": 1000}),
    ("rofsolve", {"max_iter": 3}, {"lam": 800, "tol": 1e-4, "max_iter": 3}),
])
def test_values_given_take_precedence_and_the_call_reports_what_it_used(module, given, expected):
    noisy = phantoms.noisy(phantoms.demo(32), 0.002)
    run = getattr(tvreg, module)
    out, info = run(noisy, sigma=0.002, return_info=True, **given)
    used = info.parameters if module == "rofsolve" else info
    assert used == pytest.approx({**expected, "sigma": 0.002})
    plain = {k: v for k, v in used.items() if k != "sigma"}
    assert np.array_equal(out.view(np.uint32), run(noisy, **plain).view(np.uint32))


@computes
def test_a_plane_takes_the_rules_of_planes_and_without_sigma_the_grid_scale_defaults():
    plane = phantoms.noisy(phantoms.demo(32)[16].copy(), 0.002)
    assert tvreg.rofsolve(plane, sigma=0.002, return_info=True)[1].parameters["lam"] == pytest.approx(600)
    assert tvreg.gradstep(plane, sigma=0.002, return_info=True)[1]["alpha"] == pytest.approx(1.5 * 0.002 * 32 / 50)
    for module, defaults in [("gradstep", (15, 100)), ("edgestep", (15, 100, 0.005)), ("pdsmooth", (15, 100))]:
        run = getattr(tvreg, module)
        out, info = run(plane, return_info=True)
        assert tuple(info.values()) == defaults
        assert np.array_equal(out.view(np.uint32), run(plane, *defaults).view(np.uint32))


@computes
def test_a_batch_and_slices_take_the_rules_of_what_is_smoothed_alone():
    volume = phantoms.noisy(phantoms.demo(32), 0.002)
    batch = np.stack([volume, volume[::-1].copy()])
    out, used = tvreg.gradstep(batch, sigma=0.002, return_info=True)
    assert used["alpha"] == pytest.approx(1.25 * 0.002 * 32**1.5 / 50)
    assert np.array_equal(out[1].view(np.uint32), tvreg.gradstep(batch[1], sigma=0.002).view(np.uint32))
    out, infos = tvreg.rofsolve(np.asfortranarray(np.moveaxis(batch, 0, -1)), sigma="auto", return_info=True)
    assert len(infos) == 2 and infos[0].parameters == infos[1].parameters
    assert infos[0].parameters["sigma"] == tvreg.estimate_sigma(batch)
    _, used = tvreg.pdsmooth(volume, sigma=0.002, slices=True, return_info=True)
    assert used["lam"] == pytest.approx(600)


@pytest.mark.parametrize("call, error, match", [
    (lambda v: tvreg.rofsolve(v), TypeError, r"rofsolve\(\) needs lam, or sigma"),
    (lambda v: tvreg.gradstep(v, sigma="estimate"), ValueError, "sigma must be a number or 'auto'"),
    (lambda v: tvreg.pdsmooth(v, sigma=0.0), ValueError, "sigma must be positive and finite"),
    (lambda v: tvreg.edgestep(v, sigma=-0.002), ValueError, "sigma must be positive and finite"),
    (lambda v: tvreg.rofsolve(v, sigma=float("nan")), ValueError, "sigma must be positive and finite"),
    (lambda v: tvreg.rofsolve(v, sigma=1j), ValueError, "sigma must be a real number"),
    (lambda v: tvreg.rofsolve(np.zeros_like(v), sigma="auto"), ValueError, "holds no noise"),
    (lambda v: tvreg.gradstep(v[0, 0], sigma=0.002), ValueError, "Image is not 3D: img has 1 dimensions"),
    (lambda v: tvreg.gradstep(v.tolist(), sigma=0.002), TypeError, "numpy.ndarray"),
    (lambda v: tvreg.gradstep(v.astype(np.int16), sigma="auto"), TypeError, "float32"),
])
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call(phantoms.noisy(phantoms.demo(16), 0.002))
