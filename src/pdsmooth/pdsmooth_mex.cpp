// pdsmooth(img) or pdsmooth(img, lambda, ng): primal-dual TV denoising.
#include <cmath>
#include <cstdint>

#include "backend.h"
#include "mex_gateway.h"
#include "tvdenoising.h"

static const ModuleIdentity kPdsmooth{"CBCT:CUDA:TVdenoising", "%s \n"};

// lambda in single precision. Every iteration multiplies by 1 / lambda, so a NaN lambda,
// or one whose reciprocal overflows (0 and magnitudes below about 2.9e-39), makes every
// voxel NaN from the first iteration on.
static float fidelity_weight_or_raise(const char* id, double value)
{
    const float lambda = static_cast<float>(value);
    if (std::isnan(lambda) || !std::isfinite(1.0f / lambda)) {
        raise_module_error(id, "lambda must not be NaN, 0 or below 2.9e-39 in magnitude (1/lambda must be finite)");
    }
    return lambda;
}

static void tvdenoising(const float* img, float* dst, float lambda, const float* spacing,
                        const int64_t* image_size, int32_t maxIter)
{
#if TV_HAS_CUDA
    if (gpu_selected()) {
        tvdenoising_cuda(img, dst, lambda, spacing, image_size, maxIter);
        return;
    }
#endif
    tvdenoising_cpu(img, dst, lambda, spacing, image_size, maxIter);
}

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kPdsmooth.identifier;
    float lambda = 15.0f;
    int32_t ng = 100;
    check_input_count(id, nrhs, 3, "Usage: out = pdsmooth(img) or out = pdsmooth(img, lambda, ng)",
                      "Only 1 TV hyperparemter inputed");
    if (nrhs == 3) {
        require_one_by_one(id, prhs[1], prhs[2], "TV parameters shoudl be 1x1");
        lambda = fidelity_weight_or_raise(id, real_scalar_or_raise(id, prhs[1], "lambda"));
        ng = step_count_or_raise(id, std::round(real_scalar_or_raise(id, prhs[2], "ng")), "ng");
    }
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    smooth_volume(kPdsmooth, plhs, prhs[0], [&](const float* img, float* dst, const int64_t* image_size) {
        tvdenoising(img, dst, lambda, spacing, image_size, ng);
    });
}
