// Normalised TV descent on the GPU, shared by the gradstep and edgestep drivers, which
// differ in their gradient's weight and in which operations are checked. A step is three
// launches and moves 20 bytes per voxel: one kernel forms the gradient and, in the same
// pass, the first stage of its norm (8 bytes: u read, g written); the second stage sums
// the blocks' totals; one kernel applies the step (12 bytes: u and g read, u written). The
// norm stays in device memory; the host learns it a step later, without stalling the
// device, and stops launching once it is zero.
#pragma once

#include <cstdint>

#include "gpu/check_labels.h"
#include "tvreg/run_control.h"
#include "gpu/block_tree.cuh"
#include "gpu/device_api.cuh"
#include "gpu/gpu_runtime.h"
#include "gpu/vector_kernels.cuh"
#include "math/tv_gradient.h"
#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// The TV gradient of `image` (differences weighted by `weight`), one voxel per thread with
// the 1024 consecutive voxels (x fastest) of block b in its threads, and in the same pass
// the first stage of the gradient's norm: the block's sum of squares, in the reduction
// tree's order, into partials[b]. These are the blocks and the order of the two-stage
// norm's first stage over the gradient.
template <class Weight>
__global__ void gradient_and_block_norm(const float* image, float* grad, float* partials, int64_t nz, int64_t ny,
                                        int64_t nx, Weight weight)
{
    volatile float* sdata = tv_dynamic_shared_floats();
    const Extents e{nx, ny, nz};
    const unsigned t = tv_thread_index().x;
    const uint64_t b = tv_block_index().x;
    const uint64_t i = b * kReduceThreads + t;
    float square = 0.0f;
    if (i < static_cast<uint64_t>(voxel_count(e))) {
        // Two divisions give the voxel's coordinates (64-bit ones are long on a GPU).
        const int64_t v = static_cast<int64_t>(i);
        const int64_t z = v / plane_stride(e);
        const int64_t in_plane = v - z * plane_stride(e);
        const int64_t y = in_plane / nx;
        const float g = tv_gradient_voxel(image, in_plane - y * nx, y, z, e, weight);
        grad[i] = g;
        square = tv_fma(g, g, 0.0f);
    }
    sdata[t] = square;
    const float total = block_tree_sum(sdata, t);
    if (t == 0) {
        partials[b] = total;
    }
}

// Labels of the checks that differ between the modules; null means no check there.
struct DescentChecks {
    const char* image_allocation;
    const char* step;  // the update, which takes over the division, multiplication and subtraction
};

inline void check_if_labelled(const char* label)
{
    if (label != nullptr) {
        check_gpu_error(label);
    }
}

// maxIter steps of u <- u - alpha * g / |g| with the gradient weighted by `weight`. A zero
// norm means the volume no longer changes: that step and every later one leave u as it
// is, and the host stops launching once it has seen it. control is asked after every
// step. The device buffers are kept's (a workspace) when it is given, else the call's own.
template <class Weight>
void gpu_descent(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                 const DescentChecks& checks, tvreg::RunControl& control, Weight weight, DevicePool* kept)
{
    run_gpu_driver([&] {
        CallBuffers buffers(kept, BufferUse::Descent);
        const Extents e = extents_from_image_size(image_size);
        const uint64_t n = static_cast<uint64_t>(voxel_count(e));
        const uint64_t bytes = n * sizeof(float);
        const uint64_t blocks = (n + kReduceThreads - 1) / kReduceThreads;
        float* image = buffers.next(bytes);
        check_if_labelled(checks.image_allocation);
        gpu_copy(image, img, bytes, copy_to_device_from(img));
        check_gpu_error(labels::descent::kUploadImage);
        float* grad = buffers.next(bytes);
        check_gpu_error(labels::descent::kAllocateGradient);
        // The blocks' totals and, after them, the total of the second stage.
        float* norm_partials = buffers.next(norm_partials_bytes(n) + sizeof(float));
        StepSums sums;
        check_gpu_error(labels::descent::kAllocateNormPartials);
        const float* total = blocks > 1 ? norm_partials + blocks : norm_partials;
        for (int32_t step = 0; step < maxIter; ++step) {
            launch_kernel(gradient_and_block_norm<Weight>, dim3(grid_extent(blocks)), dim3(kReduceThreads),
                          kReduceSharedBytes, image, grad, norm_partials, e.nz, e.ny, e.nx, weight);
            check_gpu_error(labels::descent::kGradient);
            if (blocks > 1) {
                gpu_sum_block_totals(norm_partials, norm_partials + blocks, blocks);
                check_gpu_error(labels::descent::kSecondReduction);
            }
            sums.queue(total);
            check_gpu_error(labels::descent::kNormDownload);
            gpu_normalised_step(image, grad, total, alpha, n);
            check_if_labelled(checks.step);
            tvreg::proceed_or_stop(control, step + 1, maxIter);
            float sum = 0.0f;
            if (sums.step_before_last(sum) && sum == 0.0f) {
                tvreg::proceed_or_stop(control, maxIter, maxIter);
                break;
            }
        }
        check_gpu_error(labels::descent::kIterations);
        gpu_copy(dst, image, bytes, copy_from_device_to(dst));
        check_gpu_error(labels::descent::kDownloadResult);
        if (buffers.release_own()) {
            check_gpu_error(labels::descent::kFree);
        }
    });
}

}  // namespace tvreg::detail
