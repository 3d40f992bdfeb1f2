"""The Python front end: the same bits as the Octave modules, arrays read in place, the
errors, and the GIL released while the core computes."""
import os
import pickle
import subprocess
import tempfile
import threading
import time
import tracemalloc

import numpy as np
import pytest

import tvreg

MEX_DIR = os.environ.get("TV_MEX_DIR")
# The CUDA stand-in runs kernels a few times slower than the CPU backend: smaller volumes.
SIM = os.environ.get("TV_BACKEND") == "sim"


def gpu_failure():
    """The RuntimeError of a GPU-only build on a machine without a usable GPU, or None."""
    try:
        tvreg.gradstep(np.zeros((2, 2, 2), np.float32), 1.0, 1)
    except RuntimeError as e:
        return e
    return None


GPU_FAILURE = gpu_failure()
computes = pytest.mark.skipif(GPU_FAILURE is not None, reason="no usable GPU for this GPU-only build")


@pytest.mark.skipif(GPU_FAILURE is None, reason="calls run")
def test_a_gpu_failure_is_a_runtime_error_with_its_label():
    assert str(GPU_FAILURE).startswith("Malloc Image error: ")
    with pytest.raises(RuntimeError, match="^Memory Malloc and Memset: SRC: "):
        tvreg.pdsmooth(np.zeros((3, 3, 3), np.float32), 15.0, 2)


def volume(shape, seed):
    return np.random.default_rng(seed).random(shape, dtype=np.float32)


CALLS = [
    ("gradstep", lambda v: tvreg.gradstep(v, 0.5, 3), "gradstep(v, 0.5, 3)"),
    ("edgestep", lambda v: tvreg.edgestep(v, 0.5, 3, 0.4), "edgestep(v, 0.5, 3, 0.4)"),
    ("pdsmooth", lambda v: tvreg.pdsmooth(v, 4.0, 5), "pdsmooth(v, 4, 5)"),
    ("defaults", lambda v: tvreg.pdsmooth(v), "pdsmooth(v)"),
    ("rofsolve", lambda v: tvreg.rofsolve(v, 4.0, 1e-3, 55), "rofsolve(v, 4, 1e-3, 55)"),
]


@pytest.mark.skipif(MEX_DIR is None, reason="TV_MEX_DIR names no Octave modules")
@computes
def test_same_bits_as_the_octave_modules():
    # MATLAB's column-major volume of extents (nx, ny, nz) is the Fortran-ordered array of
    # that shape and the C-ordered array of shape (nz, ny, nx) on the same memory.
    shape = (13, 11, 7)
    v = np.asfortranarray(volume(shape, 1))
    with tempfile.TemporaryDirectory() as tmp:
        v.ravel(order="F").tofile(os.path.join(tmp, "in.bin"))
        script = [f"addpath('{MEX_DIR}'); f = fopen('{tmp}/in.bin'); v = reshape(fread(f, Inf, 'single=>single'), {list(shape)}); fclose(f);"]
        for name, _, call in CALLS:
            script.append(f"r = {call}; f = fopen('{tmp}/{name}.bin', 'w'); fwrite(f, r, 'single'); fclose(f);")
        subprocess.run(["octave-cli", "--no-gui", "-q", "-H", "--eval", " ".join(script)], check=True)
        for name, run, _ in CALLS:
            expected = np.fromfile(os.path.join(tmp, f"{name}.bin"), dtype=np.float32)
            fortran = run(v)
            c_order = run(np.ascontiguousarray(v.T))
            assert fortran.flags.f_contiguous and fortran.shape == shape
            assert c_order.flags.c_contiguous and c_order.shape == shape[::-1]
            assert fortran.ravel(order="F").view(np.uint32).tolist() == expected.view(np.uint32).tolist(), name
            assert c_order.ravel().view(np.uint32).tolist() == expected.view(np.uint32).tolist(), name


@computes
def test_views_are_copied_and_give_the_result_of_their_copy():
    v = volume((20, 18, 16), 2)
    view = v[::2, 1:, :]
    assert not view.flags.c_contiguous and not view.flags.f_contiguous
    out = tvreg.gradstep(view, 0.5, 2)
    assert np.array_equal(out.view(np.uint32), tvreg.gradstep(np.ascontiguousarray(view), 0.5, 2).view(np.uint32))


@computes
@pytest.mark.parametrize("order", ["C", "F"])
def test_contiguous_arrays_are_read_in_place(order):
    v = np.asarray(volume((64, 64, 64), 3), order=order)
    before = v.copy()
    tracemalloc.start()
    out = tvreg.gradstep(v, 0.5, 1)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert peak < 1.5 * v.nbytes, "only the output is allocated"
    assert np.array_equal(v, before), "the input is unchanged"
    assert out.shape == v.shape and out.dtype == np.float32


