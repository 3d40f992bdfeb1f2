// edgestep on the GPU: the normalised descent on the edge-weighted TV.
#include "gpu/gpu_descent.cuh"
#include "gpu/gpu_drivers.h"
#include "math/edge_weight.h"

namespace tvreg::detail {

void aw_pocs_tv_cuda_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                          int32_t maxIter, float delta, tvreg::RunControl& control, DevicePool* kept)
{
    // A failed first allocation shows at the upload's check, a failed step at the next
    // check that follows it.
    const DescentChecks checks{nullptr, nullptr};
    gpu_descent(img, dst, alpha, image_size, maxIter, checks, control, EdgeWeight{delta}, spacing_from(spacing), kept);
}

void aw_pocs_tv_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, float alpha, const float* spacing,
                           int32_t maxIter, float delta, tvreg::RunControl& control, const SlabSetup& setup,
                           DevicePools* kept)
{
    gpu_descent_slabs(slabs, src, dst, alpha, maxIter, DescentChecks{nullptr, nullptr}, control, EdgeWeight{delta},
                      spacing_from(spacing), setup, kept);
}

void aw_pocs_tv_cuda(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                     int32_t maxIter, float delta, tvreg::RunControl& control)
{
    aw_pocs_tv_cuda_kept(img, dst, alpha, spacing, image_size, maxIter, delta, control, nullptr);
}

}  // namespace tvreg::detail
