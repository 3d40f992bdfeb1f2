// The Python front end of the modules inside an MPI program: mpi4py communicators, each
// process's slab as a NumPy array, Python exceptions for failures on any process.
#include <mpi.h>
#include <mpi4py/mpi4py.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tvreg/mpi.h"
#include "tvreg/tvreg.h"
#include "python/binding_support.h"

namespace py = pybind11;

namespace {

using tvreg_python::CallThreads;
using tvreg_python::PythonRunControl;

MPI_Comm comm_of(const py::object& comm)
{
    MPI_Comm* handle = PyMPIComm_Get(comm.ptr());
    if (handle == nullptr) {
        throw py::error_already_set();
    }
    return *handle;
}

// A process's slab of a 3-D float32 array read in place: (planes, ny, nx) in C order or
// (nx, ny, planes) in Fortran order, x varying fastest; a 2-D array is one plane. Any other
// array is copied into C order first; an empty one holds no plane.
struct Slab {
    py::array source;
    tvreg::mpi::SlabView view;
    bool fortran;
};

Slab slab_of(const py::array& slab, int64_t z0)
{
    if (!tvreg_python::holds<float>(slab)) {
        tvreg_python::refuse_dtype(slab, "slab");
    }
    if (slab.ndim() != 3 && slab.ndim() != 2) {
        throw py::value_error("slab must be 3-D (planes, ny, nx), not of " + std::to_string(slab.ndim()) +
                              " dimensions");
    }
    const bool c_order = slab.flags() & py::array::c_style;
    const bool fortran = !c_order && (slab.flags() & py::array::f_style);
    py::array source =
        c_order || fortran ? slab : py::array(py::module_::import("numpy").attr("ascontiguousarray")(slab));
    const auto* data = static_cast<const float*>(source.data());
    // A plane is a slab of one plane: (1, ny, nx) in C order, (nx, ny, 1) in Fortran order.
    const std::array<int64_t, 3> s = source.ndim() == 3
                                         ? std::array<int64_t, 3>{source.shape(0), source.shape(1), source.shape(2)}
                                     : fortran ? std::array<int64_t, 3>{source.shape(0), source.shape(1), 1}
                                               : std::array<int64_t, 3>{1, source.shape(0), source.shape(1)};
    tvreg::mpi::SlabView view =
        fortran ? tvreg::mpi::SlabView{data, s[0], s[1], s[2], z0} : tvreg::mpi::SlabView{data, s[2], s[1], s[0], z0};
    if (source.size() == 0) {
        view.planes = 0;
    }
    return Slab{source, view, fortran};
}

// The refusal of a volume with NaN or infinite voxels, the first one indexed as the whole
// volume in this process's axis order.
std::string non_finite_text(const tvreg::NonFiniteVolume& e, bool fortran)
{
    const std::array<int64_t, 3> index =
        fortran ? std::array<int64_t, 3>{e.x, e.y, e.z} : std::array<int64_t, 3>{e.z, e.y, e.x};
    return "the volume " + e.holds() + ", the first at volume[" + std::to_string(index[0]) + ", " +
           std::to_string(index[1]) + ", " + std::to_string(index[2]) + "]";
}

// A failure on any process as the same Python exception on every process: ValueError for
// refused values, MemoryError for memory a process could not get, RuntimeError otherwise.
[[noreturn]] void raise_job_failure(const tvreg::JobFailure& f)
{
    const std::string text = f.text();
    switch (f.kind) {
    case tvreg::JobFailure::Kind::InvalidArgument:
        throw py::value_error(text);
    case tvreg::JobFailure::Kind::OutOfMemory:
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        throw py::error_already_set();
    case tvreg::JobFailure::Kind::Other:
        break;
    }
    throw std::runtime_error(text);
}

// The parameters p on the grid of steps (sx, sy, sz) along x, y and z, which the module
// call checks on every process together.
template <class Params>
Params on_grid(Params p, double sx, double sy, double sz)
{
    p.spacing = tvreg::VoxelSpacing{static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz)};
    return p;
}

