// The Euclidean norm of a vector spread over the processes' own planes, formed in exactly
// the order of the single-process two-stage reduction:
//   1. A 1024-element block of the first stage belongs to the process where it starts.
//      Blocks inside its own planes the gradient sweep sums (counted_blocks()); the one
//      block that runs on past its last plane it completes with the first values of the
//      processes after it (every process shares its first min(own voxels, 1023) values).
//   2. The second stage's thread t adds the totals of blocks t, t + 1024, ... in order;
//      those 1024 running sums pass through the processes in rank order, each adding the
//      totals of its blocks (the 1024 lanes on its threads), and the last one folds the
//      tree and broadcasts the total.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/cpu_gradient.h"
#include "dist/slab_comm.h"

namespace tvreg::detail {

class DistributedNorm {
public:
    explicit DistributedNorm(const SlabComm& slabs);

    // The blocks a sweep of the kept planes sums, and where their totals go.
    CountedBlocks counted_blocks() const;
    float* block_totals() { return totals_.data(); }

    // The norm of the whole vector, whose own part (the own planes) is g and whose blocks
    // inside the own planes are in block_totals(), on `team` threads. Every process of the
    // slab communicator calls it at once.
    float of(const float* g, int team);

private:
    float straddling_block_total(const float* g, int64_t start, int64_t stop) const;
    float chained_second_stage(int team);

    const SlabComm& slabs_;
    std::vector<int> counts_;
    std::vector<int> displacements_;
    std::vector<float> heads_;
    int64_t begin_ = 0;
    int64_t end_ = 0;
    int64_t first_block_ = 0;
    int64_t end_block_ = 0;
    std::vector<float> totals_;
};

}  // namespace tvreg::detail
