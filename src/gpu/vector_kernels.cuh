// Element-wise kernels and the two-stage norm of the descent modules, as host calls.
#pragma once

#include <cstdint>

#include "math/reduction.h"

namespace tvreg::detail {

// Labels of the checks around the norm; a null label means no check at that point.
struct NormChecks {
    const char* gradient_copy;
};

// Euclidean norm of the n floats of vec: vec is copied into scratch, the first stage
// writes one sum of squares per 1024 elements into partials, a second stage (more than
// one block) sums those into scratch[0], and the square root is taken on the host.
float gpu_two_stage_norm(const float* vec, float* scratch, float* partials, uint64_t n, NormChecks checks);

// vec[i] <- vec[i] / value, vec[i] * value, vec[i] - sub[i] for every i < n; launched on
// 60 blocks of 1024 threads that stride over the whole array.
void gpu_divide_array_scalar(float* vec, float value, uint64_t n);
void gpu_multiply_array_scalar(float* vec, float value, uint64_t n);
void gpu_substract_arrays(float* vec, const float* sub, uint64_t n);

// Bytes of the partial-sums buffer for n elements: at least 4 per 1024-element block.
inline uint64_t norm_partials_bytes(uint64_t n) { return 4 * (n + kReduceBlock - 1) / kReduceBlock; }

}  // namespace tvreg::detail
