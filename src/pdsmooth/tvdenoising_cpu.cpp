#include <memory>

#include "cpu_descent.h"
#include "cpu_loops.h"
#include "tvdenoising.h"

namespace {

void parallel_zero(float* dst, int64_t n)
{
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = 0.0f;
    }
}

}  // namespace

void tvdenoising_cpu(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                     int32_t maxIter)
{
    const Extents e = extents_from_image_size(image_size);
    const int64_t n = voxel_count(e);
    if (n == 0) {
        return;
    }
    parallel_copy(dst, img, n);
    if (maxIter <= 0) {
        return;
    }
    const Spacing h = spacing_zyx(spacing);
    const int64_t nxy = e.nx * e.ny;
    std::unique_ptr<float[]> pz(new float[n]);
    std::unique_ptr<float[]> py(new float[n]);
    std::unique_ptr<float[]> px(new float[n]);
    for (float* p : {pz.get(), py.get(), px.get()}) {
        parallel_zero(p, n);
    }
    float* u = dst;
    // Each pass completes before the next starts: update_u reads p of the previous
    // iteration's update_p, update_p the u just written.
    for (int32_t i = 0; i < maxIter; ++i) {
        const StepSizes step = pd_step_sizes(i);
        for_each_voxel(e, [&](int64_t x, int64_t y, int64_t z, int64_t idx) {
            u[idx] = update_u_voxel(img, pz.get(), py.get(), px.get(), u, step.theta, lambda, x, y, z, idx, e.nx,
                                    nxy, h);
        });
        for_each_voxel(e, [&](int64_t x, int64_t y, int64_t z, int64_t idx) {
            const DualVector p = update_p_voxel(u, pz.get(), py.get(), px.get(), step.tau, x, y, z, idx, e, h);
            pz[idx] = p.z;
            py[idx] = p.y;
            px[idx] = p.x;
        });
    }
}
