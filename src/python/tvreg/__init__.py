"""Total-variation smoothing of 3-D CT volumes.

Each function takes a 3-D numpy.float32 array (a 2-D one is smoothed as a single plane)
and returns a new smoothed array of the same shape and memory order; the input is not
changed. The axis that varies fastest in memory is x: the last axis of a C-ordered
array, the first of a Fortran-ordered one (a volume saved by MATLAB and read with h5py
gives MATLAB's result). A contiguous array is read in place; any other is copied first.
Other dtypes raise TypeError: convert with img.astype(numpy.float32). A volume holding
NaN or infinite voxels raises ValueError with their count and the index of the first,
before any work: one of them would spread to the whole result. The computation runs on
an NVIDIA GPU when one is present, otherwise on the CPU cores this process may use, with
the GIL released; both give the same bits.

Every function takes two keyword arguments for long calls:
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
"""

import math as _math
import sys as _sys
from collections import namedtuple as _namedtuple

import numpy as _np

from . import _tvreg
from ._progress import reporter as _reporter

__version__ = _tvreg.__version__  # the project's version, from its CMake file
__all__ = ["gradstep", "edgestep", "pdsmooth", "rofsolve", "RofInfo", "backend", "cpu_threads", "__version__"]

RofInfo = _namedtuple("RofInfo", ["iterations", "gap"])
RofInfo.__doc__ = """How a rofsolve call ended: the iterations it ran and the relative duality gap
(the gap over the primal energy) of its result."""


def _array(img):
    """img for the compiled module: a short TypeError for what is not a numpy array."""
    if not isinstance(img, _np.ndarray):
        raise TypeError(f"img must be a numpy.ndarray of float32, got {type(img).__name__}; "
                        "convert it with numpy.asarray(img, dtype=numpy.float32)")
    return img


def _real(name, value):
    """value for the compiled module: complex values of any kind are refused, and integers
    beyond the float range become infinite, which the module then refuses in its own words
    where an infinite value is not allowed."""
    if _np.iscomplexobj(value):
        raise ValueError(f"{name} must be a real number, got {type(value).__name__} {value}")
    if isinstance(value, int) and abs(value) > _sys.float_info.max:
        return _math.inf if value > 0 else -_math.inf
    return value


def _threads(threads):
    """The CPU threads of a call for the compiled module: 0 for the default."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, (int, _np.integer)) or threads < 1:
        raise ValueError(f"threads must be a whole number of 1 or more, got {threads!r}")
    return int(threads)


def gradstep(img, alpha=_tvreg.DEFAULT_ALPHA, ng=_tvreg.DEFAULT_NG, *, callback=None, progress=False, threads=None):
    """ng normalised steepest-descent steps of length alpha on the isotropic TV of img.

    Each step moves the volume by a Euclidean distance of alpha:
    out = img - alpha * g / norm(g). alpha is used in single precision; NaN, Inf and
    magnitudes beyond 3.4e38 raise ValueError. ng is rounded to the nearest integer with
    halves going up; ng <= 0 returns a copy of img; NaN, Inf and 2**31 or more raise
    ValueError. A volume whose TV gradient is zero is returned unchanged.
    """
    with _reporter("gradstep", callback, progress) as report:
        return _tvreg.gradstep(_array(img), _real("alpha", alpha), _real("ng", ng), report, _threads(threads))


def edgestep(img, alpha=_tvreg.DEFAULT_ALPHA, ng=_tvreg.DEFAULT_NG, delta=_tvreg.DEFAULT_DELTA, *, callback=None,
             progress=False, threads=None):
    """ng normalised descent steps of length alpha on an edge-weighted TV of img.

    Each difference t between neighbouring voxels is weighted by exp(-(t/delta)**2), so
    differences well below delta are smoothed like plain TV and those well above it are
    kept. The default delta (0.005) suits CT attenuation images in mm^-1; scale it with
    your image's units. delta must not be 0 or NaN (ValueError); delta = inf gives the
    result of gradstep. alpha and ng as in gradstep, except that ng is rounded with
    halves away from zero. The results agree between GPU and CPU except for the last bits
    of the exponential in the weights.
    """
    with _reporter("edgestep", callback, progress) as report:
        return _tvreg.edgestep(_array(img), _real("alpha", alpha), _real("ng", ng), _real("delta", delta), report,
                               _threads(threads))


def pdsmooth(img, lam=_tvreg.DEFAULT_LAMBDA, ng=_tvreg.DEFAULT_NG, *, callback=None, progress=False, threads=None):
    """ng primal-dual iterations on TV(u) + lam/2 * ||u - img||^2.

    A larger lam keeps the result closer to img, a smaller one smooths more. lam is used
    in single precision; NaN and magnitudes below 1e-28 (which overflow single precision
    in the iterations) raise ValueError. ng is rounded to the nearest integer with halves away from zero;
    ng <= 0 returns a copy of img; NaN, Inf and 2**31 or more raise ValueError. The step
    sizes follow a fixed schedule (tau = 0.3 + 0.02 i).
    """
    with _reporter("pdsmooth", callback, progress) as report:
        return _tvreg.pdsmooth(_array(img), _real("lam", lam), _real("ng", ng), report, _threads(threads))


def rofsolve(img, lam, tol=_tvreg.DEFAULT_TOL, max_iter=_tvreg.DEFAULT_MAX_ITER, *, return_info=False,
             callback=None, progress=False, threads=None):
    """The minimiser of TV(u) + lam/2 * ||u - img||^2, to a relative duality gap of tol.

    An accelerated primal-dual method with steps set from lam stops once the duality gap
    (a bound on how far the energy of the result is above the minimum) is at most tol times
    that energy, checked every 10 iterations, or after max_iter iterations. A larger lam
    keeps the result closer to img, a smaller one smooths more; for attenuation volumes
    (values around 0.02 per mm with noise of a few 0.001) try a few hundred. tol = 1e-4
    leaves the result well within the noise of the minimiser; tol = 0 runs all max_iter
    iterations. lam must be positive and finite (with a finite 1/lam), tol 0 or more,
    max_iter from 0 to 2**31 - 1 (rounded, halves away from zero); anything else raises
    ValueError. A gap of 1e-4 takes a few hundred iterations at 128^3 and about 900 at
    256^3. With return_info=True the result is (out, RofInfo(iterations, gap)), whose gap
    says whether tol was reached.

    Use pdsmooth for a fixed number of smoothing iterations inside a reconstruction loop,
    rofsolve when the denoised volume itself is wanted.
    """
    with _reporter("rofsolve", callback, progress) as report:
        out, iterations, gap = _tvreg.rofsolve(_array(img), _real("lam", lam), _real("tol", tol), _real("max_iter", max_iter),
                                               report, _threads(threads))
    return (out, RofInfo(iterations, gap)) if return_info else out


def cpu_threads():
    """The CPU threads a call uses by default (see the package's help)."""
    return _tvreg.cpu_threads()


def backend():
    """'gpu' when calls run on an NVIDIA GPU, 'cpu' otherwise."""
    return _tvreg.backend()
