/*
 * Applies one normalised descent step, in place or from a separate source volume, by sharing fixed
 * chunks of voxels among a thread team. Each voxel is computed from its own index alone, so the
 * team size does not change the result.
 */
#include "cpu/cpu_descent.h"

#include <algorithm>

namespace tvreg::detail {

namespace {

// norm must not be 0, or a zero gradient would give 0 / 0 = NaN; cpu_descent stops before that.
TV_CPU_CLONES void step_range(float* u, const float* g, float norm, float alpha, int64_t begin, int64_t end)
{
    for (int64_t i = begin; i < end; ++i) {
        u[i] = u[i] - (g[i] / norm) * alpha;
    }
}

// __restrict holds only while u and from do not overlap; in-place steps need step_range.
TV_CPU_CLONES void step_range_from(float* __restrict u, const float* __restrict from, const float* g, float norm,
                                   float alpha, int64_t begin, int64_t end)
{
    for (int64_t i = begin; i < end; ++i) {
        u[i] = from[i] - (g[i] / norm) * alpha;
    }
}

// For n = 40000 the chunks begin at 0, 16384 and 32768, and std::min cuts the last to 7232 voxels.
constexpr int64_t kChunk = 1 << 14;

}  // namespace

void apply_normalised_step(float* u, const float* g, float norm, float alpha, int64_t n, int team)
{
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t begin = 0; begin < n; begin += kChunk) {
        step_range(u, g, norm, alpha, begin, std::min(n, begin + kChunk));
    }
}

void apply_normalised_step_from(float* u, const float* from, const float* g, float norm, float alpha, int64_t n,
                                int team)
{
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t begin = 0; begin < n; begin += kChunk) {
        step_range_from(u, from, g, norm, alpha, begin, std::min(n, begin + kChunk));
    }
}

}  // namespace tvreg::detail
