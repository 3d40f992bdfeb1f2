// The Python front end: NumPy arrays in and out, Python exceptions for the API's errors.
// The computation runs with the GIL released; between iterations it takes the GIL briefly
// to see Ctrl-C and to call the caller's progress callback.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <new>
#include <optional>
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

// The volumes of a float32 or float64 array read in place: the fastest-varying axis is x
// (the last of a C-ordered array, the first of a Fortran-ordered one). A 2-D array is one
// plane, a 3-D one a volume, a 4-D one a batch of volumes along its slowest axis (the first
// in C order, the last in Fortran order); with `slices`, each plane is an image of its own.
// Any other array is copied into C order first. The result is allocated in the same order,
// shape and dtype.
struct Volumes {
    py::array source;  // what the view points into
    tvreg::BatchView view;
    bool fortran;
};

// The extents of the volumes of an array of `shape` x fastest: (nx, ny, nz, count), 1 where
// it has no such axis; with `slices`, planes (nz = 1).
std::array<int64_t, 4> batch_extents(const std::vector<int64_t>& shape, bool fortran, bool slices)
{
    std::array<int64_t, 4> e{1, 1, 1, 1};
    for (size_t k = 0; k < shape.size(); ++k) {
        e[k] = shape[fortran ? k : shape.size() - 1 - k];
    }
    if (slices) {
        e = {e[0], e[1], 1, e[2] * e[3]};
    }
    return e;
}

// The refusal of an array of fewer than 2 or more than `most` dimensions.
void require_dimensions(const py::array& img, py::ssize_t most)
{
    if (img.ndim() < 2 || img.ndim() > most) {
        throw py::value_error("Image is not 3D: img has " + std::to_string(img.ndim()) +
                              " dimensions (a 2-D array is smoothed as one plane)");
    }
}

Volumes volumes_of(const py::array& img, bool slices)
{
    const bool single = tvreg_python::holds<float>(img);
    if (!single && !tvreg_python::holds<double>(img)) {
        tvreg_python::refuse_dtype(img, "img");
    }
    require_dimensions(img, 4);
    const bool c_order = img.flags() & py::array::c_style;
    const bool fortran = !c_order && (img.flags() & py::array::f_style);
    py::array source =
        c_order || fortran ? img : py::array(py::module_::import("numpy").attr("ascontiguousarray")(img));
    const std::array<int64_t, 4> e =
        batch_extents(std::vector<int64_t>(source.shape(), source.shape() + source.ndim()), fortran, slices);
    const tvreg::BatchView view{source.data(),
                                e[0],
                                e[1],
                                e[2],
                                e[3],
                                tvreg::Memory::Host,
                                single ? tvreg::Precision::Single : tvreg::Precision::Double};
    return Volumes{source, view, fortran};
}

// The index of voxel (x, y, z) of volume `volume` of a batch of extents (nx, ny, nz) in an
// array of `shape` (2-D arrays as (1, ny, nx) or (nx, ny, 1)), in its order of axes.
std::string index_in(const std::vector<int64_t>& shape, bool fortran, const tvreg::NonFiniteVolume& e,
                     const tvreg::BatchView& b)
{
    int64_t at = ((e.volume * b.nz + e.z) * b.ny + e.y) * b.nx + e.x;
    std::vector<int64_t> index(shape.size());
    for (size_t k = 0; k < shape.size(); ++k) {
        const size_t axis = fortran ? k : shape.size() - 1 - k;
        index[axis] = at % shape[axis];
        at /= shape[axis];
    }
    std::string text;
    for (size_t k = 0; k < index.size(); ++k) {
        text += (k > 0 ? ", " : "") + std::to_string(index[k]);
    }
    return text;
}

// The shape of an array as its refusals index it: a plane as a volume of one plane.
std::vector<int64_t> indexed_shape(std::vector<int64_t> shape, bool fortran)
{
    if (shape.size() == 2) {
        shape.insert(fortran ? shape.end() : shape.begin(), 1);
    }
    return shape;
}

// The shape of the array of v as its refusals index it.
std::vector<int64_t> shape_indexed(const Volumes& v)
{
    return indexed_shape(std::vector<int64_t>(v.source.shape(), v.source.shape() + v.source.ndim()), v.fortran);
}

