// The API's module calls: each picks a backend and hands the volume to that backend's
// driver of the module.
#include <cstdint>
#include <stdexcept>

#include "tvreg/tvreg.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_scan.h"
#include "gpu/gpu_drivers.h"  // declared in every build; defined only in builds with a GPU backend

namespace tvreg {
namespace {

// One backend's drivers. The CPU and the GPU drivers of a module take the same arguments,
// so either table can stand for the other.
struct Drivers {
    decltype(&detail::pocs_tv_cpu) pocs_tv;
    decltype(&detail::aw_pocs_tv_cpu) aw_pocs_tv;
    decltype(&detail::tvdenoising_cpu) tvdenoising;
    decltype(&detail::rofsolve_cpu) rofsolve;
};

constexpr Drivers kCpuDrivers{&detail::pocs_tv_cpu, &detail::aw_pocs_tv_cpu, &detail::tvdenoising_cpu,
                              &detail::rofsolve_cpu};
#if TV_HAS_CUDA
constexpr Drivers kGpuDrivers{&detail::pocs_tv_cuda, &detail::aw_pocs_tv_cuda, &detail::tvdenoising_cuda,
                              &detail::rofsolve_cuda};
#endif

// `cpu` builds have no GPU code at all; `cuda` and `sim` builds always use the GPU
// drivers; `auto` builds use them when the CUDA runtime reports a device.
bool gpu_selected()
{
#if !TV_HAS_CUDA
    return false;
#elif defined(TV_BACKEND_AUTO)
    return detail::cuda_device_present();
#else
    return true;
#endif
}

const Drivers& selected_drivers()
{
#if TV_HAS_CUDA
    if (gpu_selected()) {
        return kGpuDrivers;
    }
#endif
    return kCpuDrivers;
}

// The scan for NaN and infinite voxels where the volume is: on the host, or on the device.
detail::NonFiniteScan scan_where_it_is(const VolumeView& img)
{
    const int64_t n = img.nx * img.ny * img.nz;
#if TV_HAS_CUDA
    if (img.memory == Memory::Device) {
        return detail::scan_non_finite_cuda(img.data, n);
    }
#endif
    return detail::scan_non_finite(img.data, n);
}

// run(drivers, image_size) with the selected backend's drivers and the volume's extents as
// they take them. A volume without voxels runs nothing and gives a value-initialised
// result (rofsolve: no iterations, gap 0); one holding NaN or infinite voxels is refused
// before any work; one in device memory needs the GPU.
template <class Run>
auto run_module(const VolumeView& img, Run run) -> decltype(run(kCpuDrivers, nullptr))
{
    using Result = decltype(run(kCpuDrivers, nullptr));
    const int64_t image_size[3] = {img.nx, img.ny, img.nz};
    if (img.memory == Memory::Device && !gpu_selected()) {
        throw std::invalid_argument(TV_HAS_CUDA ? "the volume is in GPU memory, but no CUDA device is present"
                                                : "the volume is in GPU memory, but this build computes on the CPU");
    }
    if (img.nx <= 0 || img.ny <= 0 || img.nz <= 0) {
        return Result();
    }
    const detail::NonFiniteScan scan = scan_where_it_is(img);
    refuse_non_finite(scan.count, scan.first, img.nx, img.ny);
    return run(selected_drivers(), image_size);
}

}  // namespace

void gradstep(VolumeView img, float* dst, DescentParams p, RunControl& control)
{
    run_module(img, [&](const Drivers& d, const int64_t* size) {
        d.pocs_tv(img.data, dst, p.alpha, size, p.ng, control);
    });
}

void edgestep(VolumeView img, float* dst, EdgeParams p, RunControl& control)
{
    run_module(img, [&](const Drivers& d, const int64_t* size) {
        d.aw_pocs_tv(img.data, dst, p.alpha, size, p.ng, p.delta, control);
    });
}

void pdsmooth(VolumeView img, float* dst, SmoothParams p, RunControl& control)
{
    // The modules smooth on the voxel grid: unit spacing along every axis.
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    run_module(img, [&](const Drivers& d, const int64_t* size) {
        d.tvdenoising(img.data, dst, p.lambda, spacing, size, p.ng, control);
    });
}

RofInfo rofsolve(VolumeView img, float* dst, RofParams p, RunControl& control)
{
    return run_module(img, [&](const Drivers& d, const int64_t* size) {
        return d.rofsolve(img.data, dst, p, size, control);
    });
}

bool runs_on_gpu() { return gpu_selected(); }

}  // namespace tvreg
