// The API's module calls: each picks a backend and hands the volume to that backend's
// driver of the module.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tvreg/tvreg.h"
#include "core/device_choice.h"
#include "core/kept_modules.h"
#include "core/overflow_bounds.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_scan.h"
#include "gpu/gpu_drivers.h"  // declared in every build; defined only in builds with a GPU backend
#if TV_HAS_CUDA
#include "gpu/check_labels.h"
#include "gpu/device_dual.h"
#include "gpu/device_slabs.h"
#include "gpu/gpu_runtime.h"
#endif

namespace tvreg {
namespace {

using detail::DevicePool;
using detail::DevicePools;

// One backend's drivers, with the device buffers a workspace keeps (null: the call's own).
// The CPU and the GPU drivers of a module take the same arguments, so either table can
// stand for the other; the CPU's take the workspace's fields instead.
struct Drivers {
    std::function<std::remove_pointer_t<decltype(&detail::pocs_tv_cuda_kept)>> pocs_tv;
    std::function<std::remove_pointer_t<decltype(&detail::aw_pocs_tv_cuda_kept)>> aw_pocs_tv;
    std::function<std::remove_pointer_t<decltype(&detail::tvdenoising_cuda_kept)>> tvdenoising;
    std::function<std::remove_pointer_t<decltype(&detail::rofsolve_cuda_kept)>> rofsolve;
};

// The CPU drivers on the fields `kept` (null: each call's own); rofsolve's hands its scan
// of the volume, made in its first pass, to check.
Drivers cpu_drivers(detail::FieldPool* kept, const detail::VolumeCheck& check)
{
    return Drivers{
        [kept](const float* img, float* dst, float alpha, const float* spacing, const int64_t* size, int32_t ng,
               RunControl& c, DevicePool*) {
            detail::pocs_tv_cpu_kept(img, dst, alpha, spacing, size, ng, c, kept);
        },
        [kept](const float* img, float* dst, float alpha, const float* spacing, const int64_t* size, int32_t ng,
               float delta, RunControl& c, DevicePool*) {
            detail::aw_pocs_tv_cpu_kept(img, dst, alpha, spacing, size, ng, delta, c, kept);
        },
        [kept](const float* img, float* dst, SmoothParams p, const int64_t* size, RunControl& c, DevicePool*) {
            detail::tvdenoising_cpu_kept(img, dst, p, size, c, kept);
        },
        [kept, check](const float* img, float* dst, RofParams p, const int64_t* size, RunControl& c, DevicePool*,
                      const RofDual& dual, detail::DeviceDual*) {
            return detail::rofsolve_cpu_kept(img, dst, p, size, c, dual, kept, check);
        }};
}

// Whether the module's CPU driver scans the volume itself, in its first pass (rofsolve,
// whose copy of the volume into its scratch is that pass), instead of in a pass of its own.
template <class Params>
constexpr bool cpu_driver_scans(const Params&)
{
    return std::is_same_v<Params, RofParams>;
}
#if TV_HAS_CUDA
const Drivers kGpuDrivers{&detail::pocs_tv_cuda_kept, &detail::aw_pocs_tv_cuda_kept, &detail::tvdenoising_cuda_kept,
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

// The devices set_gpu_devices() chose for the calling thread's calls; empty: the default.
thread_local std::vector<int> t_devices;

#if TV_HAS_CUDA
// The runtime's text for the devices it reports: "2 devices (0 to 1)".
std::string devices_reported(int count)
{
    if (count == 1) {
        return "1 device (0)";
    }
    return std::to_string(count) + " devices (0 to " + std::to_string(count - 1) + ")";
}

// Refuses a list that names a device twice or one the runtime does not report; `source`
// says where the list came from.
void check_devices(const std::vector<int>& devices, int count, const std::string& source)
{
    for (size_t k = 0; k < devices.size(); ++k) {
        if (devices[k] < 0 || devices[k] >= count) {
            throw std::invalid_argument(source + " names device " + std::to_string(devices[k]) +
                                        ", but the runtime reports " + devices_reported(count));
        }
        if (std::find(devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(k), devices[k]) !=
            devices.begin() + static_cast<std::ptrdiff_t>(k)) {
            throw std::invalid_argument(source + " names device " + std::to_string(devices[k]) + " twice");
        }
    }
}

// The device numbers of TVREG_DEVICES ("0,2").
std::vector<int> devices_of_environment(const std::string& text)
{
    std::vector<int> devices;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const long device = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || device < 0 || device > 1 << 20) {
            throw std::invalid_argument("TVREG_DEVICES must list device numbers separated by commas, like 0,2, not '" +
                                        text + "'");
        }
        devices.push_back(static_cast<int>(device));
        at = comma + 1;
    }
    return devices;
}

// The devices the calling thread's calls use: those set_gpu_devices() named, else those
// of TVREG_DEVICES, else every device the runtime reports. Checked against the runtime.
std::vector<int> devices_in_use(int count)
{
    if (!t_devices.empty()) {
        check_devices(t_devices, count, "the device list");
        return t_devices;
    }
    const char* named = std::getenv("TVREG_DEVICES");
    if (named != nullptr && *named != '\0') {
        const std::vector<int> devices = devices_of_environment(named);
        check_devices(devices, count, "TVREG_DEVICES");
        return devices;
    }
    std::vector<int> all;
    for (int d = 0; d < count; ++d) {
        all.push_back(d);
    }
    return all;
}
#endif

// The scan for NaN and infinite voxels where the volume is: on the host, or on the device
// (the current one, which holds it).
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

// What run() returns, once the result (in the volume's memory) has been scanned: a result
// holding NaN or infinite voxels throws NonFiniteResult instead.
template <class Run>
auto with_finite_result(const char* module, const VolumeView& result, DevicePool* pool, Run run) -> decltype(run())
{
    if constexpr (std::is_void_v<decltype(run())>) {
        run();
        detail::refuse_non_finite_result(module, scan_where_it_is(result, pool).count);
    } else {
        auto outcome = run();
        detail::refuse_non_finite_result(module, scan_where_it_is(result, pool).count);
        return outcome;
    }
}

#if TV_HAS_CUDA
// Refuses, before anything is allocated, a volume whose buffers on the current device
// (`needs` bytes, less what the workspace `kept` holds there and frees first) do not fit.
void require_device_memory_for(const detail::Extents& e, uint64_t needs, const DevicePools* kept)
{
    const int device = detail::current_gpu_device();
    detail::require_device_memory(e, {device}, [&](size_t) {
        return detail::still_needed(needs, kept, device);
    });
}

// The workspace's buffers on the current device; null without a workspace.
DevicePool* pool_here(DevicePools* kept) { return kept != nullptr ? &kept->on(detail::current_gpu_device()) : nullptr; }

// The volume split into as even z-slabs as possible over the devices in use, one on each
// (fewer when it has fewer planes).
detail::DeviceSlabs split_over(const VolumeView& img, const std::vector<int>& devices)
{
    const int used = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(devices.size()), img.nz));
    std::vector<detail::Slab> slabs;
    for (int k = 0; k < used; ++k) {
        slabs.push_back(detail::slab_of(k, used, img.nz));
    }
    const std::vector<int> on(devices.begin(), devices.begin() + used);
    detail::enable_peer_access(on);
    return detail::DeviceSlabs(detail::Extents{img.nx, img.ny, img.nz}, slabs, 0, on, nullptr);
}
#endif

