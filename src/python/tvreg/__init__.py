"""Total-variation smoothing of 3-D CT volumes.

Each function takes a 3-D numpy.float32 array (a 2-D one is smoothed as a single plane, a
4-D one as a batch of independent volumes along its slowest axis) and returns a new
smoothed array of the same shape, dtype and memory order; the input is not changed. The
axis that varies fastest in memory is x: the last axis of a C-ordered array, the first of
a Fortran-ordered one (a volume saved by MATLAB and read with h5py gives MATLAB's result).
A contiguous array is read in place; any other is copied first. A float64 array is
smoothed in single precision, with the bits of img.astype(numpy.float32), and the result
returned as float64; other dtypes raise TypeError: convert with img.astype(numpy.float32).
Each volume of a batch, and each plane with slices=True, is smoothed as if it were alone
(its own descent norm; rofsolve's own stop, and a RofInfo each), with the bits of a call
of its own; small ones run side by side over the cores (or the GPUs). A volume holding
NaN or infinite voxels raises ValueError with their count and the index of the first,
before any work: one of them would spread to the whole result. The computation runs on
the NVIDIA GPUs present (a volume split over them, see backend()), otherwise on the CPU
cores this process may use, with the GIL released; all give the same bits.

Every function takes these keyword arguments for long calls (and more, in its help:
sigma and return_info, devices and out for GPUs):
  callback  callback(done, total) is called between iterations, at most about ten
            times a second and after the last one; an exception it raises stops the
            call and is raised to the caller.
  progress  True draws a progress bar on stderr (tqdm when it is installed, a plain
            line otherwise).
  threads   the CPU threads of the call (the result is the same for any count); by
            default OMP_NUM_THREADS when it is set, otherwise the cores this process may
            run on (its affinity mask, cut to its cgroup's CPU quota): cpu_threads().
Ctrl-C stops a call within about one iteration (rofsolve: ten) with KeyboardInterrupt; everything the
call held is released and no result is returned.

An img in GPU memory (any object with __cuda_array_interface__: a CuPy array, a PyTorch
tensor on the GPU, a Numba device array) stays there: the call computes on it and returns
its result on the GPU, in an out= array or a new one made with img's library, with the bits
of a numpy call and no copy through the host. A build or machine without a GPU refuses it.
"""

import contextlib as _contextlib
import math as _math
import numbers as _numbers
import sys as _sys
import threading as _threading
from collections import namedtuple as _namedtuple

import numpy as _np

from . import _tvreg
from ._progress import reporter as _reporter

__version__ = _tvreg.__version__  # the project's version, from its CMake file
__all__ = ["gradstep", "edgestep", "pdsmooth", "rofsolve", "estimate_sigma", "RofInfo", "Workspace", "backend", "Backend", "Device",
           "cpu_threads", "show_config", "__version__"]

class RofInfo(_namedtuple("RofInfo", ["iterations", "gap"])):
    """How a rofsolve call ended: the iterations it ran and the relative duality gap (the
    gap over the primal energy) of its result; with return_info its `parameters` are the
    values the call used (a dict, with the sigma they came from when one was given or
    estimated), and, from tvreg.rofsolve on one volume in host memory, its `dual` the dual
    field of the result (float32, one component per axis of img: shape (img.ndim,) +
    img.shape), to start the next call from (dual=), from tvreg.mpi.rofsolve this process's
    planes of it; None otherwise."""


def _array(img, name="img"):
    """img for the compiled module: a short TypeError for what is not a numpy array, and for
    a masked array, whose mask the modules cannot honour (every voxel enters the TV and the
    data term alike)."""
    if not isinstance(img, _np.ndarray):
        raise TypeError(f"{name} must be a numpy.ndarray of float32, got {type(img).__name__}; "
                        "convert it with numpy.asarray(img, dtype=numpy.float32)")
    if isinstance(img, _np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, but every voxel is smoothed as data: fill the masked voxels "
                        f"with values of your choice ({name}.filled(value)) and pass that")
    return img


def _real(name, value):
    """value as the float the compiled module takes: complex values of any kind, text, None
    and sequences are refused, and integers beyond the float range become infinite, which
    the module then refuses in its own words where an infinite value is not allowed."""
    if _np.iscomplexobj(value):
        raise ValueError(f"{name} must be a real number, got {type(value).__name__} {value}")
    if not isinstance(value, (str, bytes)) and hasattr(value, "__float__"):
        try:
            return float(value)
        except OverflowError:
            return _math.inf if value > 0 else -_math.inf
        except (TypeError, ValueError):
            pass
    raise ValueError(f"{name} must be a real number, got {type(value).__name__} {value!r}")


# The largest value of the compiled module's C int, which thread counts and GPU numbers are.
_INT_MAX = 2**31 - 1


def _whole(value):
    """Whether value is a whole number (a Python or numpy integer, not a bool)."""
    return not isinstance(value, (bool, _np.bool_)) and isinstance(value, (int, _np.integer))


def _not_3d(dimensions):
    """The refusal of an img that is not 2-D, 3-D or 4-D, as the compiled module words it."""
    return f"Image is not 3D: img has {dimensions} dimensions (a 2-D array is smoothed as one plane)"


# A device address of the CUDA array interface: an unsigned 64-bit integer.
_ADDRESS_END = 2**64

_DeviceArray = _namedtuple("_DeviceArray", ["shape", "address", "readonly", "fortran", "dtype"])


def _device_array(array, name):
    """What the CUDA array interface of `array` (CuPy, PyTorch, Numba) says of it: its shape,
    data address, whether it is read-only, whether it is in Fortran order and its dtype;
    None for an object without one. A malformed interface, a dtype other than native
    float32 or float64 (smoothed as float32), a mask, a negative extent or an array that is
    not contiguous is refused before the memory is touched."""
    interface = getattr(array, "__cuda_array_interface__", None)
    if interface is None:
        return None
    malformed = f"{name}'s __cuda_array_interface__ is malformed: "
    if not isinstance(interface, dict):
        raise TypeError(malformed + f"a dict is needed, got {type(interface).__name__}")
    for key in ("shape", "typestr", "data"):
        if key not in interface:
            raise TypeError(malformed + f"it has no {key!r}")
    shape, data, strides = interface["shape"], interface["data"], interface.get("strides")
    if not isinstance(shape, tuple) or not all(_whole(n) for n in shape):
        raise TypeError(malformed + f"its shape must be a tuple of whole numbers, got {shape!r}")
    if not isinstance(data, tuple) or len(data) != 2 or not _whole(data[0]) or not isinstance(data[1], bool):
        raise TypeError(malformed + f"its data must be a tuple (address, read-only flag), got {data!r}")
    if strides is not None and (not isinstance(strides, tuple) or len(strides) != len(shape)
                                or not all(_whole(n) for n in strides)):
        raise TypeError(malformed + f"its strides must be None or a tuple of {len(shape)} whole numbers, got "
                        f"{strides!r}")
    if interface.get("mask") is not None:
        raise ValueError(f"{name} has a mask, but every voxel is smoothed as data: fill the masked voxels and pass "
                         "an array without one")
    try:
        dtype = _np.dtype(interface["typestr"])
    except TypeError:
        dtype = None
    if dtype not in (_np.float32, _np.float64) or not dtype.isnative:
        raise TypeError(f"{name} must hold float32 values, got {interface['typestr']}; convert it with its library, "
                        f"for example {name}.astype('float32')")
    if any(n < 0 for n in shape):
        raise ValueError(f"{name}'s shape {shape} has a negative extent")
    if not 0 <= data[0] < _ADDRESS_END:
        raise ValueError(f"{name}'s device address must be from 0 to 2^64 - 1, got {data[0]}")
    c_strides = tuple(dtype.itemsize * _math.prod(shape[k + 1:]) for k in range(len(shape)))
    f_strides = tuple(dtype.itemsize * _math.prod(shape[:k]) for k in range(len(shape)))
    # An axis of length 1 or less may have any stride.
    same = lambda a, b: all(x == y or n <= 1 for x, y, n in zip(a, b, shape))  # noqa: E731
    if strides is None or same(strides, c_strides):
        fortran = False
    elif same(strides, f_strides):
        fortran = True
    else:
        raise ValueError(f"{name} must be contiguous in GPU memory, in C or Fortran order; make a contiguous copy "
                         "with its library")
    return _DeviceArray(tuple(int(n) for n in shape), int(data[0]), data[1], fortran, dtype)


