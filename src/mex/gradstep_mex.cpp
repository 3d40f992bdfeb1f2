// gradstep(img) or gradstep(img, alpha, ng): ng normalised TV descent steps of length alpha.
#include "mex/mex_gateway.h"

namespace t = texts::gradstep;

static const ModuleIdentity kGradstep{t::kIdentifier, t::kLabelFormat};

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kGradstep.identifier;
    double alpha = tvreg::kDefaultAlpha;
    double ng = tvreg::kDefaultIterations;
    check_input_count(id, nrhs, 3, t::kUsage, t::kOnlyOneParameter);
    if (nrhs == 3) {
        require_each_one_by_one(id, prhs + 1, 2, t::kParametersNotOneByOne);
        alpha = real_scalar_or_raise(id, prhs[1], "alpha");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    const tvreg::DescentParams params = params_or_raise(id, [&] {
        return tvreg::gradstep_params(alpha, ng);
    });
    smooth_volume(kGradstep, plhs, prhs[0], [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
        tvreg::gradstep(img, dst, params, control);
    });
}
