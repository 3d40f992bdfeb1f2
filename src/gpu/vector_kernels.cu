#include "gpu/vector_kernels.cuh"

#include <algorithm>

#include "gpu/block_tree.cuh"
#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"
#include "math/tv_math.h"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"

namespace tvreg::detail {

namespace {

// The step's launch: blocks of 256 threads, as many as cover the array up to the grid's
// limit; beyond it each thread also takes the elements whole grids further on.
constexpr unsigned kStepThreads = 256;

__device__ uint64_t elementwise_first_index()
{
    return static_cast<uint64_t>(tv_block_index().x) * tv_block_dim().x + tv_thread_index().x;
}

__device__ uint64_t elementwise_stride() { return static_cast<uint64_t>(tv_grid_dim().x) * tv_block_dim().x; }

dim3 elementwise_grid(uint64_t n)
{
    return dim3(grid_extent(std::min<uint64_t>((n + kStepThreads - 1) / kStepThreads, 0x7fffffffu)));
}

// Each double rounded to the nearest float, as a host cast rounds it.
__global__ void round_to_floats(const double* from, float* to, uint64_t n)
{
    for (uint64_t i = elementwise_first_index(); i < n; i += elementwise_stride()) {
        to[i] = static_cast<float>(from[i]);
    }
}

// Each float as the double of the same value.
__global__ void widen_to_doubles(const float* from, double* to, uint64_t n)
{
    for (uint64_t i = elementwise_first_index(); i < n; i += elementwise_stride()) {
        to[i] = static_cast<double>(from[i]);
    }
}

}  // namespace

// A step in one pass: the division by the norm, the multiplication by alpha and the
// subtraction, each rounded on its own (no fused multiply-add).
__global__ void normalised_step(float* u, const float* g, const float* sum, float alpha, uint64_t n)
{
    const float norm = tv_sqrt(*sum);
    if (norm == 0.0f) {
        return;
    }
    for (uint64_t i = elementwise_first_index(); i < n; i += elementwise_stride()) {
        u[i] = u[i] - tv_div(g[i], norm) * alpha;
    }
}

__global__ void reduceSum(const float* in, float* out, uint64_t n)
{
    const unsigned t = tv_thread_index().x;
    const float total = strided_block_sum(tv_dynamic_shared_floats(), in, n, t);
    if (t == 0) {
        out[0] = total;
    }
}

__global__ void add_to_lanes(const float* totals, int64_t first_block, int64_t count, float* lanes)
{
    const int64_t t = tv_thread_index().x;
    const int64_t lanes_count = kReduceThreads;
    float s = lanes[t];
    for (int64_t k = ((t - first_block) % lanes_count + lanes_count) % lanes_count; k < count; k += lanes_count) {
        s = s + totals[k];
    }
    lanes[t] = s;
}

__global__ void block_sum_of_squares(const float* values, int64_t count, float* sum)
{
    volatile float* sdata = tv_dynamic_shared_floats();
    const unsigned t = tv_thread_index().x;
    float square = 0.0f;
    if (t < count) {
        square = tv_fma(values[t], values[t], 0.0f);
    }
    sdata[t] = square;
    const float total = block_tree_sum(sdata, t);
    if (t == 0) {
        sum[0] = total;
    }
}

void gpu_add_to_lanes(const float* totals, int64_t first_block, int64_t count, float* lanes)
{
    launch_kernel(add_to_lanes, dim3(1), dim3(kReduceThreads), 0, totals, first_block, count, lanes);
}

void gpu_block_sum_of_squares(const float* values, int64_t count, float* sum)
{
    launch_kernel(block_sum_of_squares, dim3(1), dim3(kReduceThreads), kReduceSharedBytes, values, count, sum);
}

void gpu_sum_block_totals(const float* totals, float* sum, uint64_t blocks)
{
    launch_kernel(reduceSum, dim3(1), dim3(kReduceThreads), kReduceSharedBytes, totals, sum, blocks);
}

void gpu_normalised_step(float* u, const float* g, const float* sum, float alpha, uint64_t n)
{
    launch_kernel(normalised_step, elementwise_grid(n), dim3(kStepThreads), 0, u, g, sum, alpha, n);
}

void with_floats_cuda(const double* src, double* dst, uint64_t n, const std::function<void(const float*, float*)>& run)
{
    run_gpu_driver([&] {
        const DeviceBuffer floats(n * sizeof(float));
        const DeviceBuffer result(n * sizeof(float));
        check_gpu_error(labels::kConvertPrecision);
        launch_kernel(round_to_floats, elementwise_grid(n), dim3(kStepThreads), 0, src, floats.get(), n);
        check_gpu_error(labels::kConvertPrecision);
        run(floats.get(), result.get());
        launch_kernel(widen_to_doubles, elementwise_grid(n), dim3(kStepThreads), 0,
                      static_cast<const float*>(result.get()), dst, n);
        check_gpu_error(labels::kConvertPrecision);
    });
}

uint64_t descent_device_bytes(const Extents& e)
{
    const uint64_t n = static_cast<uint64_t>(voxel_count(e));
    return 2 * n * sizeof(float) + norm_partials_bytes(n) + sizeof(float);
}

}  // namespace tvreg::detail