def _device_volume(img):
    """For an array in GPU memory, its data address, shape, whether it is in Fortran order
    and its dtype; None for other objects."""
    device = _device_array(img, "img")
    if device is None:
        return None
    if len(device.shape) not in (2, 3, 4):
        raise ValueError(_not_3d(len(device.shape)))
    if _tvreg.backend() != "gpu":
        raise ValueError(f"img is a GPU array ({type(img).__name__}), but tvreg computes on the CPU here: pass a "
                         "numpy array (for CuPy: img.get(); for PyTorch: img.cpu().numpy())")
    return device.address, device.shape, device.fortran, device.dtype


def _device_result(img, shape, fortran, dtype, out):
    """The array in GPU memory the result goes to, and its address: out, or a new array
    made with img's own library."""
    if out is None:
        library = type(img).__module__.split(".")[0]
        order = "F" if fortran else "C"
        if library == "cupy":
            import cupy
            out = cupy.empty(shape, dtype=dtype, order=order)
        elif library == "torch" and not fortran:
            out = img.new_empty(shape)
        elif library == "numba":
            from numba import cuda
            out = cuda.device_array(shape, dtype=dtype, order=order)
        else:
            raise TypeError(f"pass out=, a {dtype} GPU array of img's shape and order, for an img of type "
                            f"{type(img).__name__}")
    if getattr(out, "__cuda_array_interface__", None) is None:
        raise TypeError(f"out must be a {dtype} GPU array of img's shape")
    device = _device_array(out, "out")
    if device.shape != shape or device.dtype != dtype:
        raise TypeError(f"out must be a {dtype} GPU array of img's shape")
    if device.fortran != fortran:
        raise TypeError("out must be in img's memory order")
    if device.readonly:
        raise ValueError("out is read-only (its __cuda_array_interface__ marks its data so): pass a writable array")
    return out, device.address


def _grid_steps(spacing, shape, fortran, slices):
    """spacing, one step per axis of a volume of img (of shape `shape`; of a batch's volume
    for a 4-D img) in the order of those axes (None: 1 each), as the steps along x, y and z
    of the volumes the compiled module smooths: x is the last axis of a C-ordered array, the
    first of a Fortran-ordered one; the z step of a plane, and of the planes of `slices`, is
    1."""
    if spacing is None or len(shape) not in (2, 3, 4):
        return (1.0, 1.0, 1.0)
    axes = min(len(shape), 3)
    try:
        steps = list(spacing)
    except TypeError:
        steps = None
    if steps is None or len(steps) != axes or not all(isinstance(s, _numbers.Number) for s in steps):
        kind = "a batch's volume" if len(shape) == 4 else f"a {axes}-D array"
        raise ValueError(f"spacing must hold one number per axis of img ({axes} for {kind}), got {spacing!r}")
    steps = [float(_real("spacing", s)) for s in steps]
    xyz = (steps if fortran else steps[::-1]) + [1.0] * (3 - axes)
    if slices:
        xyz[2] = 1.0
    return tuple(xyz)


def _fortran_order(img):
    """Whether the compiled module reads the numpy array img in Fortran order; for an empty
    one (both orders at once: a process's slab without planes), the order of its strides,
    so that its steps are those of the other processes'."""
    if img.size == 0:
        return img.ndim > 1 and img.strides[0] < img.strides[-1]
    return not img.flags.c_contiguous and img.flags.f_contiguous


def _on_device(name, img, slices, spacing, out, values, report, threads, workspace, rof=None):
    """The compiled module `name` on a GPU array, or None when img is not one."""
    device = _device_volume(img)
    if device is None:
        if out is not None:
            raise TypeError("out is for GPU arrays; a numpy img gets a new numpy result")
        return None
    if rof is not None and rof[1] is not None:
        raise ValueError("dual= is for an img in host memory (a numpy array); for an img in GPU memory use a "
                         "Workspace's rofsolve with warm_start=True")
    data, shape, fortran, dtype = device
    steps = _grid_steps(spacing, shape, fortran, slices)
    result, address = _device_result(img, shape, fortran, dtype, out)
    volume = _tvreg._DeviceVolume(data, list(shape), fortran, slices, dtype == _np.float64)
    weights = _device_weights(rof[3], shape, fortran) if rof is not None else None
    extra = {"pdsmooth": (weights,), "rofsolve": (rof[0], weights) if rof is not None else ()}.get(name, ())
    info = getattr(_tvreg, name + "_on_device")(volume, address, *values, *steps, report, _threads(threads),
                                                workspace, *extra)
    return result, info, len(shape)


def _core_axes(img):
    """For each axis of the numpy volume img (2-D or 3-D), the core's axis (0 x, 1 y, 2 z)
    it is, and the order its values are read in."""
    fortran = _fortran_order(img)
    return (list(range(img.ndim)) if fortran else list(range(img.ndim))[::-1]), ("F" if fortran else "C")


def _dual_to_core(dual, img, slices):
    """dual (None, or one component per axis of img) as the core takes it: float32, the x,
    y and z components one after another, each in img's memory order; refused for a batch,
    for a shape other than (img.ndim,) + img.shape and for what is not a real array."""
    if dual is None:
        return None
    if img.ndim == 4 or slices:
        raise ValueError("dual= takes the dual field of one volume (a 2-D or 3-D img without slices), not of a "
                         "batch; a Workspace's rofsolve with warm_start=True keeps a batch's")
    if not isinstance(dual, _np.ndarray) or not _np.issubdtype(dual.dtype, _np.floating):
        raise TypeError(f"dual must be a numpy.ndarray of floats (the RofInfo.dual of an earlier call), got "
                        f"{type(dual).__name__}" + (f" of {dual.dtype}" if isinstance(dual, _np.ndarray) else ""))
    wanted = (img.ndim,) + img.shape
    if dual.shape != wanted:
        raise ValueError(f"dual must have the shape {wanted} (one component per axis of img), got {dual.shape}")
    axes, order = _core_axes(img)
    core = _np.zeros((3, img.size), _np.float32)
    for k, axis in enumerate(axes):
        core[axis] = _np.ravel(dual[k], order=order)
    return core.reshape(-1)


