#include "pocs_tv.h"

#include "device_api.cuh"
#include "gpu_descent.cuh"
#include "tv_gradient.h"

// Isotropic TV gradient of image, one thread per voxel.
__global__ void gradientTV(const float* image, float* grad, int64_t nz, int64_t ny, int64_t nx)
{
    for_each_voxel_of_thread(nx, ny, nz, [&](int64_t x, int64_t y, int64_t z) {
        grad[(z * ny + y) * nx + x] = tv_gradient_voxel(image, x, y, z, Extents{nx, ny, nz}, UnitWeight{});
    });
}

void pocs_tv_cuda(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter)
{
    const Extents e = extents_from_image_size(image_size);
    const DescentChecks checks{"Malloc Image error", "Copy from gradient call error", "Division error",
                               "Multiplication error", "Substraction error"};
    gpu_descent(img, dst, alpha, image_size, maxIter, checks, [&](const float* u, float* g, dim3 grid) {
        launch_kernel(gradientTV, grid, voxel_block(), 0, u, g, e.nz, e.ny, e.nx);
    });
}
