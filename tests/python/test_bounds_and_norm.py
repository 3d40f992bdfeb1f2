"""pdsmooth's and rofsolve's lower=, upper= and norm=: the defaults (given or not) are the
calls without them, bit for bit; bounds keep the result in [lower, upper] in plain calls,
batches, planes and workspaces alike; bounds and norms the core refuses raise ValueError
(TypeError for a norm that is not a str), with the core's text."""
import math

import numpy as np
import pytest

import tvreg
from test_tvreg import computes

pytestmark = computes

CALLS = {
    "pdsmooth": lambda v, **k: tvreg.pdsmooth(v, 40.0, 12, **k),
    "rofsolve": lambda v, **k: tvreg.rofsolve(v, 60.0, 1e-3, 80, return_info=True, **k),
}


def result(r):
    return r[0] if isinstance(r, tuple) else r


def same_bits(a, b):
    if isinstance(a, tuple):
        return same_bits(a[0], b[0]) and (a[1].iterations, a[1].gap) == (b[1].iterations, b[1].gap)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.fixture(scope="module")
def volume():
    return np.random.default_rng(8).random((6, 9, 11), dtype=np.float32) * np.float32(0.03)


@pytest.mark.parametrize("module", CALLS)
def test_the_defaults_given_are_the_call_without_them(module, volume):
    call = CALLS[module]
    plain = call(volume)
    assert same_bits(call(volume, lower=-math.inf, upper=math.inf, norm="isotropic"), plain)
    assert same_bits(call(volume, lower=None, upper=None, norm=None), plain)


@pytest.mark.parametrize("module", CALLS)
@pytest.mark.parametrize("lower, upper, norm", [(0.01, math.inf, "isotropic"), (-math.inf, 0.02, "anisotropic"),
                                                (0.008, 0.015, "anisotropic")])
def test_bounds_keep_the_result_in_the_box_in_every_kind_of_call(module, volume, lower, upper, norm):
    call = CALLS[module]
    keywords = dict(lower=lower, upper=upper, norm=norm)
    bounded = result(call(volume, **keywords))
    assert bounded.min() >= np.float32(lower) and bounded.max() <= np.float32(upper)
    assert not same_bits(bounded, result(call(volume)))
    # A batch's volumes and a volume's planes each get the call of their own.
    batch = np.stack([volume, volume[::-1].copy()])
    batched = result(call(batch, **keywords))
    for k in range(2):
        assert same_bits(batched[k], result(call(batch[k], **keywords)))
    planes = result(call(volume, slices=True, **keywords))
    assert same_bits(planes[2], result(call(volume[2], **keywords)))


def test_a_workspace_takes_the_bounds_and_the_norm(volume):
    keywords = dict(lower=0.01, upper=0.02, norm="anisotropic")
    with tvreg.Workspace() as w:
        assert same_bits(w.pdsmooth(volume, 40.0, 12, **keywords), tvreg.pdsmooth(volume, 40.0, 12, **keywords))
        assert same_bits(w.rofsolve(volume, 60.0, 1e-3, 80, return_info=True, **keywords),
                         tvreg.rofsolve(volume, 60.0, 1e-3, 80, return_info=True, **keywords))


# The bounds and the norm are reported where they are not the defaults, so that the values of
# calls without them are reported as before.
def test_return_info_reports_the_bounds_and_the_norm_given(volume):
    _, info = tvreg.rofsolve(volume, 60.0, return_info=True, lower=0.0)
    assert info.parameters == {"lam": 60.0, "tol": 1e-4, "max_iter": 1000, "lower": 0.0}
    _, used = tvreg.pdsmooth(volume, 40.0, 12, return_info=True, upper=0.02, norm="anisotropic")
    assert used == {"lam": 40.0, "ng": 12, "upper": 0.02, "norm": "anisotropic"}
    assert tvreg.pdsmooth(volume, 40.0, 12, return_info=True, norm="isotropic")[1] == {"lam": 40.0, "ng": 12}


BOUNDS = "lower and upper must be numbers with lower <= upper, lower below +Inf and upper above -Inf, got "


@pytest.mark.parametrize("module", CALLS)
@pytest.mark.parametrize("keywords, error, message", [
    (dict(lower=0.5, upper=0.25), ValueError, BOUNDS + "lower = 0.5 and upper = 0.25"),
    (dict(lower=math.nan), ValueError, BOUNDS + "lower = NaN and upper = Inf"),
    (dict(upper=math.nan), ValueError, BOUNDS + "lower = -Inf and upper = NaN"),
    (dict(lower=math.inf), ValueError, BOUNDS + "lower = Inf and upper = Inf"),
    (dict(upper=-1e39), ValueError, BOUNDS + "lower = -Inf and upper = -Inf"),
    (dict(lower="0"), ValueError, "lower must be a real number, got str '0'"),
    (dict(norm="l1"), ValueError, "norm must be 'isotropic' or 'anisotropic', got 'l1'"),
    (dict(norm=1), TypeError, "norm must be a str, 'isotropic' or 'anisotropic', got int"),
])
def test_refused_bounds_and_norms_raise(module, volume, keywords, error, message):
    with pytest.raises(error) as raised:
        CALLS[module](volume, **keywords)
    assert str(raised.value) == message
