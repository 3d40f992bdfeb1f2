/*
 * Smooths img into dst through whichever one backend driver the run helper picks; both get the
 * same arguments, with unit steps along each axis.
 */
#include "core/run.h"
#include "cpu/cpu_drivers.h"

namespace tvreg {

void pdsmooth(VolumeView img, float* dst, SmoothParams p, RunControl& control)
{
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    run_on_selected_backend(
        img,
        [&](const int64_t* size) {
            tvdenoising_cuda(img.data, dst, p.lambda, spacing, size, p.ng, control);
        },
        [&](const int64_t* size) {
            tvdenoising_cpu(img.data, dst, p.lambda, spacing, size, p.ng, control);
        });
}

}  // namespace tvreg
