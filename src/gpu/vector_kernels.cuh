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

// u[i] <- u[i] - (g[i] / norm) * alpha for every i < n, with norm = sqrt(*sum), each
// operation rounded on its own; a zero norm leaves u as it is.
void gpu_normalised_step(float* u, const float* g, const float* sum, float alpha, uint64_t n);

// Bytes of the partial-sums buffer for n elements: at least 4 per 1024-element block.
inline uint64_t norm_partials_bytes(uint64_t n) { return 4 * (n + kReduceBlock - 1) / kReduceBlock; }

}  // namespace tvreg::detail