def _weights_to_core(weights, shape, fortran):
    """lam as a numpy array (None: a scalar lam) for an img of `shape` (in Fortran order or
    not) as the core takes it: float32 in img's memory order; refused when it is not an
    array of real numbers of img's shape."""
    if weights is None:
        return None
    if not isinstance(weights, _np.ndarray):
        raise ValueError("lam as a GPU array is for an img in GPU memory (on its device); for a numpy img give lam "
                         "as a numpy array")
    if not _np.issubdtype(weights.dtype, _np.floating) and not _np.issubdtype(weights.dtype, _np.integer):
        raise TypeError(f"lam as an array must hold real numbers, got {weights.dtype}")
    if weights.shape != shape:
        raise ValueError(f"lam as an array must have img's shape {shape} (a weight per voxel), got {weights.shape}")
    return _np.ravel(weights.astype(_np.float32, copy=False), order="F" if fortran else "C")


def _device_weights(weights, shape, fortran):
    """lam as an array (None: a scalar lam) for an img in GPU memory of `shape` (in Fortran
    order or not), as the compiled module takes it: a GPU array's address (float32 of img's
    shape and memory order, refused otherwise; on img's device, which the core checks), or
    a numpy array as _weights_to_core makes it."""
    device = _device_array(weights, "lam") if weights is not None else None
    if device is None:
        return _weights_to_core(weights, shape, fortran)
    if device.dtype != _np.float32:
        raise TypeError(f"lam as a GPU array must hold float32 values, got {device.dtype}; convert it with its "
                        "library, for example lam.astype('float32')")
    if device.shape != shape:
        raise ValueError(f"lam as an array must have img's shape {shape} (a weight per voxel), got {device.shape}")
    if device.fortran != fortran:
        raise ValueError("lam as a GPU array must be in img's memory order (both C or both Fortran)")
    return device.address


def _dual_of_core(core, img):
    """The core's dual field of img's volume as the dual= of a later call takes it."""
    axes, order = _core_axes(img)
    parts = core.reshape(3, -1)
    return _np.stack([_np.reshape(parts[axis], img.shape, order=order) for axis in axes])


def _smooth(name, workspace, img, named_values, callback, progress, threads, devices, out, slices, spacing,
            rof=None):
    """The compiled module `name` on img with the values as given (pairs of name and value)
    on the grid `spacing` (one step per axis of img's volumes; None: 1 each): on a GPU array
    there, on a numpy array into a new one; with workspace's buffers (None: the call's own),
    on the GPUs `devices` (None: the default), each plane on its own with `slices`. Returns
    the result and what the module reports beside it (rofsolve: a RofInfo, or a list of one
    per volume of a batch; None otherwise). rofsolve's `rof` is (warm_start, dual,
    return_dual): a start from the workspace's kept dual field, a dual field to start from
    (None: zero) and whether to return the result's (as the info's `dual`)."""
    if not isinstance(slices, (bool, _np.bool_)):
        raise TypeError(f"slices must be True or False, got {slices!r}")
    warm_start, dual, return_dual, weights = rof if rof is not None else (False, None, False, None)
    returned_dual = None
    with _reporter(name, callback, progress) as report, _devices_of_call(devices):
        values = tuple(_value(value_name, value) for value_name, value in named_values)
        device = _on_device(name, img, bool(slices), spacing, out, values, report, threads, workspace, rof)
        if device is not None:
            result, infos, dims = device
        else:
            img = _array(img)
            steps = _grid_steps(spacing, img.shape, _fortran_order(img), slices)
            extra = ()
            host_weights = _weights_to_core(weights, img.shape, _fortran_order(img))
            if name == "pdsmooth":
                extra = (host_weights,)
            elif rof is not None:
                one_volume = img.ndim != 4 and not slices and workspace is None
                extra = (warm_start, _dual_to_core(dual, img, slices), return_dual and one_volume, host_weights)
            returned = getattr(_tvreg, name)(img, bool(slices), *values, *steps, report, _threads(threads),
                                             workspace, *extra)
            result, infos = returned[:2] if isinstance(returned, tuple) else (returned, None)
            if name == "rofsolve" and returned[2] is not None:
                returned_dual = _dual_of_core(returned[2], img)
            dims = img.ndim
    if infos is None:
        return result, None
    infos = [RofInfo(*info) for info in infos]
    for info in infos:
        info.dual = returned_dual
    return result, (infos if slices or dims == 4 else infos[0])


def _value(name, value):
    """A module's value as the compiled module takes it: the name of a norm checked, every
    other value a real number."""
    if name != "norm":
        return _real(name, value)
    if not isinstance(value, str):
        raise TypeError(f"norm must be a str, 'isotropic' or 'anisotropic', got {type(value).__name__}")
    return _tvreg._checked_norm(value)


# The values a module takes when neither they nor sigma are given, in the package's names.
_DEFAULTS = {"alpha": _tvreg.DEFAULT_ALPHA, "ng": _tvreg.DEFAULT_NG, "delta": _tvreg.DEFAULT_DELTA,
             "lam": _tvreg.DEFAULT_LAMBDA, "tol": _tvreg.DEFAULT_TOL, "max_iter": _tvreg.DEFAULT_MAX_ITER,
             "lower": -_math.inf, "upper": _math.inf, "norm": "isotropic"}
# The values sigma sets, per module, in the order the core's rules take them.
_FROM_NOISE = {"gradstep": ("alpha", "ng"), "edgestep": ("alpha", "ng", "delta"), "pdsmooth": ("lam", "ng"),
               "rofsolve": ("lam",)}


def _slowest_first(img, shape):
    """shape with its slowest axis in memory first: a Fortran-ordered array's last."""
    flags = getattr(img, "flags", None)
    fortran = flags is not None and flags.f_contiguous and not flags.c_contiguous
    return shape[::-1] if fortran else shape


def _sigma_argument(sigma):
    """sigma as given: 'auto', or a number as a float; other text is refused."""
    if isinstance(sigma, str):
        if sigma != "auto":
            raise ValueError(f"sigma must be a number or 'auto', got {sigma!r}")
        return sigma
    return _real("sigma", sigma)


def _noise_of(img, sigma, threads):
    """sigma as a number: as given, or estimate_sigma's for 'auto'."""
    sigma = _sigma_argument(sigma)
    if sigma != "auto":
        return sigma
    if hasattr(img, "__cuda_array_interface__"):
        raise ValueError("sigma='auto' estimates the noise of a numpy array; for an img in GPU memory give "
                         "sigma as a number (for example tvreg.estimate_sigma of a copy on the host)")
    return estimate_sigma(img, threads=threads)


