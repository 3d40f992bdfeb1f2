"""tvreg.estimate_sigma: the noise of the demo's phantom and of a volume of another scale
found within 10 %, in a volume and in a plane, in either memory order; its refusals."""
import numpy as np
import pytest

import tvreg

import phantoms

CASES = [
    ("demo 96^3", lambda: phantoms.demo(96), 0.001),
    ("demo 96^3", lambda: phantoms.demo(96), 0.002),
    ("demo 96^3", lambda: phantoms.demo(96), 0.004),
    ("demo 64^3", lambda: phantoms.demo(64), 0.002),
    ("demo plane 128^2", lambda: phantoms.demo(128)[64], 0.002),
    ("ramp and blocks 0-1, 64^3", lambda: phantoms.ramp_blocks(64), 0.03),
    ("ramp and blocks 0-1, 64^3", lambda: phantoms.ramp_blocks(64), 0.1),
    ("demo in HU, 64^3", lambda: phantoms.demo(64) * 50000.0 - 1000.0, 20.0),
]


@pytest.mark.parametrize("name, truth, sigma", CASES, ids=[f"{c[0]}, sigma {c[2]}" for c in CASES])
def test_the_estimate_is_within_a_tenth_of_the_noise(name, truth, sigma):
    v = phantoms.noisy(truth(), sigma, seed=round(sigma * 1e4))
    estimate = tvreg.estimate_sigma(v)
    assert abs(estimate / sigma - 1) < 0.1
    assert tvreg.estimate_sigma(np.asfortranarray(v.T)) == estimate
    assert tvreg.estimate_sigma(v, threads=1) == estimate


def test_a_batch_is_estimated_over_its_volumes_and_doubles_as_their_floats():
    volumes = [phantoms.noisy(phantoms.demo(32), sigma, seed) for seed, sigma in enumerate((0.001, 0.002, 0.004))]
    batch = np.stack(volumes)
    estimate = tvreg.estimate_sigma(batch)
    assert min(map(tvreg.estimate_sigma, volumes)) < estimate < max(map(tvreg.estimate_sigma, volumes))
    # Each volume's own blocks: a batch of copies is the volume's estimate.
    assert tvreg.estimate_sigma(np.stack([volumes[1]] * 3)) == tvreg.estimate_sigma(volumes[1])
    assert tvreg.estimate_sigma(np.asfortranarray(np.moveaxis(batch, 0, -1))) == estimate
    assert tvreg.estimate_sigma(batch.astype(np.float64)) == estimate


def test_a_volume_without_noise_has_none():
    assert tvreg.estimate_sigma(np.full((9, 8, 7), 0.02, np.float32)) == 0.0


@pytest.mark.parametrize("img, error, match", [
    (np.zeros((8, 8, 8), np.int16), TypeError, "float32"),
    ([[0.0, 1.0]], TypeError, "numpy.ndarray"),
    (np.zeros((1, 1), np.float32), ValueError, "2 or more voxels"),
    (np.zeros((2, 4, 4, 4, 4), np.float32), ValueError, "5 dimensions"),
])
def test_refusals(img, error, match):
    with pytest.raises(error, match=match):
        tvreg.estimate_sigma(img)


def test_non_finite_voxels_are_refused_with_the_first_as_numpy_indexes_it():
    v = phantoms.noisy(phantoms.demo(16), 0.002)
    v[3, 4, 5] = np.nan
    v[9, 0, 0] = np.inf
    with pytest.raises(ValueError, match=r"2 NaN or infinite voxels, the first at img\[3, 4, 5\]"):
        tvreg.estimate_sigma(v)
