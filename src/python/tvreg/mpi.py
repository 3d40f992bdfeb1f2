"""The modules on a volume split into slabs of whole planes over the processes of an MPI
program (mpi4py communicators).

Every process of the communicator calls the same function at once, with the same
parameters, its own planes of the volume and the index of its first plane in the whole
volume; each gets back its planes of the result that tvreg's function would compute on the
whole volume, bit for bit. A slab is a 3-D numpy.float32 array of shape (planes, ny, nx)
in C order, or (nx, ny, planes) in Fortran order (x varies fastest in memory), or a 2-D
array: one plane (a 2-D image is a volume of one plane, which one process holds); a process
may hold no plane (an empty array). Together the processes' slabs must hold planes 0 to
nz - 1 once each, in any split. sigma= sets the values not given as in tvreg, by the rules
on the whole volume; sigma='auto' estimates it with the processes together.

Before any work the processes check together that the slabs tile a volume, that the
parameters are valid and every process calls the same module with the same values, and
that no voxel is NaN or infinite; a failure on any process (a refused value or slab,
memory it cannot get) raises the same exception on every process, ValueError, TypeError or
MemoryError, naming the first process it happened on. comm must be an intracommunicator:
None or an intercommunicator is refused on each process before it waits for another. The
computation runs with the GIL released on one GPU per process when every process has one
(of the GPUs in use on its machine, tvreg.backend().devices, the one at its rank among the
machine's processes, modulo their count), otherwise on each process's CPU threads. callback, progress
and Ctrl-C work as in tvreg, on every process that holds planes; a stop on one of them stops
all.

Examples
--------
>>> import numpy as np, tvreg, tvreg.mpi
>>> from mpi4py import MPI
>>> comm = MPI.COMM_WORLD
>>> volume = np.random.default_rng(0).normal(0.02, 0.002, (12, 16, 16)).astype(np.float32)
>>> first, last = 12 * comm.rank // comm.size, 12 * (comm.rank + 1) // comm.size
>>> mine = tvreg.mpi.pdsmooth(comm, volume[first:last], first, lam=300, ng=20)
>>> np.array_equal(mine, tvreg.pdsmooth(volume, lam=300, ng=20)[first:last])
True
"""

try:
    from . import _tvreg_mpi
except ImportError as _missing:
    raise ImportError("tvreg.mpi needs tvreg built with MPI and mpi4py (Debian: libopenmpi-dev and "
                      f"python3-mpi4py): {_missing}") from _missing

import numpy as _np

from mpi4py import MPI as _MPI

from . import (_array, _dual_of_core, _dual_to_core, _fortran_order, _grid_steps, _real, _reported, _sigma_argument,
               _threads, _value, _values_from, _weights_to_core, _whole, RofInfo)
from . import _tvreg
from ._progress import reporter as _reporter

__all__ = ["gradstep", "edgestep", "pdsmooth", "rofsolve"]

_KINDS = {"TypeError": TypeError, "ValueError": ValueError, "MemoryError": MemoryError}

# The compiled module's plane indexes are signed 64-bit integers.
_Z0_MAX = 2**63 - 1


def _communicator(comm):
    """comm, once it is seen to be an intracommunicator. Each process checks alone, before
    any collective call: the processes that pass the same communicator all refuse it alike,
    and one that is not a communicator has no processes to tell."""
    if not isinstance(comm, _MPI.Comm):
        raise TypeError(f"comm must be an mpi4py communicator (such as mpi4py.MPI.COMM_WORLD), got "
                        f"{type(comm).__name__}")
    if comm == _MPI.COMM_NULL:
        raise ValueError("comm is MPI.COMM_NULL, which holds no process: pass the communicator of the processes that "
                         "hold the volume")
    if comm.Is_inter():
        raise ValueError("comm is an intercommunicator: the processes that hold the volume must be one group (an "
                         "intracommunicator; intercomm.Merge() makes one)")
    return comm