def _smoothed_shape(img, slices):
    """The shape of what the module smooths as one: img's, a batch's volume, or a plane."""
    shape = tuple(getattr(img, "shape", None) or _np.shape(_array(img)))
    if len(shape) not in (2, 3, 4):
        raise ValueError(_not_3d(len(shape)))
    alone = _slowest_first(img, shape)[1:] if len(shape) == 4 else _slowest_first(img, shape)
    return alone[1:] if slices and len(alone) == 3 else alone


def _values_from(name, named_values, sigma, shape):
    """The module's values as (name, value) pairs: those given; the ones not given (None)
    from sigma (a number; None: not given) by the core's rules on a volume of `shape`,
    else the defaults."""
    given = dict(named_values)
    if sigma is not None:
        ruled = _FROM_NOISE[name]
        chosen = _tvreg._values_from_noise(name, sigma, list(shape),
                                           *[None if given[n] is None else _real(n, given[n]) for n in ruled],
                                           *[None] * (3 - len(ruled)))
        given.update((n, v) for n, v in zip(ruled, chosen) if given[n] is None)
    if name == "rofsolve" and given["lam"] is None:
        raise TypeError("rofsolve() needs lam, or sigma to set it from (a number, or 'auto' to estimate it)")
    return [(n, _DEFAULTS[n] if v is None else v) for n, v in given.items()]


def _values(name, img, named_values, sigma, threads, slices):
    """The module's values as (name, value) pairs (_values_from) on img, and the sigma they
    came from (None without)."""
    if sigma is None:
        return _values_from(name, named_values, None, None), None
    sigma = _noise_of(img, sigma, threads)
    return _values_from(name, named_values, sigma, _smoothed_shape(img, slices)), sigma


def _reported(named_values, sigma):
    """The values of a call as return_info reports them: a dict of name and value, whole
    numbers of iterations as int, the bounds and the norm where they are not the defaults,
    with the sigma they came from."""
    reported = {n: int(v) if n in ("ng", "max_iter") and float(v).is_integer() else v for n, v in named_values
                if n not in ("lower", "upper", "norm") or v != _DEFAULTS[n]}
    if sigma is not None:
        reported["sigma"] = sigma
    return reported


def _module(name, workspace, img, named_values, sigma, return_info, callback, progress, threads, devices, out,
            slices, spacing, warm_start=False, dual=None):
    """The module `name` on img with its values as given (None: not given) and sigma: the
    result, and with return_info what the call used (rofsolve: its RofInfo, or one per
    volume or plane, with it as their parameters, and its dual field); rofsolve starts from
    the workspace's kept dual field with warm_start, from `dual` when it is given."""
    if not isinstance(warm_start, (bool, _np.bool_)):
        raise TypeError(f"warm_start must be True or False, got {warm_start!r}")
    weights = None
    lam = dict(named_values).get("lam")
    if name in ("pdsmooth", "rofsolve") and (isinstance(lam, _np.ndarray) or hasattr(lam, "__cuda_array_interface__")):
        # The weights per voxel are checked by the core; the scalar's place holds 1.
        weights = dict(named_values)["lam"]
        named_values = [(n, 1.0 if n == "lam" else v) for n, v in named_values]
    values, used_sigma = _values(name, img, named_values, sigma, threads, slices)
    rof = (bool(warm_start), dual, bool(return_info), weights) if name in ("pdsmooth", "rofsolve") else None
    result, infos = _smooth(name, workspace, img, values, callback, progress, threads, devices, out, slices,
                            spacing, rof)
    if not return_info:
        return result
    parameters = _reported(values, used_sigma)
    if weights is not None:
        parameters["lam"] = weights
    if name != "rofsolve":
        return result, parameters
    for info in infos if isinstance(infos, list) else [infos]:
        info.parameters = parameters
    return result, infos


class _devices_of_call:
    """The GPUs of one call (None: the default), for the thread that makes it."""

    def __init__(self, devices):
        if devices is None:
            self._devices = []
            return
        try:
            listed = list(devices)
        except TypeError:
            listed = None
        if not listed or any(not _whole(d) or not 0 <= d <= _INT_MAX for d in listed):
            raise ValueError(f"devices must be a non-empty list of GPU numbers (0, 1, ...), got {devices!r}")
        self._devices = [int(d) for d in listed]

    def __enter__(self):
        _tvreg._set_gpu_devices(self._devices)

    def __exit__(self, *exc):
        _tvreg._set_gpu_devices([])
        return False


def _threads(threads):
    """The CPU threads of a call for the compiled module: 0 for the default."""
    if threads is None:
        return 0
    if not _whole(threads) or not 1 <= threads <= _INT_MAX:
        raise ValueError(f"threads must be a whole number of 1 or more (at most {_INT_MAX}), got {threads!r}")
    return int(threads)


# The keyword parameters every module function takes, in each one's help at
# "{call parameters}".
_CALL_PARAMETERS = """\
    slices : bool, default False
        Smooths each plane of img (along its slowest axis, of each volume of a batch) as a
        2-D image of its own, with the bits of a call on that plane alone.
    spacing : sequence of float, optional
        The grid steps along the axes of img's volumes, one per axis in their order:
        (dz, dy, dx) for a C-ordered volume, (dx, dy, dz) for a Fortran-ordered one (a
        batch's volumes likewise, a plane's two); the default is 1 per axis, the voxel
        grid (the docs' parameter page says how the parameters scale with it). With
        slices the step between the planes is not used. One step per axis, used in
        single precision: each must be positive and finite, from 1e-18 to 1e18 (beyond
        them rofsolve's step bound leaves single precision); every difference along an
        axis is divided by its step.
    callback : callable, optional
        callback(done, total), called with the iterations done and their total between
        iterations, at most about ten times a second, and after the last one; an
        exception it raises stops the call within about an iteration and reaches the
        caller, and no result is returned.
    progress : bool, default False
        Draws a progress bar on stderr.
    threads : int, optional
        The call's CPU threads (the default: cpu_threads()); the result is the same.
    devices : list of int, optional
        The GPUs of the call (CUDA device numbers; the default: TVREG_DEVICES, else every
        GPU, as backend().devices lists them); the volume is split over them with the
        same result. Ignored where calls run on the CPU.
    out : GPU array, optional
        For an img in GPU memory: the array of img's shape, dtype and order the result
        goes to (the default: a new one made with img's library, CuPy, PyTorch or Numba).
"""


# The exceptions every module function raises beside its own, in each one's help at
# "{call raises}".
_CALL_RAISES = """\
    MemoryError
        Not enough memory for the call ("Out of memory"), or not enough device memory
        ("Memory Malloc and Memset: PZ: out of memory", with the stage's label); a volume
        that several GPUs cannot hold together, with what it needs and what they have,
        before anything is allocated.
    OverflowError
        A result or a rofsolve duality gap that is not finite all the same: the module's
        single-precision arithmetic overflowed (the checks of the values and the volume
        before any work keep that from happening, with a ValueError).
    KeyboardInterrupt
        Ctrl-C during the call, within about one iteration (pdsmooth on the CPU: two,
        rofsolve: ten); everything the call held is released.
    RuntimeError
        A GPU failure, with its label; a call on a Workspace while another call uses it.
"""


