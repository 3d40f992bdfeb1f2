// How the API's run functions pick a backend and hand a volume to its driver.
#pragma once

#include <cstdint>

#include "tvreg/tvreg.h"
#include "cpu/cpu_scan.h"
#include "gpu/gpu_drivers.h"  // declared in every build; called only in builds with a GPU backend

namespace tvreg {

// `cpu` builds have no GPU code at all; `cuda` and `sim` builds always use the GPU
// drivers; `auto` builds use them when the CUDA runtime reports a device.
inline bool gpu_selected()
{
#if !TV_HAS_CUDA
    return false;
#elif defined(TV_BACKEND_AUTO)
    return cuda_device_present();
#else
    return true;
#endif
}

// gpu(image_size) when the GPU is selected, cpu(image_size) otherwise, with the volume's
// extents as the drivers take them. A volume without voxels runs nothing; one holding NaN
// or infinite voxels is refused before any work.
template <class Gpu, class Cpu>
void run_on_selected_backend(const VolumeView& img, [[maybe_unused]] Gpu gpu, Cpu cpu)
{
    const int64_t image_size[3] = {img.nx, img.ny, img.nz};
    if (img.nx <= 0 || img.ny <= 0 || img.nz <= 0) {
        return;
    }
    const NonFiniteScan scan = scan_non_finite(img.data, img.nx * img.ny * img.nz);
    refuse_non_finite(scan.count, scan.first, img.nx, img.ny);
#if TV_HAS_CUDA
    if (gpu_selected()) {
        gpu(image_size);
        return;
    }
#endif
    cpu(image_size);
}

}  // namespace tvreg