// Runs the module on this process's slab into out, an array of its shape and order that
// the package made once every process had its own.
template <class Check, class Run>
void smooth_slab(const py::object& comm_object, const py::array& slab, int64_t z0, py::array& out,
                 const py::object& callback, int threads, Check check, Run run)
{
    const MPI_Comm comm = comm_of(comm_object);
    const Slab s = slab_of(slab, z0);
    const bool same_layout = tvreg_python::holds<float>(out) && out.ndim() == s.source.ndim() &&
                             std::equal(out.shape(), out.shape() + out.ndim(), s.source.shape()) &&
                             (out.flags() & (s.fortran ? py::array::f_style : py::array::c_style));
    if (!same_layout) {
        throw py::value_error("out must be a float32 array of the slab's shape and memory order");
    }
    float* dst = static_cast<float*>(out.mutable_data());
    PythonRunControl control(callback);
    try {
        py::gil_scoped_release released;
        const CallThreads call_threads(threads);
        run(comm, s.view, dst, check(comm), control);
    } catch (const tvreg::Stopped&) {
        if (!control.stopped_here()) {
            throw std::runtime_error("stopped: another process of the call was interrupted or its callback raised");
        }
        control.rethrow_cause();
    } catch (const tvreg::NonFiniteVolume& e) {
        throw py::value_error(non_finite_text(e, s.fortran));
    } catch (const tvreg::JobFailure& f) {
        raise_job_failure(f);
    }
}

using FloatArray = std::optional<py::array_t<float, py::array::c_style>>;

// A field given per voxel of this process's planes (a weight map, a dual start) as the core
// takes it: null where none is given, its data where it is, and a pointer all the same
// where it holds no value (a process without planes gives one too).
const float* given_field(const FloatArray& field)
{
    static const float kNothing = 0.0f;
    if (!field) {
        return nullptr;
    }
    return field->size() > 0 ? field->data() : &kNothing;
}

// The noise estimate of the volume whose slabs the processes of comm hold, the same on
// every process.
double estimate_slabs_sigma(const py::object& comm_object, const py::array& slab, int64_t z0, int threads)
{
    const MPI_Comm comm = comm_of(comm_object);
    const Slab s = slab_of(slab, z0);
    double sigma = 0.0;
    try {
        py::gil_scoped_release released;
        const CallThreads call_threads(threads);
        sigma = tvreg::mpi::estimate_sigma(comm, s.view);
    } catch (const tvreg::NonFiniteVolume& e) {
        throw py::value_error(non_finite_text(e, s.fortran));
    } catch (const tvreg::JobFailure& f) {
        raise_job_failure(f);
    }
    return sigma;
}

}  // namespace