# The keyword parameters of pdsmooth and rofsolve beside those, at "{bounds and norm}".
_BOUNDS_AND_NORM = """\
    lower : float, default -inf
        The least value of the result, used in single precision: every primal update is
        projected onto [lower, upper], and rofsolve then gives the minimiser over that box.
        NaN, +Inf and values above upper are refused. lower=0 keeps attenuation
        non-negative.
    upper : float, default inf
        The greatest value of the result, used in single precision: every primal update
        is projected onto [lower, upper], and rofsolve then gives the minimiser over that
        box. NaN, -Inf and values below lower are refused.
    norm : str, default 'isotropic'
        isotropic (the Euclidean length of the gradient at each voxel) or anisotropic
        (the sum of its components' magnitudes, which favours edges along the axes); any
        other name is refused.
"""


def _documented(function):
    """function with the keyword parameters and the exceptions every module has in its
    help (none under python -OO, which drops the help)."""
    if function.__doc__ is not None:
        function.__doc__ = (function.__doc__.replace("    {call parameters}\n", _CALL_PARAMETERS)
                            .replace("    {call raises}\n", _CALL_RAISES)
                            .replace("    {bounds and norm}\n", _BOUNDS_AND_NORM))
    return function


@_documented
def gradstep(img, alpha=None, ng=None, *, sigma=None, return_info=False, callback=None, progress=False, threads=None,
             devices=None, out=None, slices=False, spacing=None):
    """Normalised steepest-descent steps on the isotropic TV of a volume.

    Each step moves the volume by a Euclidean distance of alpha along the steepest
    descent direction of its total variation: out = img - alpha * g / norm(g).

    Parameters
    ----------
    img : numpy.ndarray of float32 or float64, 3-D (2-D: one plane; 4-D: a batch)
        The volume; the axis that varies fastest in memory is x. It is not changed.
    alpha : float, default 15
        The step length, in the volume's units (Euclidean norm over all voxels). The steps
        move the volume by up to ng * alpha in all: for noise of standard deviation s, a
        fraction of its norm s * sqrt(img.size) smooths it (the example: 20 steps of 0.002
        against 0.002 * sqrt(4096) = 0.128). Used in single precision: NaN and Inf are
        refused, and so is a magnitude whose product with the step count, plus the volume's
        largest magnitude, exceeds 3e37 (times the square of the smallest step, when it is
        below 1), since the TV gradient would overflow. The default is a grid-scale one
        (values of order 1 on the voxel grid): a CT volume in mm^-1 needs far less, which
        sigma sets.
    ng : int, default 100
        The number of steps. Rounded to the nearest integer with halves going up; 0 or
        less (-Inf included) returns the input unchanged; NaN, +Inf and 2^31 or more are
        refused.
    sigma : float or 'auto', optional
        The standard deviation of the volume's noise, or auto to estimate it; a step
        length and number of steps not given are set from it: 50 steps that move the
        volume by 1.25 sigma sqrt(N) in all (N voxels; 1.5 sigma sqrt(N) in a
        plane). It must be positive and finite.
    return_info : bool, default False
        Also return the values the call used: a dict of them by name, with the sigma they
        came from (given or estimated) when there was one.
    {call parameters}

    Returns
    -------
    numpy.ndarray, or an array of img's kind for an img in GPU memory
        The result, of img's shape, dtype and memory order; with return_info, also
        the dict of the values used.

    Raises
    ------
    TypeError
        img is not a numpy array of float32 or float64.
    ValueError
        alpha or ng refused (see above); img with NaN or infinite voxels, or not 2-D to
        4-D.
    {call raises}

    Notes
    -----
    A volume whose TV gradient is zero is returned unchanged. The ASD-POCS scheme of
    few-view reconstruction takes ng steps of a fraction of the distance its data step
    moved the volume (examples/fewview_recon.py).

    Examples
    --------
    >>> import numpy as np, tvreg
    >>> truth = np.zeros((16, 16, 16), np.float32)
    >>> truth[4:12, 4:12, 4:12] = 0.02
    >>> noisy = truth + np.random.default_rng(0).normal(0, 0.002, truth.shape).astype(np.float32)
    >>> def rmse(u):
    ...     return round(float(np.sqrt(np.mean((u - truth) ** 2))), 5)
    >>> rmse(noisy)
    0.002
    >>> out = tvreg.gradstep(noisy, alpha=0.002, ng=20)
    >>> out.shape, out.dtype, rmse(out)
    ((16, 16, 16), dtype('float32'), 0.00149)
    >>> tvreg.gradstep(noisy[8], 0.002, 20).shape  # a single plane
    (16, 16)
    """
    return _module("gradstep", None, img, [("alpha", alpha), ("ng", ng)], sigma, return_info, callback, progress,
                   threads, devices, out, slices, spacing)


@_documented
def edgestep(img, alpha=None, ng=None, delta=None, *, sigma=None, return_info=False, callback=None, progress=False,
             threads=None, devices=None, out=None, slices=False, spacing=None):
    """Normalised descent steps on an edge-weighted TV of a volume.

    Each difference t between neighbouring voxels is weighted by exp(-(t/delta)**2), so
    differences well below delta are smoothed like plain TV and those well above it are
    kept.

    Parameters
    ----------
    img : numpy.ndarray of float32 or float64, 3-D (2-D: one plane; 4-D: a batch)
        The volume; the axis that varies fastest in memory is x. It is not changed.
    alpha : float, default 15
        The step length, as in gradstep. Used in single precision: NaN and Inf are refused,
        and so is a magnitude whose product with the step count, plus the volume's largest
        magnitude, exceeds 3e37 (times the square of the smallest step, when it is below 1),
        since the TV gradient would overflow.
    ng : int, default 100
        The number of steps. Rounded to the nearest integer with halves away from zero; 0
        or less (-Inf included) returns the input unchanged; NaN, +Inf and 2^31 or more
        are refused.
    delta : float, default 0.005
        The edge scale, in the volume's units: the default suits CT attenuation images in
        mm^-1 (noise of a few 1e-3, tissue edges of 1e-2 and more). Used in single
        precision: 0 and NaN are refused; Inf gives every difference the weight 1 (the
        result of gradstep).
    sigma : float or 'auto', optional
        The standard deviation of the volume's noise, or auto to estimate it; a step
        length, number of steps and edge scale not given are set from it: 50 steps
        that move the volume by 3 sigma sqrt(N) in all (N voxels), and an edge scale
        of 2 sigma. It must be positive and finite.
    return_info : bool, default False
        Also return the values the call used: a dict of them by name, with the sigma they
        came from (given or estimated) when there was one.
    {call parameters}

    Returns
    -------
    numpy.ndarray, or an array of img's kind for an img in GPU memory
        The result, of img's shape, dtype and memory order; with return_info, also
        the dict of the values used.

    Raises
    ------
    TypeError
        img is not a numpy array of float32 or float64.
    ValueError
        alpha, ng or delta refused (see above); img with NaN or infinite voxels, or not
        2-D to 4-D.
    {call raises}

    Notes
    -----
    The results agree between GPU and CPU except for the last bits of the exponential in
    the weights.

    Examples
    --------
    >>> import numpy as np, tvreg
    >>> truth = np.zeros((16, 16, 16), np.float32)
    >>> truth[4:12, 4:12, 4:12] = 0.02
    >>> noisy = truth + np.random.default_rng(0).normal(0, 0.002, truth.shape).astype(np.float32)
    >>> def rmse(u):
    ...     return round(float(np.sqrt(np.mean((u - truth) ** 2))), 5)
    >>> rmse(noisy)
    0.002
    >>> rmse(tvreg.edgestep(noisy, alpha=0.002, ng=20, delta=0.005))
    0.00149
    """
    return _module("edgestep", None, img, [("alpha", alpha), ("ng", ng), ("delta", delta)], sigma, return_info,
                   callback, progress, threads, devices, out, slices, spacing)