def _z0(z0):
    """The first plane's index for the compiled module: a whole number of 0 or more."""
    if not _whole(z0) or not 0 <= z0 <= _Z0_MAX:
        raise ValueError(f"z0 must be a whole number of 0 or more (below 2^63), got {z0!r}")
    return int(z0)


def _slab(slab):
    """slab for the compiled module: a 3-D float32 array in C or Fortran order (a 2-D one:
    one plane)."""
    slab = _array(slab, "slab")
    if slab.dtype != _np.float32:
        raise TypeError(f"slab must be a numpy.float32 array, got {slab.dtype}; convert it with "
                        "slab.astype(numpy.float32)")
    if slab.ndim not in (2, 3):
        raise ValueError(f"slab must be 3-D (planes, ny, nx), not of {slab.ndim} dimensions")
    return slab if slab.flags.c_contiguous or slab.flags.f_contiguous else _np.ascontiguousarray(slab)


def _agreed(comm, prepare):
    """prepare() on every process of comm. When it raises on any, every process raises the
    same exception, naming the first process it was raised on, so that none is left
    waiting for the others in the call."""
    try:
        prepared, failure = prepare(), None
    except Exception as e:  # of any kind: the other processes must hear of it
        text = str(e) or ("out of memory" if isinstance(e, MemoryError) else type(e).__name__)
        prepared, failure = None, (type(e).__name__, text)
    failures = comm.allgather(failure)
    failed = [rank for rank, f in enumerate(failures) if f is not None]
    if failed:
        kind, text = failures[failed[0]]
        where = (f"process {failed[0]} of {comm.size}" if len(failed) == 1
                 else f"{len(failed)} of {comm.size} processes, the first {failed[0]}")
        raise _KINDS.get(kind, RuntimeError)(f"{where}: {text}")
    return prepared


def _planes_of(slab):
    """(planes, ny, nx) of a slab for the compiled module (a 2-D one: one plane), (0, 0, 0)
    for one without planes."""
    if slab.size == 0:
        return (0, 0, 0)
    shape = slab.shape[::-1] if _fortran_order(slab) else slab.shape
    return (1, *shape) if slab.ndim == 2 else tuple(shape)


def _same_sigma(comm, sigma):
    """sigma ('auto', a number or None), once every process of comm is seen to give the
    same: otherwise the same ValueError on every process, naming the first that differs."""
    sigmas = comm.allgather(sigma)
    odd = [rank for rank, s in enumerate(sigmas) if repr(s) != repr(sigmas[0])]
    if odd:
        raise ValueError(f"process {odd[0]} of {comm.size} gave sigma={sigmas[odd[0]]!r}, process 0 "
                         f"sigma={sigmas[0]!r}: every process must give the same sigma")
    return sigma


def _same_kind_of_lam(comm, per_voxel):
    """Whether lam is an array, once every process of comm is seen to give it alike:
    otherwise the same ValueError on every process, naming the first that differs (the
    scalar's place holds 1 where it is an array, which would be refused as another
    lambda)."""
    kinds = comm.allgather(per_voxel)
    odd = [rank for rank, k in enumerate(kinds) if k != kinds[0]]
    if odd:
        def kind(k):
            return "as an array" if k else "as a number"
        raise ValueError(f"process {odd[0]} of {comm.size} gave lam {kind(kinds[odd[0]])}, process 0 "
                         f"{kind(kinds[0])}: every process must give lam as a number, or each its planes of an "
                         "array")
    return per_voxel


def _whole_shape(comm, slab):
    """(nz, ny, nx) of the volume whose slabs the processes of comm hold."""
    extents = comm.allgather(_planes_of(slab))
    held = [e for e in extents if e[0] > 0] or [(0, 0, 0)]
    return (sum(e[0] for e in extents), held[0][1], held[0][2])


