#include "device_api.cuh"
#include "gpu_runtime.h"
#include "tvdenoising.h"

__global__ void update_u(const float* f, const float* pz, const float* py, const float* px, float* u, float theta,
                         float lambda, int64_t nz, int64_t ny, int64_t nx, float dz, float dy, float dx)
{
    for_each_voxel_of_thread(nx, ny, nz, [&](int64_t x, int64_t y, int64_t z) {
        const int64_t idx = z * (nx * ny) + y * nx + x;
        u[idx] = update_u_voxel(f, pz, py, px, u, theta, lambda, idx, nx, nx * ny,
                                Neighbours{z > 0, y > 0, x > 0}, Spacing{dz, dy, dx});
    });
}

__global__ void update_p(const float* u, float* pz, float* py, float* px, float tau, int64_t nz, int64_t ny,
                         int64_t nx, float dz, float dy, float dx)
{
    for_each_voxel_of_thread(nx, ny, nz, [&](int64_t x, int64_t y, int64_t z) {
        const int64_t idx = z * (nx * ny) + y * nx + x;
        const DualVector p = update_p_voxel(u, pz, py, px, tau, idx, nx, nx * ny,
                                            Neighbours{z + 1 < nz, y + 1 < ny, x + 1 < nx}, Spacing{dz, dy, dx});
        pz[idx] = p.z;
        py[idx] = p.y;
        px[idx] = p.x;
    });
}

void tvdenoising_cuda(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                      int32_t maxIter)
{
    run_gpu_driver([&] {
        const Extents e = extents_from_image_size(image_size);
        const uint64_t bytes = static_cast<uint64_t>(voxel_count(e)) * sizeof(float);
        DeviceBuffer src(bytes);
        gpu_copy(src.get(), img, bytes, CopyKind::HostToDevice);
        check_gpu_error("Memory Malloc and Memset: SRC");
        DeviceBuffer u(bytes);
        gpu_copy(u.get(), src.get(), bytes, CopyKind::DeviceToDevice);
        check_gpu_error("Memory Malloc and Memset: U");
        DeviceBuffer px(bytes);
        gpu_zero(px.get(), bytes);
        check_gpu_error("Memory Malloc and Memset: PX");
        DeviceBuffer py(bytes);
        gpu_zero(py.get(), bytes);
        check_gpu_error("Memory Malloc and Memset: PY");
        DeviceBuffer pz(bytes);
        gpu_zero(pz.get(), bytes);
        check_gpu_error("Memory Malloc and Memset: PZ");
        const dim3 block = voxel_block();
        const dim3 grid = voxel_grid(e, gpu_max_grid());
        const Spacing h = spacing_zyx(spacing);
        for (int32_t i = 0; i < maxIter; ++i) {
            const StepSizes step = pd_step_sizes(i);
            launch_kernel(update_u, grid, block, 0, src.get(), pz.get(), py.get(), px.get(), u.get(), step.theta,
                          lambda, e.nz, e.ny, e.nx, h.dz, h.dy, h.dx);
            launch_kernel(update_p, grid, block, 0, u.get(), pz.get(), py.get(), px.get(), step.tau, e.nz, e.ny,
                          e.nx, h.dz, h.dy, h.dx);
        }
        check_gpu_error("TV minimization");
        gpu_copy(dst, u.get(), bytes, CopyKind::DeviceToHost);
        check_gpu_error("Copy result back");
        // The results of the frees are not examined, but an error they leave behind must
        // not fail the next call.
        src.release();
        u.release();
        pz.release();
        py.release();
        px.release();
        clear_pending_gpu_error();
    });
}
