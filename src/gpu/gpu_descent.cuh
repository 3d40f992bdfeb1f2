// Normalised TV descent on the GPU, shared by the gradstep and edgestep drivers. The two
// modules differ only in their gradient kernel and in which operations are checked.
#pragma once

#include <cstdint>

#include "gpu/check_labels.h"
#include "tvreg/run_control.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_runtime.h"
#include "gpu/vector_kernels.cuh"
#include "math/tv_platform.h"

namespace tvreg::detail {

// Labels of the checks that differ between the modules; null means no check there.
struct DescentChecks {
    const char* image_allocation;
    const char* gradient_copy;
    const char* divide;
    const char* multiply;
    const char* subtract;
};

inline void check_if_labelled(const char* label)
{
    if (label != nullptr) {
        check_gpu_error(label);
    }
}

// maxIter steps of u <- u - alpha * g / |g|, where launch_gradient(u, g, grid) launches
// the module's gradient kernel on the per-voxel grid. A zero norm means the volume no
// longer changes: the step and every later one are skipped. control is asked after every
// step.
template <class LaunchGradient>
void gpu_descent(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                 const DescentChecks& checks, tvreg::RunControl& control, LaunchGradient launch_gradient)
{
    run_gpu_driver([&] {
        const uint64_t n = static_cast<uint64_t>(voxel_count(extents_from_image_size(image_size)));
        const uint64_t bytes = n * sizeof(float);
        DeviceBuffer image(bytes);
        check_if_labelled(checks.image_allocation);
        gpu_copy(image.get(), img, bytes, CopyKind::HostToDevice);
        check_gpu_error(labels::descent::kUploadImage);
        DeviceBuffer grad(bytes);
        check_gpu_error(labels::descent::kAllocateGradient);
        DeviceBuffer grad_copy(bytes);
        check_gpu_error(labels::descent::kAllocateGradient);
        DeviceBuffer norm_partials(norm_partials_bytes(n));
        check_gpu_error(labels::descent::kAllocateNormPartials);
        const dim3 grid = voxel_grid(extents_from_image_size(image_size), gpu_max_grid());
        for (int32_t step = 0; step < maxIter; ++step) {
            launch_gradient(image.get(), grad.get(), grid);
            check_gpu_error(labels::descent::kGradient);
            const float norm =
                gpu_two_stage_norm(grad.get(), grad_copy.get(), norm_partials.get(), n, {checks.gradient_copy});
            if (norm == 0.0f) {
                tvreg::proceed_or_stop(control, maxIter, maxIter);
                break;
            }
            gpu_divide_array_scalar(grad.get(), norm, n);
            check_if_labelled(checks.divide);
            gpu_multiply_array_scalar(grad.get(), alpha, n);
            check_if_labelled(checks.multiply);
            gpu_substract_arrays(image.get(), grad.get(), n);
            check_if_labelled(checks.subtract);
            tvreg::proceed_or_stop(control, step + 1, maxIter);
        }
        check_gpu_error(labels::descent::kIterations);
        gpu_copy(dst, image.get(), bytes, CopyKind::DeviceToHost);
        check_gpu_error(labels::descent::kDownloadResult);
        image.release();
        norm_partials.release();
        grad.release();
        grad_copy.release();
        check_gpu_error(labels::descent::kFree);
    });
}

}  // namespace tvreg::detail
