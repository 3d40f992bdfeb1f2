// pdsmooth(img) or pdsmooth(img, lambda, ng): primal-dual TV denoising.
#include "mex/mex_gateway.h"

namespace t = texts::pdsmooth;

static const ModuleIdentity kPdsmooth{t::kIdentifier, t::kLabelFormat};

void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kPdsmooth.identifier;
    double lambda = tvreg::kDefaultLambda;
    double ng = tvreg::kDefaultIterations;
    check_input_count(id, nrhs, 3, t::kUsage, t::kOnlyOneParameter);
    if (nrhs == 3) {
        require_each_one_by_one(id, prhs + 1, 2, t::kParametersNotOneByOne);
        lambda = real_scalar_or_raise(id, prhs[1], "lambda");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    const tvreg::SmoothParams params = params_or_raise(id, [&] {
        return tvreg::pdsmooth_params(lambda, ng);
    });
    smooth_volume(kPdsmooth, plhs, prhs[0], [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
        tvreg::pdsmooth(img, dst, params, control);
    });
}