// run(drivers, image_size, pool) with the selected backend's drivers, the volume's extents as
// they take them and the workspace's buffers on the device (null: the call's own), on the
// GPU on the first device in use (a volume in device memory: on its
// own device), after checking that its buffers (needs(extents) bytes) fit there. With
// several devices in use, a volume in host memory is split over them and run_slabs(slabs)
// runs it. A volume without voxels runs nothing and gives a value-initialised result
// (rofsolve: no iterations, gap 0); one holding NaN or infinite voxels is refused before
// any work, and so is one whose largest magnitude is beyond what the module keeps finite
// with its parameters p; one in device memory needs the GPU, and its floats and those of
// the result's buffer dst must be in the live memory of the device that holds it. Steps of
// p's spacing that voxel_spacing() refuses, and parameters that would overflow on any
// volume, are refused first. A result that is not finite all the same throws
// NonFiniteResult.
template <class Params, class Run, class Needs, class RunSlabs>
auto run_module(const VolumeView& img, float* dst, const Params& p, detail::KeptBuffers kept,
                [[maybe_unused]] Needs needs, Run run, [[maybe_unused]] RunSlabs run_slabs)
    -> decltype(run(Drivers{}, nullptr, nullptr))
{
    using Result = decltype(run(Drivers{}, nullptr, nullptr));
    check_spacing(p.spacing);
    detail::refuse_overflowing_params(p);
    const int64_t image_size[3] = {img.nx, img.ny, img.nz};
    if (img.memory == Memory::Device && !gpu_selected()) {
        throw std::invalid_argument(TV_HAS_CUDA ? "the volume is in GPU memory, but no CUDA device is present"
                                                : "the volume is in GPU memory, but this build computes on the CPU");
    }
    if (img.nx <= 0 || img.ny <= 0 || img.nz <= 0) {
        return Result();
    }
    const char* module = detail::module_name(p);
    const VolumeView result{dst, img.nx, img.ny, img.nz, img.memory};
    const auto refuse = [&](const detail::NonFiniteScan& scan) {
        refuse_non_finite(scan.count, scan.first, img.nx, img.ny);
        detail::refuse_overflowing_volume(p, scan.largest, img.nx * img.ny * img.nz);
    };
#if TV_HAS_CUDA
    if (gpu_selected()) {
        const std::vector<int> devices = devices_in_use(detail::gpu_device_count());
        // Without a device the runtime reports, the first call on the GPU reports its error.
        const int first = devices.empty() ? detail::current_gpu_device() : devices.front();
        const detail::CurrentDevice on(img.memory == Memory::Device
                                           ? detail::device_of_buffers(img.data, dst, {img.nx, img.ny, img.nz, 1})
                                           : first);
        refuse(scan_where_it_is(img, pool_here(kept.devices)));
        if (img.memory == Memory::Host && devices.size() > 1 && img.nz > 1) {
            return with_finite_result(module, result, nullptr, [&] {
                detail::DeviceSlabs slabs = split_over(img, devices);
                return run_slabs(slabs);
            });
        }
        require_device_memory_for(detail::Extents{img.nx, img.ny, img.nz},
                                  needs(detail::Extents{img.nx, img.ny, img.nz}), kept.devices);
        return with_finite_result(module, result, pool_here(kept.devices), [&] {
            return run(kGpuDrivers, image_size, pool_here(kept.devices));
        });
    }
#endif
    if (cpu_driver_scans(p)) {
        return with_finite_result(module, result, nullptr, [&] {
            return run(cpu_drivers(kept.fields, refuse), image_size, nullptr);
        });
    }
    refuse(scan_where_it_is(img, nullptr));
    return with_finite_result(module, result, nullptr, [&] {
        return run(cpu_drivers(kept.fields, {}), image_size, nullptr);
    });
}

