// The Python front end: NumPy arrays in and out, Python exceptions for the API's errors.
// The computation runs with the GIL released; between iterations it takes the GIL briefly
// to see Ctrl-C and to call the caller's progress callback.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"

namespace py = pybind11;

namespace {

// The volume of a 3-D float32 array read in place: the fastest-varying axis is x (the last
// of a C-ordered array, the first of a Fortran-ordered one). A 2-D array is one plane. Any
// other array is copied into C order first. The result is allocated in the same order and
// shape.
struct Volume {
    py::array source;  // what the view points into
    tvreg::VolumeView view;
    bool fortran;
};

Volume volume_of(const py::array& img)
{
    if (!img.dtype().is(py::dtype::of<float>())) {
        throw py::type_error("img must be a numpy.float32 array, got " + std::string(py::str(img.dtype())) +
                             "; convert it with img.astype(numpy.float32)");
    }
    if (img.ndim() != 3 && img.ndim() != 2) {
        throw py::value_error("Image is not 3D: img has " + std::to_string(img.ndim()) +
                              " dimensions (a 2-D array is smoothed as one plane)");
    }
    const bool c_order = img.flags() & py::array::c_style;
    const bool fortran = !c_order && (img.flags() & py::array::f_style);
    py::array source =
        c_order || fortran ? img : py::array(py::module_::import("numpy").attr("ascontiguousarray")(img));
    const auto* data = static_cast<const float*>(source.data());
    // A plane is a volume of one plane: (1, ny, nx) in C order, (nx, ny, 1) in Fortran order.
    const bool plane = source.ndim() == 2;
    const std::array<int64_t, 3> s = plane ? (fortran ? std::array<int64_t, 3>{source.shape(0), source.shape(1), 1}
                                                      : std::array<int64_t, 3>{1, source.shape(0), source.shape(1)})
                                           : std::array<int64_t, 3>{source.shape(0), source.shape(1), source.shape(2)};
    const tvreg::VolumeView view =
        fortran ? tvreg::VolumeView{data, s[0], s[1], s[2]} : tvreg::VolumeView{data, s[2], s[1], s[0]};
    return Volume{source, view, fortran};
}

// Between iterations: a pending Ctrl-C (checked every 20 ms) stops the run with
// KeyboardInterrupt, and callback(done, total) is called at most every 0.1 s and after the
// last iteration; an exception it raises stops the run and reaches the caller.
class PythonRunControl final : public tvreg::RunControl {
public:
    explicit PythonRunControl(py::object callback) : callback_(std::move(callback)) {}

    bool proceed(int32_t done, int32_t total) override
    {
        const Clock::time_point now = Clock::now();
        const bool last = done == total;
        if (now < next_signal_check_ && !last) {
            return true;
        }
        next_signal_check_ = now + std::chrono::milliseconds(20);
        py::gil_scoped_acquire gil;
        try {
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            if (!callback_.is_none() && (now >= next_callback_ || last)) {
                next_callback_ = now + std::chrono::milliseconds(100);
                callback_(done, total);
            }
        } catch (...) {
            cause_ = std::current_exception();
            return false;
        }
        return true;
    }

