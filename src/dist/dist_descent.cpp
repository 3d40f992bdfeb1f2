// The normalised descent across processes. Every step exchanges the boundary planes of u,
// computes the gradient of the kept planes with the CPU sweep, and forms the norm in
// exactly the single-process order:
//   1. A 1024-element block of the first stage belongs to the process where it starts.
//      Blocks inside its own planes it sums at once; the one block that runs on past its
//      last plane it completes with the first values of the processes after it (every
//      process shares its first min(own voxels, 1023) values with all).
//   2. The second stage's thread t adds the totals of blocks t, t + 1024, ... in order;
//      those 1024 running sums pass through the processes in rank order, each adding the
//      totals of its blocks, and the last one folds the tree and broadcasts the total.
#include <algorithm>
#include <cmath>
#include <vector>

#include "cpu/cpu_descent.h"
#include "cpu/cpu_fields.h"
#include "dist/dist_drivers.h"
#include "dist/slab_comm.h"

namespace {

// Values per process shared for the block that runs on from the process before it.
constexpr int64_t kHeadValues = kReduceBlock - 1;

class DistributedNorm {
public:
    explicit DistributedNorm(const SlabComm& slabs) : slabs_(slabs)
    {
        const int64_t nxy = plane_stride(slabs.whole());
        for (int r = 0; r < slabs.size(); ++r) {
            displacements_.push_back(static_cast<int>(heads_total_));
            counts_.push_back(static_cast<int>(std::min(slabs.slab(r).planes() * nxy, kHeadValues)));
            heads_total_ += counts_.back();
        }
        heads_.resize(static_cast<size_t>(heads_total_));
        begin_ = slabs.own().z_begin * nxy;
        end_ = slabs.own().z_end * nxy;
        first_block_ = reduction_blocks(begin_);
        end_block_ = reduction_blocks(end_);
        totals_.resize(static_cast<size_t>(end_block_ - first_block_));
    }

    // The norm of the whole volume's gradient, whose own part (the own planes) is g.
    float of(const float* g, int team)
    {
        MPI_Allgatherv(g, counts_[slabs_.rank()], MPI_FLOAT, heads_.data(), counts_.data(), displacements_.data(),
                       MPI_FLOAT, slabs_.comm());
        own_block_totals(g, team);
        const int64_t blocks = reduction_blocks(voxel_count(slabs_.whole()));
        float total = 0.0f;
        if (blocks <= 1) {
            total = totals_.empty() ? 0.0f : totals_[0];  // the first process holds the one block
            MPI_Bcast(&total, 1, MPI_FLOAT, 0, slabs_.comm());
        } else {
            total = chained_second_stage();
        }
        return std::sqrt(total);
    }

private:
    void own_block_totals(const float* g, int team)
    {
        const int64_t n = voxel_count(slabs_.whole());
        const int64_t count = end_block_ - first_block_;
#pragma omp parallel for schedule(static) num_threads(team)
        for (int64_t k = 0; k < count; ++k) {
            const int64_t start = (first_block_ + k) * kReduceBlock;
            const int64_t stop = std::min(n, start + kReduceBlock);
            if (stop <= end_) {
                totals_[k] = block_sum_of_squares(g + (start - begin_), stop - start);
            }
        }
        if (count > 0) {
            const int64_t start = (end_block_ - 1) * kReduceBlock;
            const int64_t stop = std::min(n, start + kReduceBlock);
            if (stop > end_) {
                totals_[count - 1] = straddling_block_total(g, start, stop);
            }
        }
    }

    // The block [start, stop) that begins in the own planes and ends in later processes'.
    float straddling_block_total(const float* g, int64_t start, int64_t stop) const
    {
        std::vector<float> values(g + (start - begin_), g + (end_ - begin_));
        for (int r = slabs_.rank() + 1; static_cast<int64_t>(values.size()) < stop - start; ++r) {
            const int64_t wanted = stop - start - static_cast<int64_t>(values.size());
            const float* head = heads_.data() + displacements_[r];
            values.insert(values.end(), head, head + std::min<int64_t>(wanted, counts_[r]));
        }
        return block_sum_of_squares(values.data(), stop - start);
    }

