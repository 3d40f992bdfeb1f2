// edgestep(img), edgestep(img, alpha, ng) or edgestep(img, alpha, ng, delta): normalised
// descent steps on the edge-weighted TV.
#include <cmath>
#include <cstdint>

#include "aw_pocs_tv.h"
#include "backend.h"
#include "mex_gateway.h"

static const ModuleIdentity kEdgestep{"err", "ERROR in: %s \n"};

// Differences well below this (noise in mm^-1 CT images, a few 1e-3) are smoothed almost
// fully; tissue edges of 1e-2 and more get weights below 2 %.
constexpr float kDefaultDelta = 0.005f;

static void aw_pocs_tv(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                       float delta)
{
#if TV_HAS_CUDA
    if (gpu_selected()) {
        aw_pocs_tv_cuda(img, dst, alpha, image_size, maxIter, delta);
        return;
    }
#endif
    aw_pocs_tv_cpu(img, dst, alpha, image_size, maxIter, delta);
}

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kEdgestep.identifier;
    float alpha = 15.0f;
    int32_t ng = 100;
    float delta = kDefaultDelta;
    check_input_count(id, nrhs, 4, "Usage: out = edgestep(img), edgestep(img, alpha, ng) or edgestep(img, alpha, ng, delta)",
                      "Only 1 POCS hyperparemter inputed");
    if (nrhs >= 3) {
        require_one_by_one(id, prhs[1], prhs[2], "POCS parameters shoudl be 1x1");
        alpha = finite_single_or_raise(id, real_scalar_or_raise(id, prhs[1], "alpha"), "alpha");
        ng = step_count_or_raise(id, std::round(real_scalar_or_raise(id, prhs[2], "ng")), "ng");
    }
    if (nrhs == 4) {
        // Only the first element of delta is used, whatever its shape.
        delta = mxIsEmpty(prhs[3]) ? 0.0f : static_cast<float>(real_scalar_or_raise(id, prhs[3], "delta"));
        if (delta == 0.0f || std::isnan(delta)) {
            raise_module_error(id, "delta must be a non-zero number (Inf gives the unweighted TV)");
        }
    }
    smooth_volume(kEdgestep, plhs, prhs[0], [&](const float* img, float* dst, const int64_t* image_size) {
        aw_pocs_tv(img, dst, alpha, image_size, ng, delta);
    });
}
