// edgestep on the CPU: the normalised descent on the edge-weighted TV.
#include "cpu/cpu_descent.h"
#include "cpu/cpu_drivers.h"
#include "math/edge_weight.h"

namespace tvreg::detail {

// Descends the edge-weighted TV of a volume: both entry points end in cpu_descent, and the march
// over planes z_begin to z_end applies one EdgeWeight built from delta.
TV_CPU_CLONES void march_weighted(const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk,
                                  int64_t z_begin, int64_t z_end, float delta, const Spacing& h, int thread)
{
    const EdgeWeight weight{delta};
    const float outside = outside_term(weight);
    // The spacing's type is picked once per chunk, not per voxel; both calls must otherwise keep
    // the same arguments.
    if (h.is_unit()) {
        march_chunk(u, g, totals, plan, chunk, z_begin, z_end, weight, UnitSpacing{}, outside, thread);
    } else {
        march_chunk(u, g, totals, plan, chunk, z_begin, z_end, weight, h, outside, thread);
    }
}

void aw_pocs_tv_cpu(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                    int32_t maxIter, float delta, tvreg::RunControl& control)
{
    aw_pocs_tv_cpu_kept(img, dst, alpha, spacing, image_size, maxIter, delta, control, nullptr);
}

void aw_pocs_tv_cpu_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                         int32_t maxIter, float delta, tvreg::RunControl& control, FieldPool* kept)
{
    // delta and the spacing travel only inside the march argument, so cpu_descent takes neither as
    // a parameter of its own.
    cpu_descent(img, dst, alpha, image_size, maxIter, control, march_weighted_by(delta, spacing_from(spacing)), kept);
}

}  // namespace tvreg::detail
