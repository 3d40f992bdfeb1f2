"""tvreg.Workspace: its methods give the module functions' bits, and on the GPU path a loop
of calls on one shape allocates its device buffers once."""
import threading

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


@pytest.mark.skipif(not calls_run(), reason="no usable GPU for this GPU-only build")
def test_a_workspace_in_use_refuses_another_call_and_defers_release_to_the_call_end():
    volume = np.random.default_rng(3).random((6, 9, 11), dtype=np.float32) * np.float32(0.03)
    expected = tvreg.pdsmooth(volume, 40.0, 6)
    ws = tvreg.Workspace()
    in_use = "^this Workspace is in use by a call that has not returned"
    # Again from its own call's callback: the nested call is refused and stops the outer one.
    with pytest.raises(RuntimeError, match=in_use):
        ws.pdsmooth(volume, 40.0, 6, callback=lambda done, total: ws.gradstep(volume[:2], 0.1, 1))
    # From another thread while a call runs, which waits in its callback for that attempt.
    running, tried, refused = threading.Event(), threading.Event(), []

    def wait_for_the_other_thread(done, total):
        running.set()
        tried.wait(30)

    def other_thread():
        running.wait(30)
        try:
            ws.gradstep(volume, 0.1, 1)
        except RuntimeError as e:
            refused.append(str(e))
        tried.set()

    thread = threading.Thread(target=other_thread)
    thread.start()
    got = ws.pdsmooth(volume, 40.0, 6, callback=wait_for_the_other_thread)
    thread.join()
    assert len(refused) == 1 and refused[0].startswith("this Workspace is in use"), refused
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), "the running call is undisturbed"
    # release() from the callback lets the buffers go once the call has ended.
    got = ws.pdsmooth(volume, 40.0, 6, callback=lambda done, total: ws.release())
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))
    if SIM:
        assert _tvreg._sim_live_buffers() == 0
        ws.pdsmooth(volume, 40.0, 6)
        assert _tvreg._sim_live_buffers() > 0, "a workspace keeps its buffers between calls"
        ws.release()
        assert _tvreg._sim_live_buffers() == 0
