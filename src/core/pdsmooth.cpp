#include "run.h"
#include "tvdenoising.h"

namespace tvreg {

void pdsmooth(VolumeView img, float* dst, SmoothParams p)
{
    int64_t size[3];
    if (!has_voxels(img, size)) {
        return;
    }
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    on_selected_backend([&] { tvdenoising_cuda(img.data, dst, p.lambda, spacing, size, p.ng); },
                        [&] { tvdenoising_cpu(img.data, dst, p.lambda, spacing, size, p.ng); });
}

}  // namespace tvreg