@computes
def test_a_2d_array_is_one_plane_and_comes_back_2d():
    plane = volume((37, 29), 11)
    for call in [lambda x: tvreg.gradstep(x, 0.5, 3), lambda x: tvreg.edgestep(x, 0.5, 3, 0.3),
                 lambda x: tvreg.pdsmooth(x, 4.0, 5), lambda x: tvreg.rofsolve(x, 4.0, 1e-3, 40)]:
        out = call(plane)
        assert out.shape == plane.shape and out.flags.c_contiguous
        assert np.array_equal(out.view(np.uint32), call(plane[None])[0].view(np.uint32))
        # In Fortran order x is the first axis: the memory of the C-ordered transpose.
        fortran = call(np.asfortranarray(plane))
        assert fortran.shape == plane.shape and fortran.flags.f_contiguous
        transposed = call(np.ascontiguousarray(plane.T))
        assert np.array_equal(fortran.view(np.uint32), transposed.T.view(np.uint32))


def test_what_is_not_an_array_is_a_short_type_error():
    for img in ([1, 2], [[[1.0]]] * 2000, "volume", None):
        with pytest.raises(TypeError, match="^img must be a numpy.ndarray of float32, got ") as caught:
            tvreg.pdsmooth(img)
        assert len(str(caught.value)) < 300


@computes
def test_iteration_counts_are_integers():
    import inspect
    assert type(inspect.signature(tvreg.rofsolve).parameters["max_iter"].default) is int
    img = np.zeros((4, 4, 4), np.float32)
    for function, name, value in [(tvreg.gradstep, "ng", 100), (tvreg.edgestep, "ng", 100),
                                  (tvreg.pdsmooth, "ng", 100), (tvreg.rofsolve, "max_iter", 1000)]:
        info = function(img, return_info=True, **({"lam": 4.0} if function is tvreg.rofsolve else {}))[1]
        used = (info.parameters if function is tvreg.rofsolve else info)[name]
        assert used == value and type(used) is int, (function.__name__, used)


@computes
def test_the_examples_in_the_docstrings():
    import doctest

    result = doctest.testmod(tvreg)
    assert result.failed == 0 and result.attempted >= 20, result


def test_the_package_shows_its_functions_alone():
    assert [name for name in dir(tvreg) if not name.startswith("_")] == sorted(set(tvreg.__all__) - {"__version__"})