// The refusal of a volume with NaN or infinite voxels, the first one as numpy indexes img.
std::string non_finite_text(const tvreg::NonFiniteVolume& e, const std::vector<int64_t>& shape, bool fortran,
                            const tvreg::BatchView& b)
{
    return "img " + e.holds() + ", the first at img[" + index_in(shape, fortran, e, b) + "]";
}

// run(control) with the GIL released on `threads` CPU threads: a stop raises what made
// control stop the run, a volume with NaN or infinite voxels ValueError (its first voxel as
// numpy indexes img, of `shape` in Fortran order or not, holding the batch b).
template <class Run>
void run_released(const py::object& callback, int threads, const std::vector<int64_t>& shape, bool fortran,
                  const tvreg::BatchView& b, Run run)
{
    PythonRunControl control(callback);
    try {
        py::gil_scoped_release released;
        const CallThreads call_threads(threads);
        run(control);
    } catch (const tvreg::Stopped&) {
        control.rethrow_cause();
    } catch (const tvreg::NonFiniteVolume& e) {
        throw py::value_error(non_finite_text(e, shape, fortran, b));
    }
}

// A new array of a's shape, dtype and memory order (C or Fortran).
py::array empty_like(const py::array& a, bool fortran)
{
    return py::module_::import("numpy").attr("empty")(
        py::tuple(py::cast(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()))), a.dtype(), fortran ? "F" : "C");
}

// Runs the module on img (each plane on its own with `slices`) into a new array of its
// shape, dtype and order, on `threads` CPU threads.
template <class Run>
py::array smooth(const py::array& img, bool slices, const py::object& callback, int threads, Run run)
{
    const Volumes v = volumes_of(img, slices);
    py::array out = empty_like(v.source, v.fortran);
    void* dst = out.mutable_data();
    run_released(callback, threads, shape_indexed(v), v.fortran, v.view, [&](tvreg::RunControl& control) {
        run(v.view, dst, control);
    });
    return out;
}

// Volumes in GPU memory, from the CUDA array interface of a Python object: its data
// address, shape (2-D to 4-D, read as volumes_of reads an array), whether it is in Fortran
// order, whether each plane is an image of its own and whether it holds doubles.
struct DeviceVolume {
    uintptr_t data;
    std::vector<int64_t> shape;
    bool fortran;
    bool slices;
    bool doubles;
};

// Runs the module on volumes in device memory into dst, also in device memory.
template <class Run>
void smooth_on_device(const DeviceVolume& v, uintptr_t dst, const py::object& callback, int threads, Run run)
{
    const std::array<int64_t, 4> e = batch_extents(v.shape, v.fortran, v.slices);
    const tvreg::BatchView view{reinterpret_cast<const void*>(v.data),
                                e[0],
                                e[1],
                                e[2],
                                e[3],
                                tvreg::Memory::Device,
                                v.doubles ? tvreg::Precision::Double : tvreg::Precision::Single};
    run_released(callback, threads, indexed_shape(v.shape, v.fortran), v.fortran, view,
                 [&](tvreg::RunControl& control) {
                     run(view, reinterpret_cast<void*>(dst), control);
                 });
}

// The module with its checked parameters, on the buffers of `workspace` (a _Workspace) or,
// for None, on the call's own: module(view, dst, control). The workspace is taken while
// the GIL is held.
template <class Params, class Result>
auto with_workspace(const py::object& workspace, Result (*module)(tvreg::BatchView, void*, Params, tvreg::RunControl&),
                    Result (tvreg::Workspace::*method)(tvreg::BatchView, void*, Params, tvreg::RunControl&), Params p)
{
    tvreg::Workspace* kept = workspace.is_none() ? nullptr : workspace.cast<tvreg::Workspace*>();
    return [=](tvreg::BatchView view, void* dst, tvreg::RunControl& control) {
        return kept != nullptr ? (kept->*method)(view, dst, p, control) : module(view, dst, p, control);
    };
}

