/*
 * Forms one float norm of a vector split over processes, with additions in the order one process
 * would use. The constructor fixes which blocks start in the own planes. A sweep must then fill
 * block_totals() for the blocks lying wholly inside them. After that, of() completes the last
 * block from the gathered heads, passes the lane sums from rank to rank and takes the square root.
 */
#include "dist/distributed_norm.h"

#include <algorithm>
#include <cmath>

#include "cpu/cpu_reduce.h"

namespace tvreg::detail {

namespace {

// Values per process shared for the block that runs on from the process before it.
constexpr int64_t kHeadValues = kReduceBlock - 1;

}  // namespace

DistributedNorm::DistributedNorm(const SlabComm& slabs) : slabs_(slabs)
{
    const int64_t nxy = plane_stride(slabs.whole());
    int64_t heads = 0;
    for (int r = 0; r < slabs.size(); ++r) {
        displacements_.push_back(static_cast<int>(heads));
        counts_.push_back(static_cast<int>(std::min(slabs.slab(r).planes() * nxy, kHeadValues)));
        heads += counts_.back();
    }
    heads_.resize(static_cast<size_t>(heads));
    begin_ = slabs.own().z_begin * nxy;
    end_ = slabs.own().z_end * nxy;
    // A block that starts before begin_ is an earlier process's: with begin_ at 1500, block 1
    // began at 1024, so the first own block is 2.
    first_block_ = reduction_blocks(begin_);
    end_block_ = reduction_blocks(end_);
    totals_.resize(static_cast<size_t>(end_block_ - first_block_));
}

CountedBlocks DistributedNorm::counted_blocks() const
{
    // The sweep indexes from the first kept voxel, so the own range is shifted by it: with planes
    // of 100 voxels and own planes from 3, a halo below gives offset 200 and an own start of 100.
    const int64_t offset = slabs_.kept().z_begin * plane_stride(slabs_.whole());
    return CountedBlocks{offset, begin_ - offset, end_ - offset, voxel_count(slabs_.whole())};
}

float DistributedNorm::of(const float* g, int team)
{
    MPI_Allgatherv(g, counts_[slabs_.rank()], MPI_FLOAT, heads_.data(), counts_.data(), displacements_.data(),
                   MPI_FLOAT, slabs_.comm());
    const int64_t start = (end_block_ - 1) * kReduceBlock;
    const int64_t stop = std::min(voxel_count(slabs_.whole()), start + kReduceBlock);
    // With end_ at 1500 the last block covers 1024 to 2048, so 476 values are here and 548 come
    // from the heads.
    if (end_block_ > first_block_ && stop > end_) {
        totals_.back() = straddling_block_total(g, start, stop);
    }
    float total = 0.0f;
    if (reduction_blocks(voxel_count(slabs_.whole())) <= 1) {
        // The first stage's one block is the first process's.
        total = totals_.empty() ? 0.0f : totals_[0];
        MPI_Bcast(&total, 1, MPI_FLOAT, 0, slabs_.comm());
    } else {
        total = chained_second_stage(team);
    }
    return std::sqrt(total);
}

float DistributedNorm::straddling_block_total(const float* g, int64_t start, int64_t stop) const
{
    std::vector<float> values(g + (start - begin_), g + (end_ - begin_));
    // A short slab shares all its voxels, so the block may need several processes; stop never
    // passes the volume's end, which ends the loop in time.
    for (int r = slabs_.rank() + 1; static_cast<int64_t>(values.size()) < stop - start; ++r) {
        const int64_t wanted = stop - start - static_cast<int64_t>(values.size());
        const float* head = heads_.data() + displacements_[r];
        values.insert(values.end(), head, head + std::min<int64_t>(wanted, counts_[r]));
    }
    return block_sum_of_squares(values.data(), stop - start);
}

float DistributedNorm::chained_second_stage(int team)
{
    std::vector<float> sums(kReduceBlock, 0.0f);
    const int rank = slabs_.rank();
    if (rank > 0) {
        MPI_Recv(sums.data(), kReduceBlock, MPI_FLOAT, rank - 1, 2, slabs_.comm(), MPI_STATUS_IGNORE);
    }
    // Lane t adds the totals of the own blocks b = t (mod 1024) in increasing order.
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t t = 0; t < kReduceBlock; ++t) {
        float s = sums[t];
        // The second modulo is needed because t - first_block_ can be negative: first_block_ 5 and
        // t 3 give 1022, so the lane starts at block 1027.
        const int64_t first = first_block_ + ((t - first_block_) % kReduceBlock + kReduceBlock) % kReduceBlock;
        for (int64_t b = first; b < end_block_; b += kReduceBlock) {
            s = s + totals_[b - first_block_];
        }
        sums[t] = s;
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

}  // namespace tvreg::detail
