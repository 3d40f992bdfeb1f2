// The Python front end: NumPy arrays in and out, Python exceptions for the API's errors.
// The computation runs with the GIL released; between iterations it takes the GIL briefly
// to see Ctrl-C and to call the caller's progress callback.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <new>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"
#include "python/binding_support.h"

#ifdef TV_SIM
#include <cuda_runtime.h>

#include "sim/tv_sim_control.h"
#endif

namespace py = pybind11;

namespace {

using tvreg_python::CallThreads;
using tvreg_python::PythonRunControl;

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

// The refusal of a volume with NaN or infinite voxels, the first one as numpy indexes img.
std::string non_finite_text(const tvreg::NonFiniteVolume& e, bool fortran)
{
    const std::array<int64_t, 3> index =
        fortran ? std::array<int64_t, 3>{e.x, e.y, e.z} : std::array<int64_t, 3>{e.z, e.y, e.x};
    return "img " + e.holds() + ", the first at img[" + std::to_string(index[0]) + ", " + std::to_string(index[1]) +
           ", " + std::to_string(index[2]) + "]";
}

// run(control) with the GIL released on `threads` CPU threads: a stop raises what made
// control stop the run, a volume with NaN or infinite voxels ValueError (its first voxel as
// numpy indexes img, in Fortran order or not).
template <class Run>
void run_released(const py::object& callback, int threads, bool fortran, Run run)
{
    PythonRunControl control(callback);
    try {
        py::gil_scoped_release released;
        const CallThreads call_threads(threads);
        run(control);
    } catch (const tvreg::Stopped&) {
        control.rethrow_cause();
    } catch (const tvreg::NonFiniteVolume& e) {
        throw py::value_error(non_finite_text(e, fortran));
    }
}

// Runs the module on img into a new array of its shape and order, on `threads` CPU threads.
template <class Run>
py::array smooth(const py::array& img, const py::object& callback, int threads, Run run)
{
    const Volume v = volume_of(img);
    const std::vector<py::ssize_t> shape(v.source.shape(), v.source.shape() + v.source.ndim());
    py::array out = v.fortran ? py::array(py::array_t<float, py::array::f_style>(shape))
                              : py::array(py::array_t<float, py::array::c_style>(shape));
    float* dst = static_cast<float*>(out.mutable_data());
    run_released(callback, threads, v.fortran, [&](tvreg::RunControl& control) {
        run(v.view, dst, control);
    });
    return out;
}

// A volume in GPU memory, from the CUDA array interface of a Python object: its data
// address, extents (x fastest) and whether it is in Fortran order (for messages).
struct DeviceVolume {
    uintptr_t data;
    int64_t nx;
    int64_t ny;
    int64_t nz;
    bool fortran;
};

// Runs the module on a volume in device memory into dst, also in device memory.
template <class Run>
void smooth_on_device(const DeviceVolume& v, uintptr_t dst, const py::object& callback, int threads, Run run)
{
    const tvreg::VolumeView view{reinterpret_cast<const float*>(v.data), v.nx, v.ny, v.nz, tvreg::Memory::Device};
    run_released(callback, threads, v.fortran, [&](tvreg::RunControl& control) {
        run(view, reinterpret_cast<float*>(dst), control);
    });
}

// The module with its checked parameters, on the buffers of `workspace` (a _Workspace) or,
// for None, on the call's own: module(view, dst, control). The workspace is taken while
// the GIL is held.
template <class Params, class Result>
auto with_workspace(const py::object& workspace,
                    Result (*module)(tvreg::VolumeView, float*, Params, tvreg::RunControl&),
                    Result (tvreg::Workspace::*method)(tvreg::VolumeView, float*, Params, tvreg::RunControl&), Params p)
{
    tvreg::Workspace* kept = workspace.is_none() ? nullptr : workspace.cast<tvreg::Workspace*>();
    return [=](tvreg::VolumeView view, float* dst, tvreg::RunControl& control) {
        return kept != nullptr ? (kept->*method)(view, dst, p, control) : module(view, dst, p, control);
    };
}

#ifdef TV_SIM
// Device memory of the CUDA stand-in for the tests of device arrays, and its counters.
void add_sim_hooks(py::module_& m)
{
    m.def("_sim_malloc", [](size_t floats) {
        void* p = nullptr;
        if (cudaMalloc(&p, floats * sizeof(float)) != cudaSuccess) {
            throw std::bad_alloc();
        }
        return reinterpret_cast<uintptr_t>(p);
    });
    m.def("_sim_free", [](uintptr_t p) {
        cudaFree(reinterpret_cast<void*>(p));
    });
    m.def("_sim_upload", [](uintptr_t p, const py::array_t<float, py::array::c_style | py::array::forcecast>& a) {
        cudaMemcpy(reinterpret_cast<void*>(p), a.data(), a.size() * sizeof(float), cudaMemcpyHostToDevice);
    });
    m.def("_sim_download", [](uintptr_t p, size_t floats) {
        py::array_t<float> a(static_cast<py::ssize_t>(floats));
        cudaMemcpy(a.mutable_data(), reinterpret_cast<void*>(p), floats * sizeof(float), cudaMemcpyDeviceToHost);
        return a;
    });
    m.def("_sim_reset", [] {
        tv_sim_reset_counters();
    });
    // All devices' counters, or one device's.
    m.def(
        "_sim_counters",
        [](int device) {
            const SimCounters c = device < 0 ? tv_sim_counters() : tv_sim_device_counters(device);
            py::dict d;
            d["launches"] = c.launches;
            d["h2d"] = c.h2d;
            d["d2h"] = c.d2h;
            d["d2d"] = c.d2d;
            d["peer"] = c.peer;
            d["mallocs"] = c.mallocs;
            return d;
        },
        py::arg("device") = -1);
    m.def("_sim_set_devices", &tv_sim_set_devices);
    m.def("_sim_live_buffers", &tv_sim_live_buffers);
}
#endif

}  // namespace