    float chained_second_stage() const
    {
        std::vector<float> sums(kReduceBlock, 0.0f);
        const int rank = slabs_.rank();
        if (rank > 0) {
            MPI_Recv(sums.data(), kReduceBlock, MPI_FLOAT, rank - 1, 2, slabs_.comm(), MPI_STATUS_IGNORE);
        }
        for (int64_t b = first_block_; b < end_block_; ++b) {
            float& s = sums[b % kReduceBlock];
            s = s + totals_[b - first_block_];
        }
        float total = 0.0f;
        const int last = slabs_.size() - 1;
        if (rank < last) {
            MPI_Send(sums.data(), kReduceBlock, MPI_FLOAT, rank + 1, 2, slabs_.comm());
        } else {
            total = block_tree_total(sums.data());
        }
        MPI_Bcast(&total, 1, MPI_FLOAT, last, slabs_.comm());
        return total;
    }

    const SlabComm& slabs_;
    std::vector<int> counts_;
    std::vector<int> displacements_;
    int64_t heads_total_ = 0;
    std::vector<float> heads_;
    int64_t begin_ = 0;
    int64_t end_ = 0;
    int64_t first_block_ = 0;
    int64_t end_block_ = 0;
    std::vector<float> totals_;
};

template <class March>
void descent_slabs(MPI_Comm comm, const Extents& whole, float* planes, float alpha, int32_t ng,
                   tvreg::RunControl& control, March march)
{
    const SlabComm slabs(comm, whole);
    if (!slabs.holds_planes() || ng <= 0) {
        return;
    }
    const Extents kept = slabs.kept_extents();
    const int64_t n_kept = voxel_count(kept);
    const int64_t n_own = slabs.own_voxels();
    const FieldStorage u_storage(n_kept + kStaggerFloats);
    const FieldStorage grad_storage(n_kept + 2 * kStaggerFloats);
    float* u = u_storage.get() + kStaggerFloats;
    float* grad = grad_storage.get() + 2 * kStaggerFloats;
    std::vector<float> kept_totals(static_cast<size_t>(reduction_blocks(n_kept)));
    const int team = cpu_team_size(n_kept);
    const GradientPlan plan(kept, team, gradient_scratch_floats(n_kept));
    DistributedNorm norm_of(slabs);
    float* u_own = u + slabs.own_offset();
    const float* grad_own = grad + slabs.own_offset();
    parallel_copy(u_own, planes, n_own, team);
    for (int32_t step = 0; step < ng; ++step) {
        slabs.send_last_plane_up(u);
        slabs.send_first_plane_down(u);
        gradient_sweep(u, grad, kept_totals.data(), plan, march);
        const float norm = norm_of.of(grad_own, team);
        if (norm == 0.0f) {
            tvreg::proceed_or_stop(control, ng, ng);
            break;
        }
        apply_normalised_step(u_own, grad_own, norm, alpha, n_own, team);
        tvreg::proceed_or_stop(control, step + 1, ng);
    }
    parallel_copy(planes, u_own, n_own, team);
}

}  // namespace

void gradstep_slabs(MPI_Comm comm, const Extents& whole, float* planes, tvreg::DescentParams params,
                    tvreg::RunControl& control)
{
    descent_slabs(comm, whole, planes, params.alpha, params.ng, control, march_unweighted);
}

void edgestep_slabs(MPI_Comm comm, const Extents& whole, float* planes, tvreg::EdgeParams params,
                    tvreg::RunControl& control)
{
    descent_slabs(comm, whole, planes, params.alpha, params.ng, control,
                  [delta = params.delta](const float* u, float* g, float* totals, const GradientPlan& plan,
                                         int64_t chunk, int64_t z_begin, int64_t z_end, int thread) {
                      march_weighted(u, g, totals, plan, chunk, z_begin, z_end, delta, thread);
                  });
}
