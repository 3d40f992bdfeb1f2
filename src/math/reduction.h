// The block of the two-stage sum of squares. The GPU sums each block of 1024 values in a
// fixed tree (one value per thread) and the CPU forms its sums in exactly that order, so
// that both backends' norms agree bit for bit.
#pragma once

#include <cstdint>

namespace tvreg::detail {

// Values (and GPU threads) per reduction block; the trees of both backends assume exactly
// this many.
constexpr int64_t kReduceBlock = 1024;

constexpr int64_t reduction_blocks(int64_t n) { return (n + kReduceBlock - 1) / kReduceBlock; }

}  // namespace tvreg::detail