PYBIND11_MODULE(_tvreg_mpi, m)
{
    m.doc() = "The modules on slabs of a volume held by the processes of an MPI communicator.";
    if (import_mpi4py() < 0) {
        throw py::error_already_set();
    }
    tvreg_python::register_core_errors();
    m.def("estimate_sigma", &estimate_slabs_sigma, py::arg("comm"), py::arg("slab"), py::arg("z0"), py::arg("threads"));
    m.def(
        "gradstep",
        [](const py::object& comm, const py::array& slab, int64_t z0, double alpha, double ng, double sx, double sy,
           double sz, py::array out, const py::object& callback, int threads) {
            smooth_slab(
                comm, slab, z0, out, callback, threads,
                [&](MPI_Comm c) {
                    return on_grid(tvreg::mpi::gradstep_params(c, alpha, ng), sx, sy, sz);
                },
                [](MPI_Comm c, tvreg::mpi::SlabView v, float* dst, auto p, tvreg::RunControl& control) {
                    tvreg::mpi::gradstep(c, v, dst, p, control);
                });
        },
        py::arg("comm"), py::arg("slab"), py::arg("z0"), py::arg("alpha"), py::arg("ng"), py::arg("sx"), py::arg("sy"),
        py::arg("sz"), py::arg("out"), py::arg("callback"), py::arg("threads"));
    m.def(
        "edgestep",
        [](const py::object& comm, const py::array& slab, int64_t z0, double alpha, double ng, double delta, double sx,
           double sy, double sz, py::array out, const py::object& callback, int threads) {
            smooth_slab(
                comm, slab, z0, out, callback, threads,
                [&](MPI_Comm c) {
                    return on_grid(tvreg::mpi::edgestep_params(c, alpha, ng, delta), sx, sy, sz);
                },
                [](MPI_Comm c, tvreg::mpi::SlabView v, float* dst, auto p, tvreg::RunControl& control) {
                    tvreg::mpi::edgestep(c, v, dst, p, control);
                });
        },
        py::arg("comm"), py::arg("slab"), py::arg("z0"), py::arg("alpha"), py::arg("ng"), py::arg("delta"),
        py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("out"), py::arg("callback"), py::arg("threads"));
    m.def(
        "pdsmooth",
        [](const py::object& comm, const py::array& slab, int64_t z0, double lam, double ng, double lower, double upper,
           const std::string& norm, double sx, double sy, double sz, py::array out, const py::object& callback,
           int threads, const FloatArray& lam_map) {
            smooth_slab(
                comm, slab, z0, out, callback, threads,
                [&](MPI_Comm c) {
                    tvreg::SmoothParams p =
                        on_grid(tvreg_python::with_problem(tvreg::mpi::pdsmooth_params(c, lam, ng), lower, upper, norm),
                                sx, sy, sz);
                    p.lambda_map = given_field(lam_map);
                    return p;
                },
                [](MPI_Comm c, tvreg::mpi::SlabView v, float* dst, auto p, tvreg::RunControl& control) {
                    tvreg::mpi::pdsmooth(c, v, dst, p, control);
                });
        },
        py::arg("comm"), py::arg("slab"), py::arg("z0"), py::arg("lam"), py::arg("ng"), py::arg("lower"),
        py::arg("upper"), py::arg("norm"), py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("out"),
        py::arg("callback"), py::arg("threads"), py::arg("lam_map"));
    // rofsolve with this process's planes of the dual field: from `dual` (None: zero; else
    // 3 floats per voxel, the x, y and z components one after another) and, with
    // return_dual, the result's in the same layout. lam_map (None: lam everywhere) is a data
    // weight per voxel in the slab's memory order.
    m.def(
        "rofsolve",
        [](const py::object& comm, const py::array& slab, int64_t z0, double lam, double tol, double max_iter,
           double lower, double upper, const std::string& norm, double sx, double sy, double sz, py::array out,
           const py::object& callback, int threads, const FloatArray& lam_map, const FloatArray& dual,
           bool return_dual) {
            tvreg::RofInfo info{0, 0.0f};
            std::optional<py::array_t<float>> result;
            if (return_dual) {
                result.emplace(static_cast<py::ssize_t>(3 * slab.size()));
            }
            smooth_slab(
                comm, slab, z0, out, callback, threads,
                [&](MPI_Comm c) {
                    tvreg::RofParams p =
                        on_grid(tvreg_python::with_problem(tvreg::mpi::rofsolve_params(c, lam, tol, max_iter), lower,
                                                           upper, norm),
                                sx, sy, sz);
                    p.lambda_map = given_field(lam_map);
                    return p;
                },
                [&](MPI_Comm c, tvreg::mpi::SlabView v, float* dst, auto p, tvreg::RunControl& control) {
                    const tvreg::RofDual own{given_field(dual), result ? result->mutable_data() : nullptr};
                    info = tvreg::mpi::rofsolve(c, v, dst, p, own, control);
                });
            return py::make_tuple(info.iterations, info.gap, result ? py::object(*result) : py::object(py::none()));
        },
        py::arg("comm"), py::arg("slab"), py::arg("z0"), py::arg("lam"), py::arg("tol"), py::arg("max_iter"),
        py::arg("lower"), py::arg("upper"), py::arg("norm"), py::arg("sx"), py::arg("sy"), py::arg("sz"),
        py::arg("out"), py::arg("callback"), py::arg("threads"), py::arg("lam_map"), py::arg("dual"),
        py::arg("return_dual"));
}
