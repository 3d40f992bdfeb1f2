#include "gpu/vector_kernels.cuh"

#include <cmath>

#include "gpu/check_labels.h"
#include "gpu/block_tree.cuh"
#include "gpu/device_api.cuh"
#include "gpu/gpu_runtime.h"
#include "math/tv_math.h"

namespace tvreg::detail {

namespace {

constexpr unsigned kElementwiseBlocks = 60;
constexpr unsigned kElementwiseThreads = 1024;

__device__ uint64_t elementwise_first_index()
{
    return static_cast<uint64_t>(tv_block_index().x) * tv_block_dim().x + tv_thread_index().x;
}

__device__ uint64_t elementwise_stride() { return static_cast<uint64_t>(tv_grid_dim().x) * tv_block_dim().x; }

}  // namespace

__global__ void divideArrayScalar(float* vec, float value, uint64_t n)
{
    for (uint64_t i = elementwise_first_index(); i < n; i += elementwise_stride()) {
        vec[i] = tv_div(vec[i], value);
    }
}

__global__ void multiplyArrayScalar(float* vec, float value, uint64_t n)
{
    for (uint64_t i = elementwise_first_index(); i < n; i += elementwise_stride()) {
        vec[i] = vec[i] * value;
    }
}

__global__ void substractArrays(float* vec, const float* sub, uint64_t n)
{
    for (uint64_t i = elementwise_first_index(); i < n; i += elementwise_stride()) {
        vec[i] = vec[i] - sub[i];
    }
}

// Sum (of squares when Square) of the elements block b covers, written to out[b].
template <bool Square>
__device__ void reduce_block(const float* in, float* out, uint64_t n)
{
    volatile float* sdata = tv_dynamic_shared_floats();
    const unsigned t = tv_thread_index().x;
    const uint64_t b = tv_block_index().x;
    const uint64_t stride = static_cast<uint64_t>(tv_grid_dim().x) * kReduceThreads;
    float acc = 0.0f;
    for (uint64_t i = b * kReduceThreads + t; i < n; i += stride) {
        acc = Square ? tv_fma(in[i], in[i], acc) : acc + in[i];
    }
    sdata[t] = acc;
    const float total = block_tree_sum(sdata, t);
    if (t == 0) {
        out[b] = total;
    }
}

__global__ void reduceNorm2(const float* in, float* out, uint64_t n) { reduce_block<true>(in, out, n); }

__global__ void reduceSum(const float* in, float* out, uint64_t n) { reduce_block<false>(in, out, n); }

float gpu_two_stage_norm(const float* vec, float* scratch, float* partials, uint64_t n, NormChecks checks)
{
    gpu_copy(scratch, vec, n * sizeof(float), CopyKind::DeviceToDevice);
    if (checks.gradient_copy != nullptr) {
        check_gpu_error(checks.gradient_copy);
    }
    const uint64_t blocks = (n + kReduceThreads - 1) / kReduceThreads;
    launch_kernel(reduceNorm2, dim3(grid_extent(blocks)), dim3(kReduceThreads), kReduceSharedBytes, scratch, partials,
                  n);
    check_gpu_error(labels::descent::kFirstReduction);
    float sum = 0.0f;
    if (blocks <= 1) {
        gpu_copy(&sum, partials, sizeof(float), CopyKind::DeviceToHost);
    } else {
        launch_kernel(reduceSum, dim3(1), dim3(kReduceThreads), kReduceSharedBytes, partials, scratch, blocks);
        check_gpu_error(labels::descent::kSecondReduction);
        gpu_copy(&sum, scratch, sizeof(float), CopyKind::DeviceToHost);
    }
    check_gpu_error(labels::descent::kNormDownload);
    return std::sqrt(sum);
}

void gpu_divide_array_scalar(float* vec, float value, uint64_t n)
{
    launch_kernel(divideArrayScalar, dim3(kElementwiseBlocks), dim3(kElementwiseThreads), 0, vec, value, n);
}

void gpu_multiply_array_scalar(float* vec, float value, uint64_t n)
{
    launch_kernel(multiplyArrayScalar, dim3(kElementwiseBlocks), dim3(kElementwiseThreads), 0, vec, value, n);
}

void gpu_substract_arrays(float* vec, const float* sub, uint64_t n)
{
    launch_kernel(substractArrays, dim3(kElementwiseBlocks), dim3(kElementwiseThreads), 0, vec, sub, n);
}

}  // namespace tvreg::detail