def _slab_weights(weights, own):
    """lam as an array (None: a scalar lam) of this process's planes as the compiled module
    takes them; refused when it has not the slab's shape."""
    if weights is None:
        return None
    if weights.shape != own.shape:
        raise ValueError(f"lam as an array must have the slab's shape {own.shape} (a weight per voxel of this "
                         f"process's planes), got {weights.shape}")
    return _weights_to_core(weights, own.shape, _fortran_order(own))


def _slab_dual(dual, own):
    """dual (None: a cold start) of this process's planes as the compiled module takes it;
    refused when it has not the shape of the slab's dual field."""
    wanted = (own.ndim,) + own.shape
    if isinstance(dual, _np.ndarray) and dual.shape != wanted:
        raise ValueError(f"dual must have the shape {wanted} (one component per axis of the slab: this process's "
                         f"planes of the dual field), got {dual.shape}")
    return _dual_to_core(dual, own, False)


def _run(name, comm, slab, z0, values, sigma, spacing, callback, progress, threads, dual=None, return_dual=False):
    """The compiled module `name` on this process's slab with its values as given (None:
    not given) and sigma, on the grid `spacing` (one step per axis of the slab, in their
    order; None: 1 each): every argument is converted to what the compiled module takes
    and checked, and the outcome agreed on, before its first collective call, so that a
    refusal on one process is raised on every one; the processes then agree on sigma,
    estimate it together for 'auto', and set the values not given from it by the rules on
    the whole volume; the compiled module then agrees on the module and its parameters'
    values. pdsmooth's and rofsolve's lam may be an array of the slab's shape (a weight per
    voxel), and rofsolve starts from this process's planes of a dual field `dual` (None:
    zero) and returns its result's with return_dual. The result, what the module reports
    (rofsolve: iterations, gap and the dual field or None) and the values used (with sigma)
    as return_info reports them."""
    weights = None
    if name in ("pdsmooth", "rofsolve") and isinstance(dict(values)["lam"], _np.ndarray):
        # The weights per voxel are checked by the core; the scalar's place holds 1.
        weights = dict(values)["lam"]
        values = [(n, 1.0 if n == "lam" else v) for n, v in values]

    def prepare():
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable, got {type(callback).__name__}")
        own = _slab(slab)
        given = [(value_name, None if value is None else _value(value_name, value)) for value_name, value in values]
        noise = None if sigma is None else _sigma_argument(sigma)
        steps = _grid_steps(spacing, own.shape, _fortran_order(own), False)
        fields = ()
        if name == "pdsmooth":
            fields = (_slab_weights(weights, own),)
        elif name == "rofsolve":
            fields = (_slab_weights(weights, own), _slab_dual(dual, own), bool(return_dual))
        return own, _z0(z0), given, noise, list(steps), _threads(threads), _np.empty_like(own, order="K"), fields

    comm = _communicator(comm)
    own, first, given, noise, steps, team, out, fields = _agreed(comm, prepare)
    _same_kind_of_lam(comm, weights is not None)
    noise = _same_sigma(comm, noise)
    if noise == "auto":
        noise = _tvreg_mpi.estimate_sigma(comm, own, first, team)
    shape = None if noise is None else _whole_shape(comm, own)
    named = _agreed(comm, lambda: _values_from(name, given, noise, shape))
    with _reporter(name, callback, progress) as report:
        info = getattr(_tvreg_mpi, name)(comm, own, first, *[v for _, v in named], *steps, out, report, team,
                                         *fields)
    if name == "rofsolve":
        iterations, gap, core_dual = info
        info = (iterations, gap, None if core_dual is None else _dual_of_core(core_dual, own))
    reported = _reported(named, noise)
    if weights is not None:
        reported["lam"] = weights
    return out, info, reported


# The entry on sigma of every function's help, at "{sigma}".
_SIGMA = """\
    sigma : float or 'auto', optional
        As in tvreg's function, the same on every process: the standard deviation of the
        volume's noise, or 'auto', which the processes estimate together (tvreg's
        estimate_sigma of the whole volume); the values not given are set from it by the
        rules on the whole volume.
"""


