// gradstep(img) or gradstep(img, alpha, ng): ng normalised TV descent steps of length alpha.
#include "mex_gateway.h"
#include "tvreg.h"

static const ModuleIdentity kGradstep{"err", "ERROR in: %s \n"};

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kGradstep.identifier;
    double alpha = tvreg::kDefaultAlpha;
    double ng = tvreg::kDefaultIterations;
    check_input_count(id, nrhs, 3, "Usage: out = gradstep(img) or out = gradstep(img, alpha, ng)",
                      "Only 1 POCS hyperparemter inputed");
    // alpha and ng are only read as a pair; with any other count that passes the check, both keep
    // the defaults set above.
    if (nrhs == 3) {
        require_one_by_one(id, prhs[1], prhs[2], "POCS parameters shoudl be 1x1");
        alpha = real_scalar_or_raise(id, prhs[1], "alpha");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    // Defaults and caller's values go through the same gradstep_params call, before smooth_volume
    // is handed plhs.
    const tvreg::DescentParams params = params_or_raise(id, [&] { return tvreg::gradstep_params(alpha, ng); });
    // The callback holds params by reference, so it must not be kept beyond this call.
    smooth_volume(kGradstep, plhs, prhs[0],
                  [&](tvreg::VolumeView img, float* dst) { tvreg::gradstep(img, dst, params); });
}
