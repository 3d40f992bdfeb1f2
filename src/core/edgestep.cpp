#include "aw_pocs_tv.h"
#include "run.h"

namespace tvreg {

void edgestep(VolumeView img, float* dst, EdgeParams p)
{
    int64_t size[3];
    if (!has_voxels(img, size)) {
        return;
    }
    on_selected_backend([&] { aw_pocs_tv_cuda(img.data, dst, p.alpha, size, p.ng, p.delta); },
                        [&] { aw_pocs_tv_cpu(img.data, dst, p.alpha, size, p.ng, p.delta); });
}

}  // namespace tvreg
