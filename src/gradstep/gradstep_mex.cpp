// gradstep(img) or gradstep(img, alpha, ng): ng normalised TV descent steps of length alpha.
#include <cmath>
#include <cstdint>

#include "backend.h"
#include "mex_gateway.h"
#include "pocs_tv.h"

static const ModuleIdentity kGradstep{"err", "ERROR in: %s \n"};

static void pocs_tv(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter)
{
#if TV_HAS_CUDA
    if (gpu_selected()) {
        pocs_tv_cuda(img, dst, alpha, image_size, maxIter);
        return;
    }
#endif
    pocs_tv_cpu(img, dst, alpha, image_size, maxIter);
}

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kGradstep.identifier;
    float alpha = 15.0f;
    int32_t ng = 100;
    check_input_count(id, nrhs, 3, "Usage: out = gradstep(img) or out = gradstep(img, alpha, ng)",
                      "Only 1 POCS hyperparemter inputed");
    if (nrhs == 3) {
        require_one_by_one(id, prhs[1], prhs[2], "POCS parameters shoudl be 1x1");
        alpha = finite_single_or_raise(id, real_scalar_or_raise(id, prhs[1], "alpha"), "alpha");
        ng = step_count_or_raise(id, std::floor(real_scalar_or_raise(id, prhs[2], "ng") + 0.5), "ng");
    }
    smooth_volume(kGradstep, plhs, prhs[0], [&](const float* img, float* dst, const int64_t* image_size) {
        pocs_tv(img, dst, alpha, image_size, ng);
    });
}
