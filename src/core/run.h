// How the API's run functions pick a backend.
#pragma once

#include <cstdint>

#include "backend.h"
#include "tvreg.h"

namespace tvreg {

// The extents as the drivers take them; false when the volume has no voxels.
inline bool has_voxels(const VolumeView& img, int64_t image_size[3])
{
    image_size[0] = img.nx;
    image_size[1] = img.ny;
    image_size[2] = img.nz;
    return img.nx > 0 && img.ny > 0 && img.nz > 0;
}

// gpu() when the build has a GPU backend and it is selected, cpu() otherwise.
template <class Gpu, class Cpu>
void on_selected_backend([[maybe_unused]] Gpu gpu, Cpu cpu)
{
#if TV_HAS_CUDA
    if (gpu_selected()) {
        gpu();
        return;
    }
#endif
    cpu();
}

}  // namespace tvreg