PYBIND11_MODULE(_tvreg, m)
{
    m.doc() = "Total-variation smoothing of 3-D volumes: the compiled core of the tvreg package.";
    tvreg_python::register_core_errors();
    const auto gradstep = [](const py::object& workspace, double alpha, double ng) {
        return with_workspace(workspace, &tvreg::gradstep, &tvreg::Workspace::gradstep,
                              tvreg::gradstep_params(alpha, ng));
    };
    const auto edgestep = [](const py::object& workspace, double alpha, double ng, double delta) {
        return with_workspace(workspace, &tvreg::edgestep, &tvreg::Workspace::edgestep,
                              tvreg::edgestep_params(alpha, ng, delta));
    };
    const auto pdsmooth = [](const py::object& workspace, double lam, double ng) {
        return with_workspace(workspace, &tvreg::pdsmooth, &tvreg::Workspace::pdsmooth,
                              tvreg::pdsmooth_params(lam, ng));
    };
    const auto rofsolve = [](const py::object& workspace, double lam, double tol, double max_iter) {
        return with_workspace(workspace, &tvreg::rofsolve, &tvreg::Workspace::rofsolve,
                              tvreg::rofsolve_params(lam, tol, max_iter));
    };
    m.def(
        "gradstep",
        [=](const py::array& img, double alpha, double ng, const py::object& callback, int threads,
            const py::object& workspace) {
            return smooth(img, callback, threads, gradstep(workspace, alpha, ng));
        },
        py::arg("img"), py::arg("alpha"), py::arg("ng"), py::arg("callback"), py::arg("threads"), py::arg("workspace"));
    m.def(
        "edgestep",
        [=](const py::array& img, double alpha, double ng, double delta, const py::object& callback, int threads,
            const py::object& workspace) {
            return smooth(img, callback, threads, edgestep(workspace, alpha, ng, delta));
        },
        py::arg("img"), py::arg("alpha"), py::arg("ng"), py::arg("delta"), py::arg("callback"), py::arg("threads"),
        py::arg("workspace"));
    m.def(
        "pdsmooth",
        [=](const py::array& img, double lam, double ng, const py::object& callback, int threads,
            const py::object& workspace) {
            return smooth(img, callback, threads, pdsmooth(workspace, lam, ng));
        },
        py::arg("img"), py::arg("lam"), py::arg("ng"), py::arg("callback"), py::arg("threads"), py::arg("workspace"));
    m.def(
        "rofsolve",
        [=](const py::array& img, double lam, double tol, double max_iter, const py::object& callback, int threads,
            const py::object& workspace) {
            const auto module = rofsolve(workspace, lam, tol, max_iter);
            tvreg::RofInfo info{0, 0.0f};
            py::array out = smooth(img, callback, threads, [&](tvreg::VolumeView v, float* dst, tvreg::RunControl& c) {
                info = module(v, dst, c);
            });
            return py::make_tuple(out, info.iterations, info.gap);
        },
        py::arg("img"), py::arg("lam"), py::arg("tol"), py::arg("max_iter"), py::arg("callback"), py::arg("threads"),
        py::arg("workspace"));
    m.def(
        "estimate_sigma",
        [](const py::array& img, int threads) {
            const Volume v = volume_of(img);
            double sigma = 0.0;
            run_released(py::none(), threads, v.fortran, [&](tvreg::RunControl&) {
                sigma = tvreg::estimate_sigma(v.view);
            });
            return sigma;
        },
        py::arg("img"), py::arg("threads"));
    py::class_<tvreg::Workspace>(m, "_Workspace").def(py::init<>()).def("release", &tvreg::Workspace::release);
    // The modules on volumes in GPU memory: (data, nx, ny, nz, fortran) and the result's address.
    py::class_<DeviceVolume>(m, "_DeviceVolume")
        .def(py::init([](uintptr_t data, int64_t nx, int64_t ny, int64_t nz, bool fortran) {
            return DeviceVolume{data, nx, ny, nz, fortran};
        }));
    m.def("gradstep_on_device", [=](const DeviceVolume& v, uintptr_t dst, double alpha, double ng,
                                    const py::object& callback, int threads, const py::object& workspace) {
        smooth_on_device(v, dst, callback, threads, gradstep(workspace, alpha, ng));
    });
    m.def("edgestep_on_device", [=](const DeviceVolume& v, uintptr_t dst, double alpha, double ng, double delta,
                                    const py::object& callback, int threads, const py::object& workspace) {
        smooth_on_device(v, dst, callback, threads, edgestep(workspace, alpha, ng, delta));
    });
    m.def("pdsmooth_on_device", [=](const DeviceVolume& v, uintptr_t dst, double lam, double ng,
                                    const py::object& callback, int threads, const py::object& workspace) {
        smooth_on_device(v, dst, callback, threads, pdsmooth(workspace, lam, ng));
    });
    m.def("rofsolve_on_device", [=](const DeviceVolume& v, uintptr_t dst, double lam, double tol, double max_iter,
                                    const py::object& callback, int threads, const py::object& workspace) {
        const auto module = rofsolve(workspace, lam, tol, max_iter);
        tvreg::RofInfo info{0, 0.0f};
        smooth_on_device(v, dst, callback, threads, [&](tvreg::VolumeView view, float* d, tvreg::RunControl& c) {
            info = module(view, d, c);
        });
        return py::make_tuple(info.iterations, info.gap);
    });
#ifdef TV_SIM
    add_sim_hooks(m);
#endif
    m.def("backend", [] {
        return tvreg::runs_on_gpu() ? "gpu" : "cpu";
    });
    m.def("_set_gpu_devices", &tvreg::set_gpu_devices);
    m.def("_gpu_devices", [] {
        py::list listed;
        for (const tvreg::GpuDevice& d : tvreg::gpu_devices()) {
            listed.append(py::make_tuple(d.index, d.name, d.free_bytes, d.total_bytes));
        }
        return listed;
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