@_documented
def pdsmooth(img, lam=None, ng=None, *, sigma=None, return_info=False, callback=None, progress=False, threads=None,
             devices=None, out=None, slices=False, spacing=None, lower=None, upper=None, norm=None):
    """Primal-dual iterations on TV(u) + lam/2 * ||u - img||^2 (over lower <= u <= upper).

    Parameters
    ----------
    img : numpy.ndarray of float32 or float64, 3-D (2-D: one plane; 4-D: a batch)
        The volume; the axis that varies fastest in memory is x. It is not changed.
    lam : float or numpy.ndarray, default 15
        The data weight, used in single precision: a larger lam keeps the result closer to
        img, a smaller one smooths more. An array of the volume's shape in place of the
        number gives each voxel its own weight: each entry is checked as the number is (NaN
        and infinite entries are refused), an array of another shape is refused,
        rofsolve's step sizes are set from the least entry, and a constant array gives the
        number's result bit for bit. The array is a numpy array of img's shape, or for an
        img in GPU memory also a float32 GPU array on its device in img's memory order. It
        scales as 1 / (the volume's values): for values
        around 0.02 with noise of a few 1e-3, try a few hundred. scikit-image's
        denoise_tv_chambolle(img, weight=w) minimises the same energy with lam = 1 / w.
        Used in single precision: NaN and magnitudes below 1e-28 are refused, since every
        iteration divides by it and the result would overflow; so is a volume whose largest
        magnitude, plus twice the sum of the steps' reciprocals (6 on the unit grid) divided
        by this magnitude, times the larger of 1 and 0.3 + 0.02 times the iteration count,
        exceeds 5e36 (times the smallest step, when it is below 1). A negative value is
        kept: the iterations then sharpen the volume instead of smoothing it.
    ng : int, default 100
        The number of iterations. Rounded to the nearest integer with halves away from
        zero; 0 or less (-Inf included) returns the input unchanged; NaN, +Inf and 2^31
        or more are refused.
    sigma : float or 'auto', optional
        The standard deviation of the volume's noise, or auto to estimate it; a data
        weight and number of iterations not given are set from it: a data weight of
        1.6 / sigma (1.2 / sigma in a plane), and 30 times its square root
        iterations, at least 100. It must be positive and finite.
    return_info : bool, default False
        Also return the values the call used: a dict of them by name, with the sigma they
        came from (given or estimated) when there was one.
    {bounds and norm}
    {call parameters}

    Returns
    -------
    numpy.ndarray, or an array of img's kind for an img in GPU memory
        The result, of img's shape, dtype and memory order; with return_info, also
        the dict of the values used.

    Raises
    ------
    TypeError
        img is not a numpy array of float32 or float64.
    ValueError
        lam, ng, lower, upper or norm refused (see above); img with NaN or infinite
        voxels, or not 2-D to 4-D.
    {call raises}

    Notes
    -----
    The step sizes follow a fixed schedule (tau = 0.3 + 0.02 i) that does not depend on
    lam: a few tens of iterations smooth by a predictable amount, but reaching the
    minimiser's RMSE takes about 30 sqrt(lam) iterations (849 at lam = 800), which sigma
    sets; rofsolve reaches the minimiser to a given gap in fewer.

    Examples
    --------
    >>> import numpy as np, tvreg
    >>> truth = np.zeros((16, 16, 16), np.float32)
    >>> truth[4:12, 4:12, 4:12] = 0.02
    >>> noisy = truth + np.random.default_rng(0).normal(0, 0.002, truth.shape).astype(np.float32)
    >>> def rmse(u):
    ...     return round(float(np.sqrt(np.mean((u - truth) ** 2))), 5)
    >>> rmse(noisy)
    0.002
    >>> rmse(tvreg.pdsmooth(noisy, lam=300, ng=50))
    0.00144
    """
    return _module("pdsmooth", None, img, [("lam", lam), ("ng", ng), ("lower", lower), ("upper", upper), ("norm", norm)],
                   sigma, return_info, callback, progress, threads, devices, out, slices, spacing)


