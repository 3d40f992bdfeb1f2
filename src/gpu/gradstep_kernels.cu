// gradstep on the GPU: the isotropic TV gradient kernel and the normalised descent driver.
#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_descent.cuh"
#include "gpu/gpu_drivers.h"
#include "math/tv_gradient.h"

namespace tvreg::detail {

// Isotropic TV gradient of image, one thread per voxel.
__global__ void gradientTV(const float* image, float* grad, int64_t nz, int64_t ny, int64_t nx)
{
    const Extents e{nx, ny, nz};
    for_each_voxel_of_thread(nx, ny, nz, [&](int64_t x, int64_t y, int64_t z) {
        grad[voxel_index(x, y, z, e)] = tv_gradient_voxel(image, x, y, z, e, UnitWeight{});
    });
}

void pocs_tv_cuda(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                  tvreg::RunControl& control)
{
    const Extents e = extents_from_image_size(image_size);
    namespace t = labels::gradstep;
    const DescentChecks checks{t::kAllocateImage, t::kGradientCopy, t::kDivide, t::kMultiply, t::kSubtract};
    gpu_descent(img, dst, alpha, image_size, maxIter, checks, control, [&](const float* u, float* g, dim3 grid) {
        launch_kernel(gradientTV, grid, voxel_block(), 0, u, g, e.nz, e.ny, e.nx);
    });
}

}  // namespace tvreg::detail