// Within one process the setup of the drivers on several devices runs as it is.
void run_setup(const std::function<void()>& step) { step(); }

}  // namespace

#if TV_HAS_CUDA
namespace detail {
namespace {

std::string address_text(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

}  // namespace

int device_of_buffers(const void* img, const void* dst, const std::array<int64_t, 4>& extents, Precision precision)
{
    const auto [nx, ny, nz, count] = extents;
    const bool doubles = precision == Precision::Double;
    const size_t bytes = static_cast<size_t>(nx * ny * nz * count) * (doubles ? sizeof(double) : sizeof(float));
    const std::string floats = (count > 1 ? std::to_string(count) + " volumes of " : std::string()) +
                               std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz) +
                               (doubles ? " doubles at " : " floats at ");
    const int device = gpu_device_holding(img, bytes);
    if (device < 0) {
        throw std::invalid_argument("the volume is not in a GPU's memory: its " + floats + address_text(img) +
                                    " are not all in one device's live memory (a null, freed, host or foreign "
                                    "address, or a shorter buffer)");
    }
    if (gpu_device_holding(dst, bytes) != device) {
        throw std::invalid_argument("the result's buffer is not in the memory of GPU " + std::to_string(device) +
                                    ", which holds the volume: its " + floats + address_text(dst) +
                                    " are not all in that device's live memory");
    }
    return device;
}

}  // namespace detail
#endif

