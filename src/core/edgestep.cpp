/*
 * Hands one volume to aw_pocs_tv_cuda or aw_pocs_tv_cpu with the same arguments;
 * run_on_selected_backend chooses between the lambdas and supplies size.
 */
#include "core/run.h"
#include "cpu/cpu_drivers.h"

namespace tvreg {

void edgestep(VolumeView img, float* dst, EdgeParams p, RunControl& control)
{
    run_on_selected_backend(
        img,
        [&](const int64_t* size) {
            aw_pocs_tv_cuda(img.data, dst, p.alpha, size, p.ng, p.delta, control);
        },
        [&](const int64_t* size) {
            aw_pocs_tv_cpu(img.data, dst, p.alpha, size, p.ng, p.delta, control);
        });
}

}  // namespace tvreg
