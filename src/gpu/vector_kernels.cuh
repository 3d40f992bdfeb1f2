// The descent's kernels beside its gradient: the second stage of the norm and the step,
// as host calls.
#pragma once

#include <cstdint>

#include "math/reduction.h"

namespace tvreg::detail {

// The second stage of the norm: one block of 1024 threads, thread t adding totals[t],
// totals[t + 1024], ... in order, then the tree; the sum of the `blocks` totals goes to
// *sum.
void gpu_sum_block_totals(const float* totals, float* sum, uint64_t blocks);

// The second stage across slabs: lane t of `lanes` (1024 running sums, one block of 1024
// threads) adds, in order, the totals of the volume's blocks first_block, first_block + 1,
// ... (count of them, at `totals`) that fall to its thread: those of index t mod 1024.
// Folded by gpu_sum_block_totals(lanes, sum, 1024), the lanes of every slab in turn give
// the second stage's sum of all blocks.
void gpu_add_to_lanes(const float* totals, int64_t first_block, int64_t count, float* lanes);
// The sum of squares of count <= 1024 values, as one block of the first stage forms it.
void gpu_block_sum_of_squares(const float* values, int64_t count, float* sum);
// u[i] <- u[i] - (g[i] / norm) * alpha for every i < n, with norm = sqrt(*sum), each
// operation rounded on its own; a zero norm leaves u as it is.
void gpu_normalised_step(float* u, const float* g, const float* sum, float alpha, uint64_t n);

// Bytes of the partial-sums buffer for n elements: at least 4 per 1024-element block.
inline uint64_t norm_partials_bytes(uint64_t n) { return 4 * (n + kReduceBlock - 1) / kReduceBlock; }

}  // namespace tvreg::detail