    // Rethrows what made proceed() stop the run.
    [[noreturn]] void rethrow_cause() const { std::rethrow_exception(cause_); }

private:
    using Clock = std::chrono::steady_clock;
    py::object callback_;
    Clock::time_point next_signal_check_ = Clock::now();
    Clock::time_point next_callback_ = Clock::now();
    std::exception_ptr cause_;
};

// The refusal of a volume with NaN or infinite voxels, the first one as numpy indexes img.
std::string non_finite_text(const tvreg::NonFiniteVolume& e, bool fortran)
{
    const std::array<int64_t, 3> index =
        fortran ? std::array<int64_t, 3>{e.x, e.y, e.z} : std::array<int64_t, 3>{e.z, e.y, e.x};
    return "img " + e.holds() + ", the first at img[" + std::to_string(index[0]) + ", " + std::to_string(index[1]) +
           ", " + std::to_string(index[2]) + "]";
}

// The CPU threads of one call (0: the default), for the thread that makes it.
class CallThreads {
public:
    explicit CallThreads(int threads) { tvreg::set_cpu_threads(threads); }
    ~CallThreads() { tvreg::set_cpu_threads(0); }
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
};

// Runs the module on img into a new array of its shape and order, on `threads` CPU threads.
template <class Run>
py::array smooth(const py::array& img, const py::object& callback, int threads, Run run)
{
    const Volume v = volume_of(img);
    const std::vector<py::ssize_t> shape(v.source.shape(), v.source.shape() + v.source.ndim());
    py::array out = v.fortran ? py::array(py::array_t<float, py::array::f_style>(shape))
                              : py::array(py::array_t<float, py::array::c_style>(shape));
    float* dst = static_cast<float*>(out.mutable_data());
    PythonRunControl control(callback);
    try {
        py::gil_scoped_release released;
        const CallThreads call_threads(threads);
        run(v.view, dst, control);
    } catch (const tvreg::Stopped&) {
        control.rethrow_cause();
    } catch (const tvreg::NonFiniteVolume& e) {
        throw py::value_error(non_finite_text(e, v.fortran));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_tvreg, m)
{
    m.doc() = "Total-variation smoothing of 3-D volumes: the compiled core of the tvreg package.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const TvError& e) {
            PyErr_SetString(PyExc_RuntimeError, (e.label() + ": " + e.what()).c_str());
        } catch (const std::bad_alloc&) {
            // MATLAB, Octave and the program say the same.
            PyErr_SetString(PyExc_MemoryError, "Out of memory");
        }
    });
    m.def(
        "gradstep",
        [](const py::array& img, double alpha, double ng, const py::object& callback, int threads) {
            const tvreg::DescentParams p = tvreg::gradstep_params(alpha, ng);
            return smooth(img, callback, threads, [&](tvreg::VolumeView v, float* dst, tvreg::RunControl& c) {
                tvreg::gradstep(v, dst, p, c);
            });
        },
        py::arg("img"), py::arg("alpha"), py::arg("ng"), py::arg("callback"), py::arg("threads"));
    m.def(
        "edgestep",
        [](const py::array& img, double alpha, double ng, double delta, const py::object& callback, int threads) {
            const tvreg::EdgeParams p = tvreg::edgestep_params(alpha, ng, delta);
            return smooth(img, callback, threads, [&](tvreg::VolumeView v, float* dst, tvreg::RunControl& c) {
                tvreg::edgestep(v, dst, p, c);
            });
        },
        py::arg("img"), py::arg("alpha"), py::arg("ng"), py::arg("delta"), py::arg("callback"), py::arg("threads"));
    m.def(
        "pdsmooth",
        [](const py::array& img, double lam, double ng, const py::object& callback, int threads) {
            const tvreg::SmoothParams p = tvreg::pdsmooth_params(lam, ng);
            return smooth(img, callback, threads, [&](tvreg::VolumeView v, float* dst, tvreg::RunControl& c) {
                tvreg::pdsmooth(v, dst, p, c);
            });
        },
        py::arg("img"), py::arg("lam"), py::arg("ng"), py::arg("callback"), py::arg("threads"));
    m.def(
        "rofsolve",
        [](const py::array& img, double lam, double tol, double max_iter, const py::object& callback, int threads) {
            const tvreg::RofParams p = tvreg::rofsolve_params(lam, tol, max_iter);
            tvreg::RofInfo info{0, 0.0f};
            py::array out = smooth(img, callback, threads, [&](tvreg::VolumeView v, float* dst, tvreg::RunControl& c) {
                info = tvreg::rofsolve(v, dst, p, c);
            });
            return py::make_tuple(out, info.iterations, info.gap);
        },
        py::arg("img"), py::arg("lam"), py::arg("tol"), py::arg("max_iter"), py::arg("callback"), py::arg("threads"));
    m.def("backend", [] {
        return tvreg::runs_on_gpu() ? "gpu" : "cpu";
    });
    m.def("cpu_threads", [] {
        return tvreg::cpu_threads();
    });
    m.attr("__version__") = TVREG_VERSION;
    m.attr("DEFAULT_ALPHA") = tvreg::kDefaultAlpha;
    m.attr("DEFAULT_LAMBDA") = tvreg::kDefaultLambda;
    m.attr("DEFAULT_NG") = static_cast<int>(tvreg::kDefaultIterations);
    m.attr("DEFAULT_DELTA") = tvreg::kDefaultDelta;
    m.attr("DEFAULT_TOL") = tvreg::kDefaultRofTol;
    m.attr("DEFAULT_MAX_ITER") = static_cast<int>(tvreg::kDefaultRofMaxIter);
}
