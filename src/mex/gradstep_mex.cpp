// gradstep(img) or gradstep(img, alpha, ng), with the options 'sigma', S (to set alpha and
// ng from the noise) and 'spacing', [dx dy dz] after them: ng normalised TV descent steps of
// length alpha; [out, used] = gradstep(...) also returns the values used.
#include "mex/mex_gateway.h"

namespace t = texts::gradstep;

static const ModuleIdentity kGradstep{t::kIdentifier, t::kLabelFormat};

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kGradstep.identifier;
    double alpha = tvreg::kDefaultAlpha;
    double ng = tvreg::kDefaultIterations;
    const int inputs = nrhs;
    nrhs = positional_count(inputs, prhs);
    const CallOptions options = read_call_options(id, inputs, prhs, nrhs);
    const Noise& noise = options.noise;
    check_input_count(id, nrhs, 3, t::kUsage, t::kOnlyOneParameter);
    if (nrhs == 3) {
        require_each_one_by_one(id, prhs + 1, 2, t::kParametersNotOneByOne);
        alpha = real_scalar_or_raise(id, prhs[1], "alpha");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    const double sigma = noise.given ? sigma_or_raise(id, noise, prhs[0], options.slices) : 0.0;
    if (noise.given && nrhs == 1) {
        const tvreg::VolumeView one = volume_extents_or_raise(id, prhs[0], options.slices);
        const tvreg::DescentValues v = params_or_raise(id, [&] {
            return tvreg::gradstep_values(sigma, one, {}, {});
        });
        alpha = v.alpha;
        ng = v.ng;
    }
    tvreg::DescentParams params = params_or_raise(id, [&] {
        return tvreg::gradstep_params(alpha, ng);
    });
    params.spacing = options.spacing;
    smooth_volume(kGradstep, plhs, prhs[0], options.slices,
                  [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
                      tvreg::gradstep(img, dst, params, control);
                  });
    if (nlhs > 1) {
        plhs[1] = values_struct({{"alpha", alpha}, {"ng", ng}}, noise, sigma);
    }
}
