// The API's module calls: each picks a backend and hands the volume to that backend's
// driver of the module.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "tvreg/tvreg.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_scan.h"
#include "gpu/gpu_drivers.h"  // declared in every build; defined only in builds with a GPU backend
#if TV_HAS_CUDA
#include "gpu/gpu_runtime.h"
#endif

namespace tvreg {
namespace {

using detail::DevicePool;

// One backend's drivers, with the device buffers a workspace keeps (null: the call's own).
// The CPU and the GPU drivers of a module take the same arguments, so either table can
// stand for the other; the CPU drivers keep nothing.
struct Drivers {
    decltype(&detail::pocs_tv_cuda_kept) pocs_tv;
    decltype(&detail::aw_pocs_tv_cuda_kept) aw_pocs_tv;
    decltype(&detail::tvdenoising_cuda_kept) tvdenoising;
    decltype(&detail::rofsolve_cuda_kept) rofsolve;
};

constexpr Drivers kCpuDrivers{
    [](const float* img, float* dst, float alpha, const int64_t* size, int32_t ng, RunControl& c, DevicePool*) {
        detail::pocs_tv_cpu(img, dst, alpha, size, ng, c);
    },
    [](const float* img, float* dst, float alpha, const int64_t* size, int32_t ng, float delta, RunControl& c,
       DevicePool*) {
        detail::aw_pocs_tv_cpu(img, dst, alpha, size, ng, delta, c);
    },
    [](const float* img, float* dst, float lambda, const float* spacing, const int64_t* size, int32_t ng, RunControl& c,
       DevicePool*) {
        detail::tvdenoising_cpu(img, dst, lambda, spacing, size, ng, c);
    },
    [](const float* img, float* dst, RofParams p, const int64_t* size, RunControl& c, DevicePool*) {
        return detail::rofsolve_cpu(img, dst, p, size, c);
    }};
#if TV_HAS_CUDA
constexpr Drivers kGpuDrivers{&detail::pocs_tv_cuda_kept, &detail::aw_pocs_tv_cuda_kept, &detail::tvdenoising_cuda_kept,
                              &detail::rofsolve_cuda_kept};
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
detail::NonFiniteScan scan_where_it_is(const VolumeView& img, [[maybe_unused]] DevicePool* kept)
{
    const int64_t n = img.nx * img.ny * img.nz;
#if TV_HAS_CUDA
    if (img.memory == Memory::Device) {
        return detail::scan_non_finite_cuda(img.data, n, kept);
    }
#endif
    return detail::scan_non_finite(img.data, n);
}

// run(drivers, image_size) with the selected backend's drivers and the volume's extents as
// they take them. A volume without voxels runs nothing and gives a value-initialised
// result (rofsolve: no iterations, gap 0); one holding NaN or infinite voxels is refused
// before any work; one in device memory needs the GPU.
template <class Run>
auto run_module(const VolumeView& img, DevicePool* kept, Run run) -> decltype(run(kCpuDrivers, nullptr))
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
    const detail::NonFiniteScan scan = scan_where_it_is(img, kept);
    refuse_non_finite(scan.count, scan.first, img.nx, img.ny);
    return run(selected_drivers(), image_size);
}

// The modules with the device buffers `kept` (a workspace's; null: the call's own).
void gradstep_kept(VolumeView img, float* dst, DescentParams p, RunControl& control, DevicePool* kept)
{
    run_module(img, kept, [&](const Drivers& d, const int64_t* size) {
        d.pocs_tv(img.data, dst, p.alpha, size, p.ng, control, kept);
    });
}

void edgestep_kept(VolumeView img, float* dst, EdgeParams p, RunControl& control, DevicePool* kept)
{
    run_module(img, kept, [&](const Drivers& d, const int64_t* size) {
        d.aw_pocs_tv(img.data, dst, p.alpha, size, p.ng, p.delta, control, kept);
    });
}

void pdsmooth_kept(VolumeView img, float* dst, SmoothParams p, RunControl& control, DevicePool* kept)
{
    // The modules smooth on the voxel grid: unit spacing along every axis.
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    run_module(img, kept, [&](const Drivers& d, const int64_t* size) {
        d.tvdenoising(img.data, dst, p.lambda, spacing, size, p.ng, control, kept);
    });
}

RofInfo rofsolve_kept(VolumeView img, float* dst, RofParams p, RunControl& control, DevicePool* kept)
{
    return run_module(img, kept, [&](const Drivers& d, const int64_t* size) {
        return d.rofsolve(img.data, dst, p, size, control, kept);
    });
}

}  // namespace

void gradstep(VolumeView img, float* dst, DescentParams p, RunControl& control)
{
    gradstep_kept(img, dst, p, control, nullptr);
}

void edgestep(VolumeView img, float* dst, EdgeParams p, RunControl& control)
{
    edgestep_kept(img, dst, p, control, nullptr);
}

void pdsmooth(VolumeView img, float* dst, SmoothParams p, RunControl& control)
{
    pdsmooth_kept(img, dst, p, control, nullptr);
}

RofInfo rofsolve(VolumeView img, float* dst, RofParams p, RunControl& control)
{
    return rofsolve_kept(img, dst, p, control, nullptr);
}

// What a workspace keeps: the device buffers, in builds with a GPU backend.
struct Workspace::Kept {
#if TV_HAS_CUDA
    DevicePool pool;
#endif
    DevicePool* device_pool()
    {
#if TV_HAS_CUDA
        return &pool;
#else
        return nullptr;
#endif
    }
};

Workspace::Workspace() : kept_(std::make_unique<Kept>()) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

void Workspace::gradstep(VolumeView img, float* dst, DescentParams p, RunControl& control)
{
    gradstep_kept(img, dst, p, control, kept_->device_pool());
}

void Workspace::edgestep(VolumeView img, float* dst, EdgeParams p, RunControl& control)
{
    edgestep_kept(img, dst, p, control, kept_->device_pool());
}

void Workspace::pdsmooth(VolumeView img, float* dst, SmoothParams p, RunControl& control)
{
    pdsmooth_kept(img, dst, p, control, kept_->device_pool());
}

RofInfo Workspace::rofsolve(VolumeView img, float* dst, RofParams p, RunControl& control)
{
    return rofsolve_kept(img, dst, p, control, kept_->device_pool());
}

void Workspace::release() { kept_ = std::make_unique<Kept>(); }

bool runs_on_gpu() { return gpu_selected(); }

}  // namespace tvreg
