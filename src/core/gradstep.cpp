/*
 * Passes one volume and its parameters to pocs_tv_cuda or pocs_tv_cpu; run_on_selected_backend
 * chooses the lambda and supplies size.
 */
#include "core/run.h"
#include "cpu/cpu_drivers.h"

namespace tvreg {

void gradstep(VolumeView img, float* dst, DescentParams p, RunControl& control)
{
    run_on_selected_backend(
        img,
        [&](const int64_t* size) {
            pocs_tv_cuda(img.data, dst, p.alpha, size, p.ng, control);
        },
        [&](const int64_t* size) {
            pocs_tv_cpu(img.data, dst, p.alpha, size, p.ng, control);
        });
}

}  // namespace tvreg