# The exceptions of every function, in its help at "{raises}".
_RAISES = """\
    Raises
    ------
    ValueError
        On every process, when any process's values, sigma, slab or voxels are refused,
        or the processes call different modules or give different values or sigmas.
    TypeError
        On every process, when any process's slab is not a float32 array (a masked one
        included); on each process alone for a comm that is not a communicator.
    MemoryError
        On every process, when any process cannot get the memory the call needs.
    OverflowError
        On every process, when the result or rofsolve's duality gap is not finite all
        the same (as in tvreg).
    KeyboardInterrupt
        On a process interrupted by Ctrl-C during the call.
    RuntimeError
        On the other processes when one is interrupted or its callback raises.
"""


def _documented(function):
    """function with the entries on sigma and the exceptions in its help (none under
    python -OO)."""
    if function.__doc__ is not None:
        function.__doc__ = function.__doc__.replace("    {sigma}\n", _SIGMA).replace("    {raises}\n", _RAISES)
    return function


@_documented
def gradstep(comm, slab, z0, alpha=None, ng=None, *, sigma=None, return_info=False, spacing=None, callback=None,
             progress=False, threads=None):
    """tvreg.gradstep on the slabs of a volume held by the processes of comm.

    Parameters
    ----------
    comm : mpi4py.MPI.Comm
        The processes that hold the volume; all of them call at once.
    slab : numpy.ndarray of float32, 3-D (or 2-D: one plane)
        This process's planes, (planes, ny, nx) in C order or (nx, ny, planes) in Fortran
        order; empty when it holds none. It is not changed.
    z0 : int
        The index of the slab's first plane in the whole volume.
    alpha, ng
        As in tvreg.gradstep (None: not given); every process gives the same.
    {sigma}
    return_info : bool, default False
        Also return the values the call used, as tvreg.gradstep does.
    spacing
        As in tvreg.gradstep, in the order of the slab's axes; every process gives the
        same.
    callback, progress, threads
        As in tvreg.gradstep, for this process.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, dict) with return_info
        This process's planes of the result, of slab's shape and memory order; with
        return_info, also the values used, as tvreg.gradstep reports them (the same
        on every process).

    {raises}
    """
    out, _, used = _run("gradstep", comm, slab, z0, [("alpha", alpha), ("ng", ng)], sigma, spacing, callback,
                        progress, threads)
    return (out, used) if return_info else out


@_documented
def edgestep(comm, slab, z0, alpha=None, ng=None, delta=None, *, sigma=None, return_info=False, spacing=None,
             callback=None, progress=False, threads=None):
    """tvreg.edgestep on the slabs of a volume held by the processes of comm.

    Parameters
    ----------
    comm : mpi4py.MPI.Comm
        The processes that hold the volume; all of them call at once.
    slab : numpy.ndarray of float32, 3-D (or 2-D: one plane)
        This process's planes, (planes, ny, nx) in C order or (nx, ny, planes) in Fortran
        order; empty when it holds none. It is not changed.
    z0 : int
        The index of the slab's first plane in the whole volume.
    alpha, ng, delta
        As in tvreg.edgestep (None: not given); every process gives the same.
    {sigma}
    return_info : bool, default False
        Also return the values the call used, as tvreg.edgestep does.
    spacing
        As in tvreg.edgestep, in the order of the slab's axes; every process gives the
        same.
    callback, progress, threads
        As in tvreg.edgestep, for this process.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, dict) with return_info
        This process's planes of the result, of slab's shape and memory order; with
        return_info, also the values used, as tvreg.edgestep reports them (the same
        on every process).

    {raises}
    """
    out, _, used = _run("edgestep", comm, slab, z0, [("alpha", alpha), ("ng", ng), ("delta", delta)], sigma, spacing,
                        callback, progress, threads)
    return (out, used) if return_info else out