namespace detail {

void gradstep_kept(VolumeView img, float* dst, DescentParams p, RunControl& control, KeptBuffers kept)
{
    run_module(
        img, dst, p, kept,
        [](const detail::Extents& e) {
            return detail::descent_device_bytes(e);
        },
        [&](const Drivers& d, const int64_t* size, DevicePool* pool) {
            d.pocs_tv(img.data, dst, p.alpha, p.spacing.data(), size, p.ng, control, pool);
        },
        [&](detail::DeviceSlabs& slabs) {
            detail::pocs_tv_slabs_cuda(slabs, img.data, dst, p.alpha, p.spacing.data(), p.ng, control, run_setup,
                                       kept.devices);
        });
}

void edgestep_kept(VolumeView img, float* dst, EdgeParams p, RunControl& control, KeptBuffers kept)
{
    run_module(
        img, dst, p, kept,
        [](const detail::Extents& e) {
            return detail::descent_device_bytes(e);
        },
        [&](const Drivers& d, const int64_t* size, DevicePool* pool) {
            d.aw_pocs_tv(img.data, dst, p.alpha, p.spacing.data(), size, p.ng, p.delta, control, pool);
        },
        [&](detail::DeviceSlabs& slabs) {
            detail::aw_pocs_tv_slabs_cuda(slabs, img.data, dst, p.alpha, p.spacing.data(), p.ng, p.delta, control,
                                          run_setup, kept.devices);
        });
}

SmoothParams with_checked_lambda_map(SmoothParams p, int64_t voxels)
{
    if (p.lambda_map == nullptr || voxels <= 0) {
        return p;
    }
    refuse_non_finite_weights(p.lambda_map, voxels);
    const float* end = p.lambda_map + voxels;
    const auto [least, most] = std::minmax_element(p.lambda_map, end);
    const float* smallest = std::min_element(p.lambda_map, end, [](float a, float b) {
        return std::fabs(a) < std::fabs(b);
    });
    for (const float weight : {*least, *most, *smallest}) {
        SmoothParams one = pdsmooth_params(weight, p.ng);
        one.spacing = p.spacing;
        refuse_overflowing_params(one);
    }
    // The volume's bound is that of the weight of least magnitude, the tightest.
    p.lambda = *smallest;
    return p;
}

void pdsmooth_kept(VolumeView img, float* dst, SmoothParams given, RunControl& control, KeptBuffers kept)
{
    check_bounds(given.lower, given.upper);
    const SmoothParams p = with_checked_lambda_map(given, img.nx * img.ny * img.nz, img.data, img.memory);
    run_module(
        img, dst, p, kept,
        [&](const detail::Extents& e) {
            return detail::pdsmooth_device_bytes(e, p.lambda_map != nullptr);
        },
        [&](const Drivers& d, const int64_t* size, DevicePool* pool) {
            d.tvdenoising(img.data, dst, p, size, control, pool);
        },
        [&](detail::DeviceSlabs& slabs) {
            detail::tvdenoising_slabs_cuda(slabs, img.data, dst, p, control, run_setup, kept.devices);
        });
}

void refuse_non_finite_weights(const float* map, int64_t voxels)
{
    const detail::NonFiniteScan scan = detail::scan_non_finite(map, voxels);
    if (scan.count > 0) {
        throw std::invalid_argument("lambda's array holds " + std::to_string(scan.count) +
                                    " NaN or infinite values; each voxel's weight must be finite");
    }
}

RofParams with_checked_lambda_map(RofParams p, int64_t voxels)
{
    if (p.lambda_map == nullptr || voxels <= 0) {
        return p;
    }
    refuse_non_finite_weights(p.lambda_map, voxels);
    const auto [least, most] = std::minmax_element(p.lambda_map, p.lambda_map + voxels);
    for (const float weight : {*least, *most}) {
        RofParams one = rofsolve_params(weight, p.tol, p.max_iter);
        one.spacing = p.spacing;
        refuse_overflowing_params(one);
    }
    p.lambda = *least;
    return p;
}

namespace {

// with_checked_lambda_map() of the map where it is: in host memory, as it is; in the memory
// of the device that holds the volume, through a copy in host memory, the map itself left
// to the drivers. A build without a GPU leaves a volume in device memory to run_module(),
// which refuses it.
template <class Params>
Params with_map_checked_where_it_is(Params p, int64_t voxels, [[maybe_unused]] const void* img, Memory memory)
{
    if (p.lambda_map == nullptr || voxels <= 0) {
        return p;
    }
    if (memory == Memory::Device && !gpu_selected()) {
        return p;
    }
#if TV_HAS_CUDA
    const size_t bytes = static_cast<size_t>(voxels) * sizeof(float);
    const int holder = gpu_device_holding(p.lambda_map, bytes);
    if (holder >= 0) {
        if (memory != Memory::Device) {
            throw std::invalid_argument(
                "lambda's array is in GPU memory, but the volume is in host memory: give "
                "both in host memory, or both in the memory of one GPU");
        }
        const int volume_device = gpu_device_holding(img, 1);
        if (volume_device >= 0 && volume_device != holder) {
            throw std::invalid_argument("lambda's array is in the memory of GPU " + std::to_string(holder) +
                                        ", but the volume is in that of GPU " + std::to_string(volume_device));
        }
        std::vector<float> entries(static_cast<size_t>(voxels));
        {
            const CurrentDevice on(holder);
            copy_checked(entries.data(), p.lambda_map, bytes, CopyKind::DeviceToHost, labels::rofsolve::kUploadWeights);
        }
        const float* map = p.lambda_map;
        p.lambda_map = entries.data();
        p = with_checked_lambda_map(p, voxels);
        p.lambda_map = map;
        return p;
    }
#endif
    return with_checked_lambda_map(p, voxels);
}

}  // namespace

RofParams with_checked_lambda_map(RofParams p, int64_t voxels, const void* img, Memory memory)
{
    return with_map_checked_where_it_is(p, voxels, img, memory);
}

SmoothParams with_checked_lambda_map(SmoothParams p, int64_t voxels, const void* img, Memory memory)
{
    return with_map_checked_where_it_is(p, voxels, img, memory);
}

RofInfo rofsolve_kept(VolumeView img, float* dst, RofParams given, RunControl& control, KeptBuffers kept,
                      const RofDual& dual, DeviceDual* kept_dual)
{
    check_bounds(given.lower, given.upper);
    const RofParams p = with_checked_lambda_map(given, img.nx * img.ny * img.nz, img.data, img.memory);
    return run_module(
        img, dst, p, kept,
        [&](const detail::Extents& e) {
            uint64_t bytes = detail::rofsolve_device_bytes(e, p.lambda_map != nullptr);
#if TV_HAS_CUDA
            bytes += kept_dual_bytes(kept_dual, {DualPlace{current_gpu_device(), 0, e.nz}}, 0, plane_stride(e));
#endif
            return bytes;
        },
        [&](const Drivers& d, const int64_t* size, DevicePool* pool) {
            return d.rofsolve(img.data, dst, p, size, control, pool, dual, kept_dual);
        },
        [&](detail::DeviceSlabs& slabs) {
            return detail::rofsolve_slabs_cuda(slabs, img.data, dst, p, control, run_setup, kept.devices, dual,
                                               kept_dual);
        });
}

std::vector<float> checked_dual_start(const float* given, int64_t nx, int64_t ny, int64_t nz, int64_t count)
{
    return checked_dual_start(given, nx, ny, nz, count, true);
}

std::vector<float> checked_dual_start(const float* given, int64_t nx, int64_t ny, int64_t nz, int64_t count,
                                      bool ends_volume)
{
    const int64_t n = std::max<int64_t>(0, nx * ny * nz);
    const int64_t floats = 3 * n * std::max<int64_t>(0, count);
    const detail::NonFiniteScan scan = detail::scan_non_finite(given, floats);
    if (scan.count > 0) {
        throw std::invalid_argument("the dual field to start from holds " + std::to_string(scan.count) +
                                    " NaN or infinite values; rofsolve's own dual fields are finite");
    }
    std::vector<float> start(given, given + floats);
    for (int64_t k = 0; k < count && n > 0; ++k) {
        float* px = start.data() + 3 * n * k;
        float* py = px + n;
        float* pz = py + n;
        for (int64_t row = 0; row < ny * nz; ++row) {
            px[row * nx + nx - 1] = 0.0f;
        }
        for (int64_t z = 0; z < nz; ++z) {
            std::fill_n(py + (z * ny + ny - 1) * nx, nx, 0.0f);
        }
        if (ends_volume) {
            std::fill_n(pz + (nz - 1) * nx * ny, nx * ny, 0.0f);
        }
    }
    return start;
}

void prepare_pools([[maybe_unused]] DevicePools* kept, [[maybe_unused]] const std::vector<int>& devices)
{
#if TV_HAS_CUDA
    if (kept != nullptr) {
        for (const int device : devices) {
            kept->on(device);
        }
    }
#endif
}

}  // namespace detail

