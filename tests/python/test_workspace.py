"""tvreg.Workspace: its methods give the module functions' bits, and on the GPU path a loop
of calls on one shape allocates its device buffers once."""
import numpy as np
import pytest

import tvreg
from tvreg import _tvreg

SIM = hasattr(_tvreg, "_sim_counters")


def calls_run():
    """Whether calls compute here: a GPU-only build without a usable GPU fails them."""
    try:
        tvreg.gradstep(np.zeros((2, 2, 2), np.float32), 1.0, 1)
    except RuntimeError:
        return False
    return True


@pytest.mark.skipif(not calls_run(), reason="no usable GPU for this GPU-only build")
def test_a_loop_of_calls_gives_the_functions_bits_and_allocates_once():
    volume = np.random.default_rng(2).random((9, 17, 29), dtype=np.float32) * np.float32(0.03)
    calls = [("gradstep", (0.05, 4)), ("edgestep", (0.05, 4, 0.01)), ("pdsmooth", (40.0, 5)),
             ("rofsolve", (60.0, 1e-3, 30))]
    expected = [getattr(tvreg, name)(volume, *args) for name, args in calls]
    with tvreg.Workspace() as ws:
        for round_ in range(3):
            if SIM:
                _tvreg._sim_reset()
            got = [getattr(ws, name)(volume, *args) for name, args in calls]
            for (name, _), g, e in zip(calls, got, expected):
                assert np.array_equal(g.view(np.uint32), e.view(np.uint32)), (name, round_)
            if SIM:
                mallocs = _tvreg._sim_counters()["mallocs"]
                assert (mallocs > 0) if round_ == 0 else (mallocs == 0), (round_, mallocs)
    info = tvreg.Workspace().rofsolve(volume, 60.0, 1e-3, 30, return_info=True)[1]
    assert info == tvreg.rofsolve(volume, 60.0, 1e-3, 30, return_info=True)[1]