@_documented
def pdsmooth(comm, slab, z0, lam=None, ng=None, *, sigma=None, return_info=False, spacing=None, callback=None,
             progress=False, threads=None, lower=None, upper=None, norm=None):
    """tvreg.pdsmooth on the slabs of a volume held by the processes of comm.

    Parameters
    ----------
    comm : mpi4py.MPI.Comm
        The processes that hold the volume; all of them call at once.
    slab : numpy.ndarray of float32, 3-D (or 2-D: one plane)
        This process's planes, (planes, ny, nx) in C order or (nx, ny, planes) in Fortran
        order; empty when it holds none. It is not changed.
    z0 : int
        The index of the slab's first plane in the whole volume.
    lam, ng, lower, upper, norm
        As in tvreg.pdsmooth (None: not given); every process gives the same, but for lam
        as an array: of the slab's shape, this process's planes of a weight per voxel (every
        process gives one, an empty one where the slab is empty, or none does).
    {sigma}
    return_info : bool, default False
        Also return the values the call used, as tvreg.pdsmooth does.
    spacing
        As in tvreg.pdsmooth, in the order of the slab's axes; every process gives the
        same.
    callback, progress, threads
        As in tvreg.pdsmooth, for this process.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, dict) with return_info
        This process's planes of the result, of slab's shape and memory order; with
        return_info, also the values used, as tvreg.pdsmooth reports them (the same
        on every process).

    {raises}
    """
    values = [("lam", lam), ("ng", ng), ("lower", lower), ("upper", upper), ("norm", norm)]
    out, _, used = _run("pdsmooth", comm, slab, z0, values, sigma, spacing, callback, progress, threads)
    return (out, used) if return_info else out


@_documented
def rofsolve(comm, slab, z0, lam=None, tol=_tvreg.DEFAULT_TOL, max_iter=_tvreg.DEFAULT_MAX_ITER, *, sigma=None,
             return_info=False, dual=None, spacing=None, callback=None, progress=False, threads=None, lower=None,
             upper=None, norm=None):
    """tvreg.rofsolve on the slabs of a volume held by the processes of comm.

    Parameters
    ----------
    comm : mpi4py.MPI.Comm
        The processes that hold the volume; all of them call at once.
    slab : numpy.ndarray of float32, 3-D (or 2-D: one plane)
        This process's planes, (planes, ny, nx) in C order or (nx, ny, planes) in Fortran
        order; empty when it holds none. It is not changed.
    z0 : int
        The index of the slab's first plane in the whole volume.
    lam, tol, max_iter, lower, upper, norm
        As in tvreg.rofsolve (None: not given); every process gives the same, but for lam
        as an array: of the slab's shape, this process's planes of a weight per voxel (every
        process gives one, an empty one where the slab is empty, or none does).
    {sigma}
    return_info : bool, default False
        Also return RofInfo(iterations, gap), the same on every process, with the values
        used as its `parameters` and this process's planes of the result's dual field as
        its `dual`, of shape (slab.ndim,) + slab.shape, for dual= of the next call.
    dual : numpy.ndarray, optional
        This process's planes of the dual field to start from (a warm start), as tvreg.rofsolve
        takes the whole volume's: the RofInfo.dual of an earlier call on slabs of the same
        shape; every process gives one or none does. The result is that of tvreg.rofsolve
        on the whole volume from the whole field, bit for bit.
    spacing
        As in tvreg.rofsolve, in the order of the slab's axes; every process gives the
        same.
    callback, progress, threads
        As in tvreg.rofsolve, for this process.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, RofInfo) with return_info
        This process's planes of the result, of slab's shape and memory order.

    {raises}
    """
    values = [("lam", lam), ("tol", tol), ("max_iter", max_iter), ("lower", lower), ("upper", upper), ("norm", norm)]
    out, (iterations, gap, returned_dual), used = _run("rofsolve", comm, slab, z0, values, sigma, spacing, callback,
                                                       progress, threads, dual, return_info)
    if not return_info:
        return out
    info = RofInfo(iterations, gap)
    info.parameters = used
    info.dual = returned_dual
    return out, info