void gradstep(VolumeView img, float* dst, DescentParams p, RunControl& control)
{
    detail::gradstep_kept(img, dst, p, control, {});
}

void edgestep(VolumeView img, float* dst, EdgeParams p, RunControl& control)
{
    detail::edgestep_kept(img, dst, p, control, {});
}

void pdsmooth(VolumeView img, float* dst, SmoothParams p, RunControl& control)
{
    detail::pdsmooth_kept(img, dst, p, control, {});
}

RofInfo rofsolve(VolumeView img, float* dst, RofParams p, RunControl& control)
{
    return detail::rofsolve_kept(img, dst, p, control, {});
}

RofInfo rofsolve(VolumeView img, float* dst, RofParams p, RofDual dual, RunControl& control)
{
    const std::vector<float> start = dual.start != nullptr
                                         ? detail::checked_dual_start(dual.start, img.nx, img.ny, img.nz, 1)
                                         : std::vector<float>();
    return detail::rofsolve_kept(img, dst, p, control, {},
                                 RofDual{dual.start != nullptr ? start.data() : nullptr, dual.result});
}

void gradstep(BatchView img, void* dst, DescentParams p, RunControl& control)
{
    detail::gradstep_batch(img, dst, p, control, {});
}

void edgestep(BatchView img, void* dst, EdgeParams p, RunControl& control)
{
    detail::edgestep_batch(img, dst, p, control, {});
}

