// sigma = estimate_sigma(img): the standard deviation of the Gaussian noise of a volume (a
// plane, or a batch of volumes together), for the modules' 'sigma' argument.
#include "mex/mex_gateway.h"

namespace t = texts::estimate_sigma;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    if (nrhs != 1 || nlhs > 1) {
        raise_module_error(t::kIdentifier, t::kUsage);
    }
    plhs[0] = mxCreateDoubleScalar(estimate_or_raise(t::kIdentifier, prhs[0]));
}
