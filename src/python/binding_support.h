// What the Python modules _tvreg and _tvreg_mpi share: the run control that sees Ctrl-C
// and calls the caller's progress callback, the CPU threads of one call, the check of an
// array's dtype, and the translation of the core's errors into Python exceptions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <string>

#include "tvreg/tvreg.h"

namespace tvreg_python {

namespace py = pybind11;

// pdsmooth's or rofsolve's parameters p with the bounds (in single precision; the module call
// checks them) and the norm of that name (refused names throw std::invalid_argument).
template <class Params>
Params with_problem(Params p, double lower, double upper, const std::string& norm)
{
    p.lower = static_cast<float>(lower);
    p.upper = static_cast<float>(upper);
    p.norm = tvreg::tv_norm(norm);
    return p;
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

    // Whether proceed() stopped the run here (not another process of the same call).
    bool stopped_here() const { return cause_ != nullptr; }

    // Rethrows what made proceed() stop the run.
    [[noreturn]] void rethrow_cause() const { std::rethrow_exception(cause_); }

private:
    using Clock = std::chrono::steady_clock;
    py::object callback_;
    Clock::time_point next_signal_check_ = Clock::now();
    Clock::time_point next_callback_ = Clock::now();
    std::exception_ptr cause_;
};

// The CPU threads of one call (0: the default), for the thread that makes it. A call made
// from another call's callback gives the outer call its threads back when it ends.
class CallThreads {
public:
    explicit CallThreads(int threads) : outer_(of_this_thread()) { set(threads); }
    ~CallThreads() { set(outer_); }
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

private:
    static int& of_this_thread()
    {
        thread_local int threads = 0;
        return threads;
    }
    static void set(int threads)
    {
        of_this_thread() = threads;
        tvreg::set_cpu_threads(threads);
    }
    int outer_;
};

// Whether an array holds native values of type T. The dtype is compared by equivalence: an
// array that went through pickle has an equal dtype object of its own.
template <class T>
bool holds(const py::array& a)
{
    return py::isinstance<py::array_t<T>>(a);
}

// The refusal of an array `name` of a dtype the call does not take.
[[noreturn]] inline void refuse_dtype(const py::array& a, const std::string& name)
{
    throw py::type_error(name + " must be a numpy.float32 array, got " + std::string(py::str(a.dtype())) +
                         "; convert it with " + name + ".astype(numpy.float32)");
}

// TvError as RuntimeError with its label, a lack of memory (of the host or a device) as
// MemoryError with the text MATLAB, Octave and the program show.
inline void register_core_errors()
{
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const tvreg::DeviceOutOfMemory& e) {
            PyErr_SetString(PyExc_MemoryError, (e.label() + ": out of memory").c_str());
        } catch (const TvError& e) {
            PyErr_SetString(PyExc_RuntimeError, (e.label() + ": " + e.what()).c_str());
        } catch (const tvreg::DeviceMemoryShortage& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory");
        }
    });
}

}  // namespace tvreg_python