// A data weight per voxel beside volumes in GPU memory, as the core takes it: null for None,
// the address of a float32 GPU array, or the floats of a float32 numpy array in C order
// (which the caller's argument keeps alive).
const float* weight_map(const py::object& lam_map)
{
    if (lam_map.is_none()) {
        return nullptr;
    }
    if (py::isinstance<py::int_>(lam_map)) {
        return reinterpret_cast<const float*>(lam_map.cast<uintptr_t>());
    }
    const auto host = lam_map.cast<py::array>();
    if (!host.dtype().is(py::dtype::of<float>()) || (host.flags() & py::array::c_style) == 0) {
        throw py::type_error("lam_map must be a C-ordered float32 array or a device address");
    }
    return static_cast<const float*>(host.data());
}

// rofsolve's (iterations, gap) of each volume.
py::list info_list(const std::vector<tvreg::RofInfo>& infos)
{
    py::list listed;
    for (const tvreg::RofInfo& info : infos) {
        listed.append(py::make_tuple(info.iterations, info.gap));
    }
    return listed;
}

// The parameters p on the grid of steps (sx, sy, sz) along x, y and z, checked.
template <class Params>
Params on_grid(Params p, double sx, double sy, double sz)
{
    p.spacing = tvreg::voxel_spacing(sx, sy, sz);
    return p;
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
    // The nth device allocation from now on fails with "out of memory".
    m.def("_sim_fail_nth_malloc", [](int64_t nth) {
        tv_sim_fail_nth(SimCall::Malloc, nth);
    });
    m.def("_sim_clear_faults", &tv_sim_clear_faults);
    m.def("_sim_live_buffers", &tv_sim_live_buffers);
}
#endif

}  // namespace

