// pdsmooth on the GPU: the primal and dual update kernels and the denoising driver.
#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"
#include "math/pd_updates.h"

namespace tvreg::detail {

__global__ void update_u(const float* f, const float* pz, const float* py, const float* px, float* u, float theta,
                         float lambda, int64_t nz, int64_t ny, int64_t nx, float dz, float dy, float dx)
{
    // The fields travel together as in the CPU sweep; this kernel writes only u.
    const PdFields a{
        f, u, const_cast<float*>(px), const_cast<float*>(py), const_cast<float*>(pz), Extents{nx, ny, nz}, lambda};
    for_each_voxel_of_thread(nx, ny, nz, [&](int64_t x, int64_t y, int64_t z) {
        const int64_t idx = voxel_index(x, y, z, a.e);
        u[idx] = update_u_voxel(a, theta, idx, Neighbours{x > 0, y > 0, z > 0}, Spacing{dx, dy, dz});
    });
}

__global__ void update_p(const float* u, float* pz, float* py, float* px, float tau, int64_t nz, int64_t ny, int64_t nx,
                         float dz, float dy, float dx)
{
    // This kernel reads u and writes only p; f and lambda are not used.
    const PdFields a{nullptr, const_cast<float*>(u), px, py, pz, Extents{nx, ny, nz}, 0.0f};
    for_each_voxel_of_thread(nx, ny, nz, [&](int64_t x, int64_t y, int64_t z) {
        const int64_t idx = voxel_index(x, y, z, a.e);
        store_dual(a, idx,
                   update_p_voxel(a, tau, idx, Neighbours{x + 1 < nx, y + 1 < ny, z + 1 < nz}, Spacing{dx, dy, dz}));
    });
}

void tvdenoising_cuda(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                      int32_t maxIter, tvreg::RunControl& control)
{
    namespace t = labels::pdsmooth;
    run_gpu_driver([&] {
        const Extents e = extents_from_image_size(image_size);
        const uint64_t bytes = static_cast<uint64_t>(voxel_count(e)) * sizeof(float);
        DeviceBuffer src(bytes);
        copy_checked(src.get(), img, bytes, CopyKind::HostToDevice, t::kUploadImage);
        DeviceBuffer u(bytes);
        copy_checked(u.get(), src.get(), bytes, CopyKind::DeviceToDevice, t::kCopyToU);
        DeviceBuffer px(bytes);
        gpu_zero(px.get(), bytes);
        check_gpu_error(t::kZeroPx);
        DeviceBuffer py(bytes);
        gpu_zero(py.get(), bytes);
        check_gpu_error(t::kZeroPy);
        DeviceBuffer pz(bytes);
        gpu_zero(pz.get(), bytes);
        check_gpu_error(t::kZeroPz);
        const dim3 block = voxel_block();
        const dim3 grid = voxel_grid(e, gpu_max_grid());
        const Spacing h = spacing_from(spacing);
        IterationPacer pacer;
        for (int32_t i = 0; i < maxIter; ++i) {
            const StepSizes step = pd_step_sizes(i);
            launch_kernel(update_u, grid, block, 0, src.get(), pz.get(), py.get(), px.get(), u.get(), step.theta,
                          lambda, e.nz, e.ny, e.nx, h.dz, h.dy, h.dx);
            launch_kernel(update_p, grid, block, 0, u.get(), pz.get(), py.get(), px.get(), step.tau, e.nz, e.ny, e.nx,
                          h.dz, h.dy, h.dx);
            pacer.iteration_queued();
            tvreg::proceed_or_stop(control, i + 1, maxIter);
        }
        check_gpu_error(t::kIterations);
        copy_checked(dst, u.get(), bytes, CopyKind::DeviceToHost, t::kDownloadResult);
        // The frees are not examined, but an error they leave must not fail the next call.
        release_unexamined(src, u, pz, py, px);
    });
}

}  // namespace tvreg::detail
