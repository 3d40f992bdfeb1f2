// pdsmooth(img) or pdsmooth(img, lambda, ng): primal-dual TV denoising.
#include "mex_gateway.h"
#include "tvreg.h"

// Turns the arguments of a MATLAB call into checked solver parameters, then runs the denoiser into
// a new output array; refusals are raised under the identifier held here.
static const ModuleIdentity kPdsmooth{"CBCT:CUDA:TVdenoising", "%s \n"};

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kPdsmooth.identifier;
    double lambda = tvreg::kDefaultLambda;
    double ng = tvreg::kDefaultIterations;
    check_input_count(id, nrhs, 3, "Usage: out = pdsmooth(img) or out = pdsmooth(img, lambda, ng)",
                      "Only 1 TV hyperparemter inputed");
    // Only one or three inputs get past the count check, so lambda and ng are either both given or
    // both left at their defaults.
    if (nrhs == 3) {
        require_one_by_one(id, prhs[1], prhs[2], "TV parameters shoudl be 1x1");
        lambda = real_scalar_or_raise(id, prhs[1], "lambda");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    const tvreg::SmoothParams params = params_or_raise(id, [&] { return tvreg::pdsmooth_params(lambda, ng); });
    smooth_volume(kPdsmooth, plhs, prhs[0],
                  [&](tvreg::VolumeView img, float* dst) { tvreg::pdsmooth(img, dst, params); });
}
