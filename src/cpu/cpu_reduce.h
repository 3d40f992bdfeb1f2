// Sums of squares formed in exactly the order of the GPU's two-stage reduction, so that
// the CPU backend's norms match the GPU's bit for bit.
#pragma once

#include <cstdint>

#include "math/reduction.h"

namespace tvreg::detail {

// Total of the 1024 per-thread values of one reduction block, in the GPU's tree order:
// halves 512, 256, 128, 64 in shared memory, then v = s[t] + s[t + 32] and the warp
// stage with offsets 16 ... 1. The array is used as scratch.
float block_tree_total(float* values);

// Sum of squares of the count <= 1024 values at g, as one reduction block forms it.
float block_sum_of_squares(const float* g, int64_t count);

// The norm's sum of squares from the first-stage block totals: element 0 when there is a
// single block, otherwise the second stage (thread t adds totals t, t + 1024, ... in
// order, then the same tree).
float total_of_block_totals(const float* block_totals, int64_t blocks);

}  // namespace tvreg::detail
