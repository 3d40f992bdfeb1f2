"""spacing=: one grid step per axis of img, in the order of its axes (C or Fortran): unit
steps give the results of calls without it, bit for bit; the steps reach the axes they name;
steps the core refuses, and spacings of the wrong length or kind, raise ValueError."""
import numpy as np
import pytest

import tvreg
from test_tvreg import computes

# Every case computes: a GPU-only build without a usable GPU has nothing to show here.
pytestmark = computes

CALLS = {
    "gradstep": lambda v, **k: tvreg.gradstep(v, 0.05, 5, **k),
    "edgestep": lambda v, **k: tvreg.edgestep(v, 0.05, 5, 0.01, **k),
    "pdsmooth": lambda v, **k: tvreg.pdsmooth(v, 30.0, 8, **k),
    "rofsolve": lambda v, **k: tvreg.rofsolve(v, 60.0, 1e-3, 60, return_info=True, **k),
}


def same_bits(a, b):
    if isinstance(a, tuple):
        return same_bits(a[0], b[0]) and a[1] == b[1]
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def transposed(result):
    """A result of a Fortran-ordered call in the C order of the volume it was made from."""
    if isinstance(result, tuple):
        return result[0].T, result[1]
    return result.T


@pytest.fixture(scope="module")
def volume():
    return np.random.default_rng(6).random((7, 9, 11), dtype=np.float32) * np.float32(0.03)


@pytest.mark.parametrize("module", CALLS)
def test_unit_steps_are_the_call_without_spacing(module, volume):
    call = CALLS[module]
    for img, unit in [(volume, (1, 1, 1)), (np.asfortranarray(volume), [1.0, 1.0, 1.0]), (volume[3], (1, 1))]:
        assert same_bits(call(img, spacing=unit), call(img))


# A C-ordered volume with steps (dz, dy, dx) is the Fortran-ordered volume of its transpose
# with steps (dx, dy, dz); both differ from the unit grid, and a plane takes (dy, dx).
@pytest.mark.parametrize("module", CALLS)
def test_the_steps_follow_the_axes_in_either_order(module, volume):
    call = CALLS[module]
    spaced = call(volume, spacing=(2.0, 1.0, 0.5))
    assert same_bits(transposed(call(np.asfortranarray(volume.T), spacing=(0.5, 1.0, 2.0))), spaced)
    assert not same_bits(spaced, call(volume))
    plane = volume[3]
    assert same_bits(transposed(call(np.asfortranarray(plane.T), spacing=(0.5, 2.0))), call(plane, spacing=(2.0, 0.5)))


# A volume that varies along its first axis only: the steps of the other axes divide
# differences of zero, and change nothing; the first axis's step changes the edge weights.
def test_the_first_axis_of_a_c_ordered_volume_is_z():
    profile = np.random.default_rng(2).random(6, dtype=np.float32) * np.float32(0.05)
    img = np.ascontiguousarray(np.broadcast_to(profile[:, None, None], (6, 5, 4)))
    first = tvreg.edgestep(img, 0.05, 4, 0.01, spacing=(2.0, 1.0, 1.0))
    assert same_bits(tvreg.edgestep(img, 0.05, 4, 0.01, spacing=(2.0, 3.0, 7.0)), first)
    assert not same_bits(tvreg.edgestep(img, 0.05, 4, 0.01, spacing=(1.0, 3.0, 7.0)), first)


def test_a_workspace_takes_the_same_spacing(volume):
    with tvreg.Workspace() as w:
        assert same_bits(w.rofsolve(volume, 60.0, 1e-3, 60, return_info=True, spacing=(2, 1, 0.5)),
                         CALLS["rofsolve"](volume, spacing=(2, 1, 0.5)))


REFUSED = "spacing must be positive and finite, from 1e-18 to 1e18 along each axis, got "


@pytest.mark.parametrize("spacing, message", [
    ((0, 1, 1), REFUSED + "0"),
    ((1, -2, 1), REFUSED + "-2"),
    ((1, 1, float("nan")), REFUSED + "nan"),
    ((float("inf"), 1, 1), REFUSED + "inf"),
    ((1, 1, 1e-20), REFUSED + "1e-20"),
    ((1, 1, 10 ** 400), REFUSED + "inf"),
    ((1, 1), "spacing must hold one number per axis of img (3 for a 3-D array), got (1, 1)"),
    ((1, 1, 1, 1), "spacing must hold one number per axis of img (3 for a 3-D array), got (1, 1, 1, 1)"),
    (2.0, "spacing must hold one number per axis of img (3 for a 3-D array), got 2.0"),
    (("1", 1, 1), "spacing must hold one number per axis of img (3 for a 3-D array), got ('1', 1, 1)"),
    ((1j, 1, 1), "spacing must be a real number, got complex 1j"),
])
def test_refused_spacings_raise_value_error(volume, spacing, message):
    for call in CALLS.values():
        with pytest.raises(ValueError) as e:
            call(volume, spacing=spacing)
        assert str(e.value) == message


# A batch takes the steps of one volume, and gives each volume the call of its own with them;
# with slices each plane is the 2-D call with the steps of its two axes.
@pytest.mark.parametrize("module", CALLS)
def test_batches_and_slices_take_the_steps_of_their_volumes(module, volume):
    call = CALLS[module]
    steps = (2.0, 1.0, 0.5)
    batch = np.stack([volume, volume[::-1].copy()])
    result = call(batch, spacing=steps)
    images = result[0] if isinstance(result, tuple) else result
    for k in range(2):
        alone = call(np.ascontiguousarray(batch[k]), spacing=steps)
        assert same_bits(images[k], alone[0] if isinstance(alone, tuple) else alone)
    sliced = call(volume, spacing=steps, slices=True)
    planes = sliced[0] if isinstance(sliced, tuple) else sliced
    for z in (0, 3):
        plane = call(np.ascontiguousarray(volume[z]), spacing=steps[1:])
        assert same_bits(planes[z], plane[0] if isinstance(plane, tuple) else plane)
