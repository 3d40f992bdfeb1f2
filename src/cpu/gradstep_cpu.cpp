// gradstep on the CPU: the normalised descent on the isotropic TV.
#include "cpu/cpu_descent.h"
#include "cpu/cpu_drivers.h"

namespace tvreg::detail {

// Descends the unweighted TV of a volume: both entry points end in cpu_descent, and the march
// passes UnitWeight where an edge weight would go, so no delta is needed.
TV_CPU_CLONES void march_unweighted(const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk,
                                    int64_t z_begin, int64_t z_end, const Spacing& h, int thread)
{
    // Must come from the same weight type that both march_chunk calls below receive.
    const float outside = outside_term(UnitWeight{});
    if (h.is_unit()) {
        march_chunk(u, g, totals, plan, chunk, z_begin, z_end, UnitWeight{}, UnitSpacing{}, outside, thread);
    } else {
        march_chunk(u, g, totals, plan, chunk, z_begin, z_end, UnitWeight{}, h, outside, thread);
    }
}

void pocs_tv_cpu(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                 int32_t maxIter, tvreg::RunControl& control)
{
    // Callers without a pool pass null from here, so cpu_descent has to accept a null kept.
    pocs_tv_cpu_kept(img, dst, alpha, spacing, image_size, maxIter, control, nullptr);
}

void pocs_tv_cpu_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                      int32_t maxIter, tvreg::RunControl& control, FieldPool* kept)
{
    cpu_descent(img, dst, alpha, image_size, maxIter, control, march_unweighted_on(spacing_from(spacing)), kept);
}

}  // namespace tvreg::detail