@_documented
def rofsolve(img, lam=None, tol=_tvreg.DEFAULT_TOL, max_iter=_tvreg.DEFAULT_MAX_ITER, *, sigma=None,
             return_info=False, dual=None, callback=None, progress=False, threads=None, devices=None, out=None,
             slices=False, spacing=None, lower=None, upper=None, norm=None):
    """The minimiser of TV(u) + lam/2 * ||u - img||^2 (over lower <= u <= upper), to a relative duality gap of tol.

    An accelerated primal-dual method with steps set from lam stops once the duality gap
    (a bound on how far the energy of the result is above the minimum) is at most tol times
    that energy, checked every 10 iterations, or after max_iter iterations.

    Parameters
    ----------
    img : numpy.ndarray of float32 or float64, 3-D (2-D: one plane; 4-D: a batch)
        The volume; the axis that varies fastest in memory is x. It is not changed.
    lam : float or numpy.ndarray
        The data weight, as in pdsmooth, or an array (a field-of-view mask, metal regions,
        adaptive strength). An array of the volume's shape in place of the number gives each
        voxel its own weight: each entry is checked as the number is (NaN and infinite
        entries are refused), an array of another shape is refused, rofsolve's step sizes
        are set from the least entry, and a constant array gives the number's result bit
        for bit. The array is a numpy array of img's shape, or for an img in GPU memory also
        a float32 GPU array on its device in img's memory order. Used in single precision: it must be positive and
        finite, with a finite reciprocal, and when iterations run, on the unit grid from
        2.1e-18 to 1e39 / (1 + the most iterations / 4) (the smallest grows with the steps'
        reciprocals, the largest with their squared reciprocals; the message gives both),
        since the duality gap's squares and the step sizes would overflow; a volume whose
        values would overflow the iterations or the duality gap is refused, with the largest
        magnitude it may hold.
    tol : float, default 1e-4
        The relative gap to stop at: 1e-4 leaves the result well within the noise of the
        minimiser. It must be 0 or more (NaN is refused); 0 runs every iteration up to the
        most allowed.
    max_iter : int, default 1000
        The most iterations. Rounded to the nearest integer with halves away from zero; it
        must be from 0 to 2^31 - 1 (NaN is refused); 0 returns the input unchanged. A gap
        of 1e-4 takes a few hundred at 128^3 and about 900 at 256^3.
    sigma : float or 'auto', optional
        The standard deviation of the volume's noise, or auto to estimate it; a data
        weight not given is set from it: 1.6 / sigma (1.2 / sigma in a plane). It
        must be positive and finite.
    return_info : bool, default False
        Also return RofInfo(iterations, gap), whose gap says whether tol was reached and
        whose parameters are the values used (with sigma when there was one): for a batch
        (a 4-D img, or slices=True) a list of one RofInfo per volume or plane. For one
        volume in host memory its dual is the dual field of the result, for dual= of the
        next call.
    dual : numpy.ndarray, optional
        The RofInfo.dual of an earlier call, of shape (img.ndim,) + img.shape (component k
        along axis k of img). The dual field to start from instead of zero (a warm start),
        that of a call on a volume of the same shape, one component per axis: NaN and
        infinite entries are refused, and the components on the last plane of their axis
        are taken as 0, where the gradient is. Inside a reconstruction loop, whose volume
        changes little from one outer iteration to the next, the iterations to tol drop to
        a few of the cold start's; the result is still the minimiser to tol. For one volume
        in host memory (a Workspace's warm_start=True keeps the field of a batch or of a
        GPU array itself).
    {bounds and norm}
    {call parameters}

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, RofInfo or list of RofInfo) with return_info
        The result, of img's shape, dtype and memory order.

    Raises
    ------
    TypeError
        img is not a numpy array of float32 or float64.
    ValueError
        lam, tol, max_iter, lower, upper or norm refused (see above); img with NaN or
        infinite voxels, or not 2-D to 4-D.
    {call raises}

    Notes
    -----
    Use pdsmooth for a fixed number of smoothing iterations inside a reconstruction loop,
    rofsolve when the denoised volume itself is wanted.

    Examples
    --------
    >>> import numpy as np, tvreg
    >>> truth = np.zeros((16, 16, 16), np.float32)
    >>> truth[4:12, 4:12, 4:12] = 0.02
    >>> noisy = truth + np.random.default_rng(0).normal(0, 0.002, truth.shape).astype(np.float32)
    >>> def rmse(u):
    ...     return round(float(np.sqrt(np.mean((u - truth) ** 2))), 5)
    >>> rmse(noisy)
    0.002
    >>> out, info = tvreg.rofsolve(noisy, 300, return_info=True)
    >>> rmse(out), info.iterations, info.gap <= 1e-4
    (0.00104, 180, True)
    """
    return _module("rofsolve", None, img, [("lam", lam), ("tol", tol), ("max_iter", max_iter), ("lower", lower),
                                           ("upper", upper), ("norm", norm)],
                   sigma, return_info, callback, progress, threads, devices, out, slices, spacing, dual=dual)


def estimate_sigma(img, *, threads=None):
    """The standard deviation of the additive white Gaussian noise in a volume, from the
    volume alone.

    The median absolute value of the volume's finest diagonal Haar wavelet coefficients
    over 0.6745 (the wavelet estimate of Donoho and Johnstone), at every block of
    2 x 2 x 2 neighbouring voxels (2 x 2 in a plane), in one pass on the CPU threads.
    The coefficient is zero on flat regions, linear ramps and edges along an axis, so
    the structure of a piecewise-smooth volume adds little to it: on the demo's phantom
    (128^3, values 0 to 0.03) the estimate is 1 % to 3 % above the true sigma for noise
    of 0.001 to 0.004, and 6 % above at 64^3, where edges are a larger share of the
    blocks. Noise that is not white (a reconstruction's streaks, a volume smoothed
    already) is underestimated.

    Parameters
    ----------
    img : numpy.ndarray of float32 or float64, 3-D (2-D: one plane; 4-D: a batch)
        The volume, in the units of its values (float64 rounded to float32 as the modules
        round it); a batch's volumes are estimated together. It is not changed.
    threads : int, optional
        The CPU threads of the call (the default: cpu_threads()); the result is the same.

    Returns
    -------
    float
        The estimate, in the volume's units.

    Raises
    ------
    TypeError
        img is not a numpy array of float32 or float64.
    ValueError
        img with NaN or infinite voxels, without 2 voxels along any axis, or not 2-D to
        4-D.
    MemoryError
        Not enough memory for the float32 copy of a float64 img.

    Examples
    --------
    >>> import numpy as np, tvreg
    >>> truth = np.zeros((32, 32, 32), np.float32)
    >>> truth[8:24, 8:24, 8:24] = 0.02
    >>> noisy = truth + np.random.default_rng(0).normal(0, 0.002, truth.shape).astype(np.float32)
    >>> round(tvreg.estimate_sigma(noisy), 4)
    0.002
    """
    return _tvreg.estimate_sigma(_array(img), _threads(threads))


def cpu_threads():
    """The CPU threads a call uses when it is not given threads=.

    Returns
    -------
    int
        OMP_NUM_THREADS when it is set, otherwise the cores this process may run on (its
        affinity mask, cut to its cgroup's CPU quota); 1 or more.

    Examples
    --------
    >>> import tvreg
    >>> tvreg.cpu_threads() >= 1
    True
    """
    return _tvreg.cpu_threads()


Device = _namedtuple("Device", ["index", "name", "free_bytes", "total_bytes"])
Device.__doc__ = """A GPU that calls use, as backend().devices lists it.

Parameters
----------
index : int
    Its CUDA device number, as devices= and TVREG_DEVICES name it.
name : str
    Its name, as the driver reports it ('NVIDIA A100-SXM4-80GB').
free_bytes : int
    Its free memory when backend() was called, in bytes.
total_bytes : int
    Its memory, in bytes.
"""


class Backend(str):
    """What calls run on, as backend() returns it: 'gpu' or 'cpu' (it compares equal to
    the string), with the GPUs in use and the reason calls run there.

    Parameters
    ----------
    name : str
        'gpu' or 'cpu'.
    devices : list of Device
        The GPUs calls use; empty on the CPU.
    reason : str
        Why calls run there ("this build has no GPU backend ...", "no CUDA device found
        (the runtime: ...)", "the driver supports CUDA 12.4, older than the runtime's
        13.0 ...").

    Attributes
    ----------
    devices : list of Device
        As given.
    reason : str
        As given.
    """

    def __new__(cls, name, devices, reason):
        backend = super().__new__(cls, name)
        backend.devices = devices
        backend.reason = reason
        return backend

    def __repr__(self):
        if not self.devices:
            return repr(str(self))
        listed = ", ".join(f"{d.index}: {d.name}, {d.free_bytes / 1e9:.1f} of {d.total_bytes / 1e9:.1f} GB free"
                           for d in self.devices)
        return f"{str(self)!r} ({listed})"


