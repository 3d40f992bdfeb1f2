// pdsmooth(img) or pdsmooth(img, lambda, ng), with the options 'sigma', S (to set lambda
// and ng from the noise) and 'spacing', [dx dy dz] after them: primal-dual TV denoising;
// [out, used] = pdsmooth(...) also returns the values used.
#include <vector>

#include "mex/mex_gateway.h"

namespace t = texts::pdsmooth;

static const ModuleIdentity kPdsmooth{t::kIdentifier, t::kLabelFormat};

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kPdsmooth.identifier;
    double lambda = tvreg::kDefaultLambda;
    double ng = tvreg::kDefaultIterations;
    const int inputs = nrhs;
    nrhs = positional_count(inputs, prhs);
    const CallOptions options = read_call_options(id, inputs, prhs, nrhs);
    const Noise& noise = options.noise;
    check_input_count(id, nrhs, 3, t::kUsage, t::kOnlyOneParameter);
    // lambda of img's size is a weight per voxel; the scalar's place then holds 1.
    const bool weight_map = nrhs == 3 && is_weight_map(prhs[1], prhs[0]);
    if (nrhs == 3) {
        require_each_one_by_one(id, prhs + (weight_map ? 2 : 1), weight_map ? 1 : 2, t::kParametersNotOneByOne);
        lambda = weight_map ? 1.0 : real_scalar_or_raise(id, prhs[1], "lambda");
        ng = real_scalar_or_raise(id, prhs[2], "ng");
    }
    const double sigma = noise.given ? sigma_or_raise(id, noise, prhs[0], options.slices) : 0.0;
    if (noise.given && nrhs == 1) {
        const tvreg::VolumeView one = volume_extents_or_raise(id, prhs[0], options.slices);
        const tvreg::SmoothValues v = params_or_raise(id, [&] {
            return tvreg::pdsmooth_values(sigma, one, {}, {});
        });
        lambda = v.lambda;
        ng = v.ng;
    }
    tvreg::SmoothParams params = params_or_raise(id, [&] {
        return tvreg::pdsmooth_params(lambda, ng);
    });
    params.spacing = options.spacing;
    params = with_bounds_and_norm(params, options);
    const std::vector<float> weights = weight_map ? singles_of(prhs[1]) : std::vector<float>();
    params.lambda_map = weight_map ? weights.data() : nullptr;
    smooth_volume(kPdsmooth, plhs, prhs[0], options.slices,
                  [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
                      tvreg::pdsmooth(img, dst, params, control);
                  });
    if (nlhs > 1) {
        plhs[1] = values_struct({{"lambda", lambda}, {"ng", ng}}, noise, sigma);
        add_bounds_and_norm(plhs[1], options);
        if (weight_map) {
            mxSetField(plhs[1], 0, "lambda", mxDuplicateArray(prhs[1]));
        }
    }
}
