#include "pocs_tv.h"
#include "run.h"

namespace tvreg {

void gradstep(VolumeView img, float* dst, DescentParams p)
{
    int64_t size[3];
    if (!has_voxels(img, size)) {
        return;
    }
    on_selected_backend([&] { pocs_tv_cuda(img.data, dst, p.alpha, size, p.ng); },
                        [&] { pocs_tv_cpu(img.data, dst, p.alpha, size, p.ng); });
}

}  // namespace tvreg