void pdsmooth(BatchView img, void* dst, SmoothParams p, RunControl& control)
{
    detail::pdsmooth_batch(img, dst, p, control, {});
}

std::vector<RofInfo> rofsolve(BatchView img, void* dst, RofParams p, RunControl& control)
{
    return detail::rofsolve_batch(img, dst, p, control, {});
}

std::vector<RofInfo> rofsolve(BatchView img, void* dst, RofParams p, RofDual dual, RunControl& control)
{
    const std::vector<float> start = dual.start != nullptr
                                         ? detail::checked_dual_start(dual.start, img.nx, img.ny, img.nz, img.count)
                                         : std::vector<float>();
    return detail::rofsolve_batch(img, dst, p, control, {},
                                  RofDual{dual.start != nullptr ? start.data() : nullptr, dual.result});
}

// What a workspace keeps: the device buffers on each device, in builds with a GPU backend,
// the CPU backend's fields, and rofsolve's dual field of its last warm call on each shape (nx, ny, nz, count): in
// host memory for the CPU, in device memory for the GPU (a field per volume of a batch).
struct Workspace::Kept {
#if TV_HAS_CUDA
    DevicePools pools;
    std::map<std::array<int64_t, 4>, std::vector<detail::DeviceDual>> device_duals;
#endif
    std::map<std::array<int64_t, 4>, std::vector<float>> duals;
    detail::FieldPool fields;

    // The device fields of the shape's warm calls, one per volume, when calls compute on the
    // GPU; null on the CPU.
    detail::DeviceDual* device_duals_of([[maybe_unused]] int64_t nx, [[maybe_unused]] int64_t ny,
                                        [[maybe_unused]] int64_t nz, [[maybe_unused]] int64_t count)
    {
#if TV_HAS_CUDA
        if (gpu_selected()) {
            std::vector<detail::DeviceDual>& fields = device_duals[{nx, ny, nz, count}];
            fields.resize(static_cast<size_t>(std::max<int64_t>(0, count)));
            return fields.data();
        }
#endif
        return nullptr;
    }

    // The dual of the shape's last warm call, to start from and to overwrite with the
    // result's: a zero start (which runs the cold start's steps) for the first call.
    RofDual warm_dual(int64_t nx, int64_t ny, int64_t nz, int64_t count)
    {
        std::vector<float>& dual = duals[{nx, ny, nz, count}];
        const size_t floats = static_cast<size_t>(3 * std::max<int64_t>(0, nx * ny * nz * count));
        const bool kept = dual.size() == floats;
        if (!kept) {
            dual.assign(floats, 0.0f);
        }
        return RofDual{kept ? dual.data() : nullptr, dual.data()};
    }

