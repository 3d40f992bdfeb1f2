// rofsolve on the CPU: the blocked sweep of the accelerated iteration and the gap between
// its blocks.
#include <vector>

#include "math/rof_loop.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_scan.h"
#include "cpu/cpu_threads.h"
#include "cpu/pdsmooth_sweep.h"
#include "cpu/rof_gap.h"

namespace tvreg::detail {

tvreg::RofInfo rofsolve_cpu(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                            tvreg::RunControl& control, const tvreg::RofDual& dual)
{
    return rofsolve_cpu_kept(img, dst, params, image_size, control, dual, nullptr);
}

tvreg::RofInfo rofsolve_cpu_kept(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                                 tvreg::RunControl& control, const tvreg::RofDual& dual, FieldPool* kept,
                                 const VolumeCheck& check)
{
    const Extents e = extents_from_image_size(image_size);
    const int64_t n = voxel_count(e);
    // ubar and the three dual fields in one allocation, each shifted against the others and
    // the caller's arrays (zero-filled when fresh); u is dst.
    const CallFields storage(kept, FieldUse::Rofsolve, 4 * (n + kStaggerFloats));
    const int threads = cpu_team_size(n);
    const int most = cpu_team_limit(n);
    float* ubar = storage.get() + kStaggerFloats;
    float* pz = ubar + n + kStaggerFloats;
    float* py = pz + n + kStaggerFloats;
    float* px = py + n + kStaggerFloats;
    // ubar starts as img: the copy is the pass that scans img, before anything else is
    // written.
    if (check) {
        check(copy_and_scan_non_finite(ubar, img, n));
    } else {
        parallel_copy(ubar, img, n, threads);
    }
    parallel_copy(dst, img, n, threads);
    float* components[3] = {px, py, pz};
    if (dual.start != nullptr) {
        for (int c = 0; c < 3; ++c) {
            parallel_copy(components[c], dual.start + c * n, n, threads);
        }
    } else if (storage.reused()) {
        parallel_zero(pz - kStaggerFloats, 3 * (n + kStaggerFloats), threads);
    }
    const RofFields fields{PdFields{img, dst, px, py, pz, e, params.lambda, problem_of(params), params.lambda_map},
                           ubar};
    const Spacing h = spacing_from(params.spacing.data());
    std::vector<float> gap(e.nz);
    // Until the first iteration, without a dual field to start from, the fields are at a
    // cold start (u = f, p = 0), whose gap reads u alone.
    bool at_cold_start = dual.start == nullptr;
    std::vector<float> energy(e.nz);
    const tvreg::RofInfo info = rof_loop(
        params, control,
        [&](const RofStep* steps, int32_t count) {
            at_cold_start = false;
            rof_slab_iterations(fields, 0, e.nz, h, steps, count, most, nullptr);
        },
        [&] {
            const auto plane_totals = at_cold_start ? rof_cold_start_plane_totals : rof_plane_totals;
            plane_totals(fields.pd, h, 0, e.nz, gap.data(), energy.data(), cpu_team_size(n));
            return relative_gap(rof_total_of_planes(gap.data(), energy.data(), e.nz));
        },
        dual.start != nullptr);
    if (dual.result != nullptr) {
        for (int c = 0; c < 3; ++c) {
            parallel_copy(dual.result + c * n, components[c], n, threads);
        }
    }
    return info;
}

}  // namespace tvreg::detail