def backend(devices=None):
    """Where calls run: 'gpu' when on NVIDIA GPUs, 'cpu' otherwise, with the GPUs in use
    and the reason.

    A call on a numpy volume splits it into z-slabs over these GPUs, as even as possible,
    with the same result, bit for bit, as on one GPU; a volume that does not fit them
    together raises MemoryError with what it needs and what they have, before anything is
    allocated.

    Parameters
    ----------
    devices : list of int, optional
        The GPUs (CUDA device numbers) to report on, as a call's devices= names them; the
        default: those of TVREG_DEVICES when it is set, else every GPU the runtime
        reports.

    Returns
    -------
    Backend
        'gpu' or 'cpu' (it compares equal to the string), with `devices`, the GPUs calls
        use (a list of Device, empty on the CPU), and `reason`, why calls run there (a
        build without CUDA, no device found, a driver older than the runtime).

    Raises
    ------
    ValueError
        devices is not a non-empty list of GPU numbers, names one twice, or names one the
        runtime does not report.

    Examples
    --------
    >>> import tvreg
    >>> tvreg.backend() in ("gpu", "cpu")
    True
    >>> isinstance(tvreg.backend().reason, str)
    True
    """
    with _devices_of_call(devices):
        listed = [Device(*d) for d in _tvreg._gpu_devices()]
        reason = _tvreg._configuration()[1]
    return Backend(_tvreg.backend(), listed, reason)


def show_config(file=None):
    """Prints what tvreg was built with and what it finds here: its version, the backend
    compiled in, the CUDA runtime and the GPU architectures compiled, the NVIDIA driver's
    CUDA version, the GPUs in use with their memory, where calls run and why (no device,
    a driver older than the runtime, a build without CUDA), the CPU threads and OpenMP
    version, and the MPI and HDF5 libraries of tvreg.mpi and the program.

    Parameters
    ----------
    file : file object, optional
        Where to print (the default: sys.stdout).

    Examples
    --------
    >>> import tvreg
    >>> tvreg.show_config()  # doctest: +ELLIPSIS
    tvreg ...
    backend: ...
    """
    print(_tvreg._configuration()[0], end="", file=file if file is not None else _sys.stdout)


class Workspace:
    """Keeps the device buffers of the modules' calls from one call to the next.

    A loop of calls on one volume shape (the TV steps of a reconstruction) then allocates
    them once; a larger volume replaces them. The methods are the module functions, with
    their arguments and results; the calls of every module may share one workspace. Used
    as a context manager, the workspace lets its buffers go at the end of the block. On
    the CPU it keeps each module's scratch fields of the last shape, with the bits of a
    call without a workspace, so that later calls do not map them again. One call
    at a time may use a workspace: a call while another is running on it (from another
    thread, or from the running call's callback) raises RuntimeError, and release() during
    a call lets the buffers go when that call ends.

    Examples
    --------
    >>> import numpy as np, tvreg
    >>> volume = np.random.default_rng(1).random((8, 16, 16), dtype=np.float32)
    >>> with tvreg.Workspace() as ws:
    ...     for _ in range(3):
    ...         volume = ws.gradstep(volume, alpha=0.1, ng=5)
    >>> volume.shape
    (8, 16, 16)
    """

    def __init__(self):
        self._kept = _tvreg._Workspace()
        self._guard = _threading.Lock()  # over _busy and _release_at_end
        self._busy = False
        self._release_at_end = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        return False

    def release(self):
        """Lets the buffers go now (during a call: when it ends); the next call allocates
        again."""
        with self._guard:
            if self._busy:
                self._release_at_end = True
            else:
                self._kept.release()

    @_contextlib.contextmanager
    def _in_use(self):
        """The compiled workspace for one call, refused while another call has it: two
        calls on the same buffers would overwrite each other's fields."""
        with self._guard:
            if self._busy:
                raise RuntimeError("this Workspace is in use by a call that has not returned (on another thread, or "
                                   "the call whose callback this is); one call at a time may use a workspace: give "
                                   "each thread its own (a callback may call tvreg's functions or use another one)")
            self._busy = True
        try:
            yield self._kept
        finally:
            with self._guard:
                self._busy = False
                if self._release_at_end:
                    self._release_at_end = False
                    self._kept.release()

    def _module(self, name, img, named_values, sigma, return_info, callback, progress, threads, devices, out,
                slices, spacing, warm_start=False):
        """_module with this workspace's buffers."""
        with self._in_use() as kept:
            return _module(name, kept, img, named_values, sigma, return_info, callback, progress, threads, devices,
                           out, slices, spacing, warm_start)

    def gradstep(self, img, alpha=None, ng=None, *, sigma=None, return_info=False, callback=None, progress=False,
                 threads=None, devices=None, out=None, slices=False, spacing=None):
        """tvreg.gradstep with this workspace's buffers."""
        return self._module("gradstep", img, [("alpha", alpha), ("ng", ng)], sigma, return_info, callback, progress,
                            threads, devices, out, slices, spacing)

    def edgestep(self, img, alpha=None, ng=None, delta=None, *, sigma=None, return_info=False, callback=None,
                 progress=False, threads=None, devices=None, out=None, slices=False, spacing=None):
        """tvreg.edgestep with this workspace's buffers."""
        return self._module("edgestep", img, [("alpha", alpha), ("ng", ng), ("delta", delta)], sigma, return_info,
                            callback, progress, threads, devices, out, slices, spacing)

    def pdsmooth(self, img, lam=None, ng=None, *, sigma=None, return_info=False, callback=None, progress=False,
                 threads=None, devices=None, out=None, slices=False, spacing=None, lower=None, upper=None, norm=None):
        """tvreg.pdsmooth with this workspace's buffers."""
        return self._module("pdsmooth", img, [("lam", lam), ("ng", ng), ("lower", lower), ("upper", upper),
                                              ("norm", norm)],
                            sigma, return_info, callback, progress, threads, devices, out, slices, spacing)

    def rofsolve(self, img, lam=None, tol=_tvreg.DEFAULT_TOL, max_iter=_tvreg.DEFAULT_MAX_ITER, *, sigma=None,
                 return_info=False, warm_start=False, callback=None, progress=False, threads=None, devices=None,
                 out=None, slices=False, spacing=None, lower=None, upper=None, norm=None):
        """tvreg.rofsolve with this workspace's buffers; with warm_start=True it starts from
        the dual field its last warm_start call on img's shape left (zero for the first) and
        keeps the result's (12 bytes per voxel, one field per shape: in host memory on the
        CPU, in device memory on the GPU) instead of dual= and RofInfo.dual."""
        return self._module("rofsolve", img, [("lam", lam), ("tol", tol), ("max_iter", max_iter), ("lower", lower),
                                              ("upper", upper), ("norm", norm)],
                            sigma, return_info, callback, progress, threads, devices, out, slices, spacing, warm_start)