    detail::KeptBuffers buffers()
    {
#if TV_HAS_CUDA
        return detail::KeptBuffers{&pools, &fields};
#else
        return detail::KeptBuffers{nullptr, &fields};
#endif
    }
};

Workspace::Workspace() : kept_(std::make_unique<Kept>()) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

void Workspace::gradstep(VolumeView img, float* dst, DescentParams p, RunControl& control)
{
    detail::gradstep_kept(img, dst, p, control, kept_->buffers());
}

void Workspace::edgestep(VolumeView img, float* dst, EdgeParams p, RunControl& control)
{
    detail::edgestep_kept(img, dst, p, control, kept_->buffers());
}

void Workspace::pdsmooth(VolumeView img, float* dst, SmoothParams p, RunControl& control)
{
    detail::pdsmooth_kept(img, dst, p, control, kept_->buffers());
}

RofInfo Workspace::rofsolve(VolumeView img, float* dst, RofParams p, RunControl& control)
{
    return detail::rofsolve_kept(img, dst, p, control, kept_->buffers());
}

void Workspace::gradstep(BatchView img, void* dst, DescentParams p, RunControl& control)
{
    detail::gradstep_batch(img, dst, p, control, kept_->buffers());
}

void Workspace::edgestep(BatchView img, void* dst, EdgeParams p, RunControl& control)
{
    detail::edgestep_batch(img, dst, p, control, kept_->buffers());
}

void Workspace::pdsmooth(BatchView img, void* dst, SmoothParams p, RunControl& control)
{
    detail::pdsmooth_batch(img, dst, p, control, kept_->buffers());
}

std::vector<RofInfo> Workspace::rofsolve(BatchView img, void* dst, RofParams p, RunControl& control)
{
    return detail::rofsolve_batch(img, dst, p, control, kept_->buffers());
}

RofInfo Workspace::rofsolve(VolumeView img, float* dst, RofParams p, WarmStart warm, RunControl& control)
{
    if (warm == WarmStart::Off) {
        return rofsolve(img, dst, p, control);
    }
    if (detail::DeviceDual* on_device = kept_->device_duals_of(img.nx, img.ny, img.nz, 1)) {
        return detail::rofsolve_kept(img, dst, p, control, kept_->buffers(), {}, on_device);
    }
    return detail::rofsolve_kept(img, dst, p, control, kept_->buffers(), kept_->warm_dual(img.nx, img.ny, img.nz, 1));
}

std::vector<RofInfo> Workspace::rofsolve(BatchView img, void* dst, RofParams p, WarmStart warm, RunControl& control)
{
    if (warm == WarmStart::Off) {
        return rofsolve(img, dst, p, control);
    }
    if (detail::DeviceDual* on_device = kept_->device_duals_of(img.nx, img.ny, img.nz, img.count)) {
        return detail::rofsolve_batch(img, dst, p, control, kept_->buffers(), {}, on_device);
    }
    return detail::rofsolve_batch(img, dst, p, control, kept_->buffers(),
                                  kept_->warm_dual(img.nx, img.ny, img.nz, img.count));
}

void Workspace::release() { kept_ = std::make_unique<Kept>(); }

bool runs_on_gpu() { return gpu_selected(); }

namespace detail {

std::vector<int> gpu_devices_in_use()
{
#if TV_HAS_CUDA
    if (gpu_selected()) {
        return devices_in_use(gpu_device_count());
    }
#endif
    return {};
}

}  // namespace detail

void set_gpu_devices(std::vector<int> devices) { t_devices = std::move(devices); }

std::vector<GpuDevice> gpu_devices()
{
    std::vector<GpuDevice> listed;
#if TV_HAS_CUDA
    if (gpu_selected()) {
        for (const int device : detail::gpu_devices_in_use()) {
            const detail::DeviceMemory memory = detail::gpu_device_memory(device);
            listed.push_back(GpuDevice{device, detail::gpu_device_name(device), memory.free_bytes, memory.total_bytes});
        }
    }
#endif
    return listed;
}

}  // namespace tvreg
