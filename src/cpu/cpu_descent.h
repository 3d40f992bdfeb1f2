// Normalised TV descent on the CPU, the same arithmetic as the GPU sequence: gradient,
// two-stage norm, divide by the norm, multiply by the step, subtract.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "tvreg/run_control.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_gradient.h"
#include "cpu/cpu_isa.h"
#include "cpu/cpu_load.h"
#include "cpu/cpu_reduce.h"
#include "cpu/cpu_threads.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// u[i] <- u[i] - (g[i] / norm) * alpha for i < n, each operation rounded by itself, on
// `team` threads.
void apply_normalised_step(float* u, const float* g, float norm, float alpha, int64_t n, int team);
// The same step from the volume `from` (which does not overlap u): u[i] <- from[i] - ...
void apply_normalised_step_from(float* u, const float* from, const float* g, float norm, float alpha, int64_t n,
                                int team);

// The module's gradient of one chunk on the grid of steps h, as gradient_sweep marches it:
// the isotropic TV (gradstep) and the TV weighted with exp(-(t / delta)^2) (edgestep).
void march_unweighted(const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk, int64_t z_begin,
                      int64_t z_end, const Spacing& h, int thread);
void march_weighted(const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk, int64_t z_begin,
                    int64_t z_end, float delta, const Spacing& h, int thread);

// march_unweighted and march_weighted with their steps (and delta) bound, in the form
// gradient_sweep takes.
inline auto march_unweighted_on(Spacing h)
{
    return [h](const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk, int64_t z_begin,
               int64_t z_end, int thread) {
        march_unweighted(u, g, totals, plan, chunk, z_begin, z_end, h, thread);
    };
}

inline auto march_weighted_by(float delta, Spacing h)
{
    return [delta, h](const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk, int64_t z_begin,
                      int64_t z_end, int thread) {
        march_weighted(u, g, totals, plan, chunk, z_begin, z_end, delta, h, thread);
    };
}

// maxIter steps of u <- u - alpha * g / |g| on the volume img, result in dst, where
// march(u, g, totals, plan, chunk, z_begin, z_end, thread) computes the module's gradient
// of one chunk (march_chunk with its weight). A step whose gradient has norm zero leaves
// the volume as it is, and so would every later one. control is asked after every step.
// The gradient's field comes from `kept` when it holds one (null: none).
template <class March>
void cpu_descent(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                 tvreg::RunControl& control, March march, FieldPool* kept)
{
    const Extents e = extents_from_image_size(image_size);
    const int64_t n = voxel_count(e);
    if (result_without_iterations(img, dst, n, maxIter)) {
        return;
    }
    // The fields first, then the threads, which take what a limited address space has left.
    const int64_t blocks = reduction_blocks(n);
    // Every step writes the whole gradient before it reads it: kept fields need no zeros.
    const CallFields grad_storage(kept, FieldUse::Descent, n + kStaggerFloats);
    float* grad = grad_storage.get() + kStaggerFloats;
    std::unique_ptr<float[]> block_totals(new float[blocks]);
    AdaptiveTeam team(cpu_team_limit(n));
    auto plan = std::make_unique<GradientPlan>(e, team.size(), gradient_scratch_floats(n));
    // The first step reads img and writes its result to dst, so that no pass of its own
    // copies img to dst first; later steps work on dst in place.
    for (int32_t step = 0; step < maxIter; ++step) {
        const float* u = step == 0 ? img : dst;
        gradient_sweep(u, grad, block_totals.get(), *plan, march);
        const float norm = std::sqrt(total_of_block_totals(block_totals.get(), blocks));
        if (norm == 0.0f) {
            if (step == 0) {
                parallel_copy(dst, img, n, team.size());
            }
            tvreg::proceed_or_stop(control, maxIter, maxIter);
            break;
        }
        if (step == 0) {
            apply_normalised_step_from(dst, img, grad, norm, alpha, n, team.size());
        } else {
            apply_normalised_step(dst, grad, norm, alpha, n, team.size());
        }
        if (team.review()) {
            plan = std::make_unique<GradientPlan>(e, team.size(), gradient_scratch_floats(n));
        }
        tvreg::proceed_or_stop(control, step + 1, maxIter);
    }
}

}  // namespace tvreg::detail
