// edgestep(img), edgestep(img, alpha, ng) or edgestep(img, alpha, ng, delta), with the
// options 'sigma', S (to set the values not given from the noise) and 'spacing', [dx dy dz]
// after them: normalised descent steps on the edge-weighted TV; [out, used] =
// edgestep(...) also returns the values used.
#include <optional>

#include "mex/mex_gateway.h"

namespace t = texts::edgestep;

static const ModuleIdentity kEdgestep{t::kIdentifier, t::kLabelFormat};

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kEdgestep.identifier;
    double alpha = tvreg::kDefaultAlpha;
    double ng = tvreg::kDefaultIterations;
    double delta = tvreg::kDefaultDelta;
    const int inputs = nrhs;
    nrhs = positional_count(inputs, prhs);
    const CallOptions options = read_call_options(id, inputs, prhs, nrhs);
    const Noise& noise = options.noise;
    check_input_count(id, nrhs, 4, t::kUsage, t::kOnlyOneParameter);
    if (nrhs >= 3) {
        require_each_one_by_one(id, prhs + 1, 2, t::kParametersNotOneByOne);
        alpha = real_scalar_or_raise(id, prhs[1], "alpha");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    if (nrhs == 4) {
        // Only the first element of delta is used, whatever its shape; an empty one is 0.
        delta = real_scalar_or_raise(id, prhs[3], "delta");
    }
    const double sigma = noise.given ? sigma_or_raise(id, noise, prhs[0], options.slices) : 0.0;
    if (noise.given && nrhs < 4) {
        const tvreg::VolumeView one = volume_extents_or_raise(id, prhs[0], options.slices);
        const tvreg::EdgeValues v = params_or_raise(id, [&] {
            return nrhs == 3 ? tvreg::edgestep_values(sigma, one, alpha, ng, std::nullopt)
                             : tvreg::edgestep_values(sigma, one, {}, {}, {});
        });
        alpha = v.alpha;
        ng = v.ng;
        delta = v.delta;
    }
    tvreg::EdgeParams params = params_or_raise(id, [&] {
        return tvreg::edgestep_params(alpha, ng, delta);
    });
    params.spacing = options.spacing;
    smooth_volume(kEdgestep, plhs, prhs[0], options.slices,
                  [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
                      tvreg::edgestep(img, dst, params, control);
                  });
    if (nlhs > 1) {
        plhs[1] = values_struct({{"alpha", alpha}, {"ng", ng}, {"delta", delta}}, noise, sigma);
    }
}
