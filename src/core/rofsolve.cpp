/*
 * Denoises img into dst on the selected backend and returns the driver's report.
 */
#include "core/run.h"
#include "cpu/cpu_drivers.h"

namespace tvreg {

RofInfo rofsolve(VolumeView img, float* dst, RofParams p, RunControl& control)
{
    // Returned as it is when the volume has no voxels, since neither lambda then runs.
    RofInfo info{0, 0.0f};
    run_on_selected_backend(
        img,
        [&](const int64_t* size) {
            info = rofsolve_cuda(img.data, dst, p, size, control);
        },
        [&](const int64_t* size) {
            info = rofsolve_cpu(img.data, dst, p, size, control);
        });
    return info;
}

}  // namespace tvreg
