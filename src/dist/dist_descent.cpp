// The normalised descent across processes. Every step exchanges the boundary planes of u,
// computes the gradient of the kept planes with the CPU sweep, and forms the norm of the
// whole gradient in exactly the single-process order (DistributedNorm).
#include "cpu/cpu_descent.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_load.h"
#include <memory>

#include "dist/agreed_control.h"
#include "dist/agreement.h"
#include "dist/dist_drivers.h"
#include "dist/distributed_norm.h"
#include "dist/slab_comm.h"

namespace tvreg::detail {

namespace {

template <class March>
void descent_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, float alpha, int32_t ng,
                   tvreg::RunControl& own_control, March march)
{
    const SlabComm slabs(comm, whole, own);
    const bool runs = slabs.holds_planes() && ng > 0;
    const Extents kept = runs ? slabs.kept_extents() : Extents{0, 0, 0};
    const int64_t n_kept = voxel_count(kept);
    const int64_t n_own = slabs.own_voxels();
    // Every process learns whether the fields could be had on all of them before any waits
    // for another's planes.
    std::unique_ptr<FieldStorage> grad_storage;
    std::unique_ptr<DistributedNorm> norm_of;
    std::unique_ptr<GradientPlan> plan;
    std::unique_ptr<AdaptiveTeam> team;
    auto plan_for_team = [&] {
        return std::make_unique<GradientPlan>(kept, team->size(), gradient_scratch_floats(n_kept),
                                              norm_of->counted_blocks());
    };
    on_every_process(comm, [&] {
        if (runs) {
            grad_storage = std::make_unique<FieldStorage>(n_kept + kStaggerFloats);
            norm_of = std::make_unique<DistributedNorm>(slabs);
            team = std::make_unique<AdaptiveTeam>(cpu_team_limit(n_kept));
            plan = plan_for_team();
        }
    });
    if (!runs) {
        return;
    }
    AgreedControl control(slabs.comm(), own_control);
    float* u = slabs.kept_in(buffer);
    float* grad = grad_storage->get() + kStaggerFloats;
    float* u_own = u + slabs.own_offset();
    const float* grad_own = grad + slabs.own_offset();
    for (int32_t step = 0; step < ng; ++step) {
        slabs.send_last_plane_up(u);
        slabs.send_first_plane_down(u);
        gradient_sweep(u, grad, norm_of->block_totals(), *plan, march);
        const float norm = norm_of->of(grad_own, team->size());
        if (norm == 0.0f) {
            tvreg::proceed_or_stop(control, ng, ng);
            break;
        }
        apply_normalised_step(u_own, grad_own, norm, alpha, n_own, team->size());
        if (team->review()) {
            plan = plan_for_team();
        }
        tvreg::proceed_or_stop(control, step + 1, ng);
    }
}

}  // namespace

void gradstep_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::DescentParams params,
                    tvreg::RunControl& control)
{
    descent_slabs(comm, whole, own, buffer, params.alpha, params.ng, control,
                  march_unweighted_on(spacing_from(params.spacing.data())));
}

void edgestep_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::EdgeParams params,
                    tvreg::RunControl& control)
{
    descent_slabs(comm, whole, own, buffer, params.alpha, params.ng, control,
                  march_weighted_by(params.delta, spacing_from(params.spacing.data())));
}

}  // namespace tvreg::detail