def test_errors():
    v = volume((6, 5, 4), 4)
    cases = [
        (lambda: tvreg.gradstep(v.astype(np.float16)), TypeError, "float16.*astype\\(numpy.float32\\)"),
        (lambda: tvreg.pdsmooth(v.astype(np.int16)), TypeError, "int16"),
        (lambda: tvreg.gradstep(v[0, 0]), ValueError, "^Image is not 3D: img has 1 dimensions \\(a 2-D array"),
        (lambda: tvreg.gradstep(v[None, None]), ValueError, "^Image is not 3D: img has 5 dimensions"),
        (lambda: tvreg.gradstep(v, slices=1), TypeError, "^slices must be True or False, got 1$"),
        (lambda: tvreg.gradstep(v, 1.0, float("nan")), ValueError, "^ng must not be NaN, Inf or 2\\^31 or more$"),
        (lambda: tvreg.edgestep(v, 1.0, 2, 0.0), ValueError, "^delta must be a non-zero number"),
        (lambda: tvreg.gradstep(v, float("inf"), 2), ValueError, "^alpha must be finite"),
        (lambda: tvreg.pdsmooth(v, 0.0, 2), ValueError, "^lambda must not be NaN or below 1e-28 in magnitude$"),
        (lambda: tvreg.pdsmooth(v, 3e-39, 2), ValueError, "^lambda must not be NaN or below 1e-28 in magnitude$"),
        (lambda: tvreg.pdsmooth(v, -9.9e-29, 2), ValueError, "^lambda must not be NaN or below 1e-28"),
        # Python integers beyond the float range, and complex numbers of any kind.
        (lambda: tvreg.gradstep(v, 10**400, 2), ValueError, "^alpha must be finite"),
        (lambda: tvreg.gradstep(v, 1.0, 10**400), ValueError, "^ng must not be NaN, Inf or 2\\^31 or more$"),
        (lambda: tvreg.rofsolve(v, np.complex128(10 + 5j)), ValueError, "^lam must be a real number, got complex128"),
        (lambda: tvreg.edgestep(v, 1.0, 2, np.complex64(1)), ValueError, "^delta must be a real number"),
        (lambda: tvreg.pdsmooth(v, 10 + 5j), ValueError, "^lam must be a real number, got complex"),
        (lambda: tvreg.rofsolve(v, 4.0, np.array(1e-3 + 0j)), ValueError, "^tol must be a real number"),
        # What is not a number is refused in the same words, not with the binding's signatures.
        (lambda: tvreg.gradstep(v, "0.01"), ValueError, "^alpha must be a real number, got str '0.01'$"),
        (lambda: tvreg.pdsmooth(v, {}), ValueError, "^lam must be a real number, got dict {}$"),
        (lambda: tvreg.rofsolve(v, 4.0, [1e-3]), ValueError, "^tol must be a real number, got list"),
        (lambda: tvreg.edgestep(v, 1.0, b"2"), ValueError, "^ng must be a real number, got bytes"),
        (lambda: tvreg.edgestep(v, 1.0, 2, np.ones(2)), ValueError, "^delta must be a real number, got ndarray"),
        (lambda: tvreg.pdsmooth(v, threads=2**31), ValueError, "^threads must be a whole number of 1 or more"),
        # The dtype by equivalence, in native byte order; masks are not honoured but refused.
        (lambda: tvreg.gradstep(v.astype(">f4")), TypeError, "^img must be a numpy.float32 array, got >f4"),
        (lambda: tvreg.gradstep(np.ma.masked_array(v, v > 0.5)), TypeError, "^img is a masked array, but every "
         "voxel is smoothed as data: fill the masked voxels"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()
    if GPU_FAILURE is None:
        assert np.array_equal(tvreg.pdsmooth(v, 15.0, -np.inf), v), "every ng <= 0 returns the input"


@computes
def test_arrays_that_went_through_pickle_give_the_bits_of_the_original():
    v = volume((6, 5, 4), 4)
    for original in (v, v.astype(np.float64)):
        copied = pickle.loads(pickle.dumps(original))
        assert copied.dtype is not original.dtype, "pickle makes a dtype object of its own"
        expected = tvreg.pdsmooth(original, 15.0, 3)
        for derived in (copied, copied.copy(), copied + 0):
            got = tvreg.pdsmooth(derived, 15.0, 3)
            assert got.dtype == original.dtype and np.array_equal(got, expected)


def test_volumes_with_nan_or_infinite_voxels_are_refused_with_the_count_and_the_first_index():
    v = volume((6, 5, 4), 4)
    v[3, 4, 2] = np.nan
    v[5, 0, 0] = -np.inf
    v[1, 2, 3] = np.inf
    calls = [lambda x: tvreg.gradstep(x), lambda x: tvreg.edgestep(x), lambda x: tvreg.pdsmooth(x),
             lambda x: tvreg.rofsolve(x, 4.0)]
    for call in calls:
        # The first in memory order: x is the last axis in C order, the first in Fortran order.
        with pytest.raises(ValueError, match=r"^img holds 3 NaN or infinite voxels, the first at img\[1, 2, 3\]$"):
            call(v)
        with pytest.raises(ValueError, match=r"^img holds 3 NaN or infinite voxels, the first at img\[5, 0, 0\]$"):
            call(np.asfortranarray(v))
    one = np.zeros((3, 3, 3), np.float32)
    one[2, 2, 2] = np.nan
    with pytest.raises(ValueError, match=r"^img holds 1 NaN or infinite voxel, the first at img\[2, 2, 2\]$"):
        tvreg.gradstep(one)


@computes
def test_volumes_the_modules_would_overflow_are_refused_with_the_largest_magnitude_allowed():
    v = volume((6, 5, 4), 5)
    v[2, 1, 3] = -3e38
    calls = {
        "gradstep": lambda x: tvreg.gradstep(x),
        "edgestep": lambda x: tvreg.edgestep(x),
        "pdsmooth": lambda x: tvreg.pdsmooth(x),
        "rofsolve": lambda x: tvreg.rofsolve(x, 300.0),
    }
    for module, call in calls.items():
        with pytest.raises(ValueError, match=rf"^the volume's largest magnitude, 3e\+38, is beyond .*, the most {module} "
                                             "keeps finite in single precision with these parameters$"):
            call(v)
    # rofsolve's bound also takes the voxel count and the grid: 1e12 passes on this grid,
    # not on one of steps 1e-8 along x.
    v[2, 1, 3] = -1e12
    assert np.isfinite(tvreg.rofsolve(v, 300.0)).all()
    with pytest.raises(ValueError, match=r"^the volume's largest magnitude, 1e\+12, is beyond "):
        tvreg.rofsolve(v, 300.0, spacing=(1.0, 1.0, 1e-8))


@computes
def test_a_negative_pdsmooth_weight_is_kept_and_sharpens_what_a_positive_one_smooths():
    v = 0.02 + 0.003 * volume((16, 16, 16), 6)

    def tv(a):
        return sum(np.abs(np.diff(a, axis=k)).sum() for k in range(3))

    for lam, ng in ((300.0, 50), (1000.0, 100), (15.0, 200)):
        smooth, sharp = tvreg.pdsmooth(v, lam, ng), tvreg.pdsmooth(v, -lam, ng)
        assert np.isfinite(sharp).all()
        assert tv(smooth) < tv(v) < tv(sharp), (lam, ng)


@pytest.mark.skipif(tvreg.backend() != "cpu" or GPU_FAILURE is not None, reason="the CPU backend's fields")
def test_running_out_of_memory_is_a_memory_error_as_in_octave_and_the_program():
    script = '''
import resource, numpy as np, tvreg
v = np.zeros((64, 256, 256), np.float32)
tvreg.pdsmooth(v, 15.0, 1)  # the threads and their stacks exist before the limit
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 40 * 2**20, resource.RLIM_INFINITY))
try:
    tvreg.pdsmooth(v, 15.0, 1)
except MemoryError as e:
    print(repr(e))
'''
    run = subprocess.run([os.sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == "MemoryError('Out of memory')", run.stdout + run.stderr


@computes
def test_the_gil_is_released_while_the_core_computes():
    v = volume((48, 48, 48) if SIM else (96, 96, 96), 5)
    expected = tvreg.pdsmooth(v, 15.0, 200)
    results, spans = {}, {}

    def call(name):
        start = time.perf_counter()
        results[name] = tvreg.pdsmooth(v, 15.0, 200)
        spans[name] = (start, time.perf_counter())

    worker = threading.Thread(target=call, args=("worker",))
    worker.start()
    ticks = []
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    start, end = spans["worker"]
    during = [t for t in ticks if start <= t <= end]
    # Holding the GIL, the call would stop this thread for all of its length.
    longest_pause = max(b - a for a, b in zip([start] + during, during + [end]))
    assert longest_pause < (end - start) / 4, (longest_pause, end - start)
    both = [threading.Thread(target=call, args=(name,)) for name in ("a", "b")]
    for t in both:
        t.start()
    for t in both:
        t.join()
    for name in ("worker", "a", "b"):
        assert np.array_equal(results[name].view(np.uint32), expected.view(np.uint32)), name


def test_backend_and_version():
    assert tvreg.backend() in ("cpu", "gpu")
    assert isinstance(tvreg.__version__, str)
    assert "lam/2" in tvreg.pdsmooth.__doc__


@computes
@pytest.mark.parametrize("module", ["gradstep", "edgestep", "pdsmooth"])
def test_callback_reports_progress_at_most_ten_times_a_second(module):
    v = volume((32, 32, 32) if SIM else (64, 64, 64), 6)
    ng = 150 if SIM else 400
    run = getattr(tvreg, module)
    reports = []
    start = time.perf_counter()
    out = run(v, ng=ng, callback=lambda done, total: reports.append((time.perf_counter(), done, total)))
    elapsed = time.perf_counter() - start
    assert np.array_equal(out.view(np.uint32), run(v, ng=ng).view(np.uint32)), "a callback changes no bit"
    assert reports[-1][1:] == (ng, ng)
    assert all(total == ng for _, _, total in reports)
    assert [d for _, d, _ in reports] == sorted({d for _, d, _ in reports}), "done only grows"
    # One report when the call starts, then at most one every 0.1 s, and the last one.
    assert len(reports) <= 2 + elapsed / 0.1, (len(reports), elapsed)


@computes
def test_an_exception_in_the_callback_stops_the_call_and_reaches_the_caller():
    calls = []

    def give_up(done, total):
        calls.append(done)
        raise LookupError("enough")

    with pytest.raises(LookupError, match="^enough$"):
        tvreg.pdsmooth(volume((32, 32, 32), 7), 15.0, 10**6, callback=give_up)
    assert len(calls) == 1 and calls[0] < 10**6
    with pytest.raises(TypeError, match="callback must be callable, got int"):
        tvreg.gradstep(volume((4, 4, 4), 7), callback=3)


@computes
@pytest.mark.parametrize("with_tqdm", [True, False])
def test_progress_draws_a_bar_on_stderr(with_tqdm, monkeypatch, capfd):
    if with_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(__import__("sys").modules, "tqdm", None)  # import tqdm now fails
    seen = []
    tvreg.gradstep(volume((16, 16, 16), 8), 0.1, 30, progress=True, callback=lambda d, t: seen.append(d))
    err = capfd.readouterr().err
    assert seen[-1] == 30, "the caller's callback is called beside the bar"
    if with_tqdm:
        assert "gradstep: 100%" in err and "30/30" in err
    else:
        assert "gradstep: 30/30 iterations (100 %)" in err and err.endswith("\n")