PYBIND11_MODULE(_tvreg, m)
{
    m.doc() = "Total-variation smoothing of 3-D volumes: the compiled core of the tvreg package.";
    tvreg_python::register_core_errors();
    // Each module's parameters, then the grid steps (sx, sy, sz) along x, y and z.
    const auto gradstep = [](const py::object& workspace, double alpha, double ng, double sx, double sy, double sz) {
        return with_workspace(workspace, &tvreg::gradstep, &tvreg::Workspace::gradstep,
                              on_grid(tvreg::gradstep_params(alpha, ng), sx, sy, sz));
    };
    const auto edgestep = [](const py::object& workspace, double alpha, double ng, double delta, double sx, double sy,
                             double sz) {
        return with_workspace(workspace, &tvreg::edgestep, &tvreg::Workspace::edgestep,
                              on_grid(tvreg::edgestep_params(alpha, ng, delta), sx, sy, sz));
    };
    // pdsmooth and rofsolve take their bounds and norm after their own parameters.
    const auto pdsmooth_params = [](double lam, double ng, double lower, double upper, const std::string& norm,
                                    double sx, double sy, double sz) {
        return on_grid(tvreg_python::with_problem(tvreg::pdsmooth_params(lam, ng), lower, upper, norm), sx, sy, sz);
    };
    const auto rofsolve_params = [](double lam, double tol, double max_iter, double lower, double upper,
                                    const std::string& norm, double sx, double sy, double sz) {
        return on_grid(tvreg_python::with_problem(tvreg::rofsolve_params(lam, tol, max_iter), lower, upper, norm), sx,
                       sy, sz);
    };
    m.def(
        "gradstep",
        [=](const py::array& img, bool slices, double alpha, double ng, double sx, double sy, double sz,
            const py::object& callback, int threads, const py::object& workspace) {
            return smooth(img, slices, callback, threads, gradstep(workspace, alpha, ng, sx, sy, sz));
        },
        py::arg("img"), py::arg("slices"), py::arg("alpha"), py::arg("ng"), py::arg("sx"), py::arg("sy"), py::arg("sz"),
        py::arg("callback"), py::arg("threads"), py::arg("workspace"));
    m.def(
        "edgestep",
        [=](const py::array& img, bool slices, double alpha, double ng, double delta, double sx, double sy, double sz,
            const py::object& callback, int threads, const py::object& workspace) {
            return smooth(img, slices, callback, threads, edgestep(workspace, alpha, ng, delta, sx, sy, sz));
        },
        py::arg("img"), py::arg("slices"), py::arg("alpha"), py::arg("ng"), py::arg("delta"), py::arg("sx"),
        py::arg("sy"), py::arg("sz"), py::arg("callback"), py::arg("threads"), py::arg("workspace"));
    m.def(
        "pdsmooth",
        [=](const py::array& img, bool slices, double lam, double ng, double lower, double upper,
            const std::string& norm, double sx, double sy, double sz, const py::object& callback, int threads,
            const py::object& workspace, const std::optional<py::array_t<float, py::array::c_style>>& lam_map) {
            tvreg::SmoothParams p = pdsmooth_params(lam, ng, lower, upper, norm, sx, sy, sz);
            p.lambda_map = lam_map ? lam_map->data() : nullptr;
            return smooth(img, slices, callback, threads,
                          with_workspace(workspace, &tvreg::pdsmooth, &tvreg::Workspace::pdsmooth, p));
        },
        py::arg("img"), py::arg("slices"), py::arg("lam"), py::arg("ng"), py::arg("lower"), py::arg("upper"),
        py::arg("norm"), py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("callback"), py::arg("threads"),
        py::arg("workspace"), py::arg("lam_map"));
    // rofsolve with its dual field: from `dual` (None: zero; else 3 floats per voxel, the x,
    // y and z components one after another, as the core takes them) and, with return_dual,
    // the result's in the same layout; or, with warm_start, from the one the workspace kept.
    // lam_map (None: lam everywhere) is a data weight per voxel in img's memory order.
    m.def(
        "rofsolve",
        [=](const py::array& img, bool slices, double lam, double tol, double max_iter, double lower, double upper,
            const std::string& norm, double sx, double sy, double sz, const py::object& callback, int threads,
            const py::object& workspace, bool warm_start,
            const std::optional<py::array_t<float, py::array::c_style>>& dual, bool return_dual,
            const std::optional<py::array_t<float, py::array::c_style>>& lam_map) {
            tvreg::RofParams params = rofsolve_params(lam, tol, max_iter, lower, upper, norm, sx, sy, sz);
            params.lambda_map = lam_map ? lam_map->data() : nullptr;
            tvreg::Workspace* kept = workspace.is_none() ? nullptr : workspace.cast<tvreg::Workspace*>();
            std::optional<py::array_t<float>> result;
            if (return_dual) {
                result.emplace(static_cast<py::ssize_t>(3 * img.size()));
            }
            const tvreg::RofDual given{dual ? dual->data() : nullptr, result ? result->mutable_data() : nullptr};
            std::vector<tvreg::RofInfo> infos;
            py::array out =
                smooth(img, slices, callback, threads, [&](tvreg::BatchView v, void* dst, tvreg::RunControl& c) {
                    if (kept != nullptr) {
                        infos = kept->rofsolve(v, dst, params,
                                               warm_start ? tvreg::WarmStart::On : tvreg::WarmStart::Off, c);
                    } else {
                        infos = tvreg::rofsolve(v, dst, params, given, c);
                    }
                });
            return py::make_tuple(out, info_list(infos), result ? py::object(*result) : py::object(py::none()));
        },
        py::arg("img"), py::arg("slices"), py::arg("lam"), py::arg("tol"), py::arg("max_iter"), py::arg("lower"),
        py::arg("upper"), py::arg("norm"), py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("callback"),
        py::arg("threads"), py::arg("workspace"), py::arg("warm_start"), py::arg("dual"), py::arg("return_dual"),
        py::arg("lam_map"));
    m.def(
        "estimate_sigma",
        [](const py::array& img, int threads) {
            const Volumes v = volumes_of(img, false);
            double sigma = 0.0;
            run_released(py::none(), threads, shape_indexed(v), v.fortran, v.view, [&](tvreg::RunControl&) {
                sigma = tvreg::estimate_sigma(v.view);
            });
            return sigma;
        },
        py::arg("img"), py::arg("threads"));
    // The values a module takes from the noise's sigma on a volume of `shape` (2-D or 3-D),
    // with those given (None: not given) kept, in the order the module takes them.
    m.def("_values_from_noise",
          [](const std::string& module, double sigma, const std::vector<int64_t>& shape, std::optional<double> first,
             std::optional<double> second, std::optional<double> third) {
              const tvreg::VolumeView v{nullptr, shape.at(0), shape.at(1), shape.size() > 2 ? shape[2] : 1};
              if (module == "gradstep") {
                  const tvreg::DescentValues d = tvreg::gradstep_values(sigma, v, first, second);
                  return std::vector<double>{d.alpha, d.ng};
              }
              if (module == "edgestep") {
                  const tvreg::EdgeValues e = tvreg::edgestep_values(sigma, v, first, second, third);
                  return std::vector<double>{e.alpha, e.ng, e.delta};
              }
              if (module == "pdsmooth") {
                  const tvreg::SmoothValues p = tvreg::pdsmooth_values(sigma, v, first, second);
                  return std::vector<double>{p.lambda, p.ng};
              }
              return std::vector<double>{first.value_or(tvreg::lambda_for_noise(sigma, v))};
          });
    py::class_<tvreg::Workspace>(m, "_Workspace").def(py::init<>()).def("release", &tvreg::Workspace::release);
    // The modules on volumes in GPU memory: (data, shape, fortran, slices, doubles) and the
    // result's address.
    py::class_<DeviceVolume>(m, "_DeviceVolume")
        .def(py::init([](uintptr_t data, std::vector<int64_t> shape, bool fortran, bool slices, bool doubles) {
            return DeviceVolume{data, std::move(shape), fortran, slices, doubles};
        }));
    m.def("gradstep_on_device", [=](const DeviceVolume& v, uintptr_t dst, double alpha, double ng, double sx, double sy,
                                    double sz, const py::object& callback, int threads, const py::object& workspace) {
        smooth_on_device(v, dst, callback, threads, gradstep(workspace, alpha, ng, sx, sy, sz));
    });
    m.def("edgestep_on_device",
          [=](const DeviceVolume& v, uintptr_t dst, double alpha, double ng, double delta, double sx, double sy,
              double sz, const py::object& callback, int threads, const py::object& workspace) {
              smooth_on_device(v, dst, callback, threads, edgestep(workspace, alpha, ng, delta, sx, sy, sz));
          });
    // pdsmooth and rofsolve take lam_map (None: lam everywhere), a data weight per voxel in
    // img's memory order: the address of a float32 GPU array on img's device, or a float32
    // numpy array.
    m.def("pdsmooth_on_device",
          [=](const DeviceVolume& v, uintptr_t dst, double lam, double ng, double lower, double upper,
              const std::string& norm, double sx, double sy, double sz, const py::object& callback, int threads,
              const py::object& workspace, const py::object& lam_map) {
              tvreg::SmoothParams p = pdsmooth_params(lam, ng, lower, upper, norm, sx, sy, sz);
              p.lambda_map = weight_map(lam_map);
              smooth_on_device(v, dst, callback, threads,
                               with_workspace(workspace, &tvreg::pdsmooth, &tvreg::Workspace::pdsmooth, p));
          });
    m.def("rofsolve_on_device", [=](const DeviceVolume& v, uintptr_t dst, double lam, double tol, double max_iter,
                                    double lower, double upper, const std::string& norm, double sx, double sy,
                                    double sz, const py::object& callback, int threads, const py::object& workspace,
                                    bool warm_start, const py::object& lam_map) {
        tvreg::RofParams params = rofsolve_params(lam, tol, max_iter, lower, upper, norm, sx, sy, sz);
        params.lambda_map = weight_map(lam_map);
        tvreg::Workspace* kept = workspace.is_none() ? nullptr : workspace.cast<tvreg::Workspace*>();
        const tvreg::WarmStart warm = warm_start ? tvreg::WarmStart::On : tvreg::WarmStart::Off;
        std::vector<tvreg::RofInfo> infos;
        smooth_on_device(v, dst, callback, threads, [&](tvreg::BatchView view, void* d, tvreg::RunControl& c) {
            infos = kept != nullptr ? kept->rofsolve(view, d, params, warm, c) : tvreg::rofsolve(view, d, params, c);
        });
        return info_list(infos);
    });
#ifdef TV_SIM
    add_sim_hooks(m);
#endif
    // The name of a TV norm, checked as the modules check it.
    m.def("_checked_norm", [](const std::string& norm) {
        tvreg::tv_norm(norm);
        return norm;
    });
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
    m.def("_configuration", [] {
        const tvreg::Configuration c = tvreg::configuration();
        return py::make_tuple(tvreg::configuration_text(c), c.reason);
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
