// gradstep on the GPU: the normalised descent on the isotropic TV.
#include "gpu/check_labels.h"
#include "gpu/gpu_descent.cuh"
#include "gpu/gpu_drivers.h"
#include "math/tv_gradient.h"

namespace tvreg::detail {

void pocs_tv_cuda_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                       int32_t maxIter, tvreg::RunControl& control, DevicePool* kept)
{
    namespace t = labels::gradstep;
    // The step takes over the division, multiplication and subtraction: a failed step
    // reports with the first of their labels.
    const DescentChecks checks{t::kAllocateImage, t::kDivide};
    gpu_descent(img, dst, alpha, image_size, maxIter, checks, control, UnitWeight{}, spacing_from(spacing), kept);
}

void pocs_tv_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, float alpha, const float* spacing,
                        int32_t maxIter, tvreg::RunControl& control, const SlabSetup& setup, DevicePools* kept)
{
    namespace t = labels::gradstep;
    gpu_descent_slabs(slabs, src, dst, alpha, maxIter, DescentChecks{t::kAllocateImage, t::kDivide}, control,
                      UnitWeight{}, spacing_from(spacing), setup, kept);
}

void pocs_tv_cuda(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                  int32_t maxIter, tvreg::RunControl& control)
{
    pocs_tv_cuda_kept(img, dst, alpha, spacing, image_size, maxIter, control, nullptr);
}

}  // namespace tvreg::detail
