// rofsolve(img, lambda[, tol[, max_iter]]), or rofsolve(img[, ...], 'sigma', S) with lambda
// from the noise, with 'spacing', [dx dy dz] among the options, and [out, info] =
// rofsolve(...): the minimiser of TV(u) + lambda/2 |u - img|^2 to a relative duality gap.
#include <vector>

#include "mex/mex_gateway.h"

namespace t = texts::rofsolve;

static const ModuleIdentity kRofsolve{t::kIdentifier, t::kLabelFormat};

// info(k).iterations and info(k).gap of each volume k, with the values the call used.
static mxArray* info_struct(const std::vector<tvreg::RofInfo>& infos, double lambda, double tol, double max_iter,
                            const Noise& noise, double sigma)
{
    const char* fields[] = {"iterations", "gap", "lambda", "tol", "max_iter", "sigma"};
    mxArray* s = mxCreateStructMatrix(1, infos.size(), noise.given ? 6 : 5, fields);
    for (size_t k = 0; k < infos.size(); ++k) {
        mxSetField(s, k, "iterations", mxCreateDoubleScalar(infos[k].iterations));
        mxSetField(s, k, "gap", mxCreateDoubleScalar(infos[k].gap));
        mxSetField(s, k, "lambda", mxCreateDoubleScalar(lambda));
        mxSetField(s, k, "tol", mxCreateDoubleScalar(tol));
        mxSetField(s, k, "max_iter", mxCreateDoubleScalar(max_iter));
        if (noise.given) {
            mxSetField(s, k, "sigma", mxCreateDoubleScalar(sigma));
        }
    }
    return s;
}

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const char* id = kRofsolve.identifier;
    const int inputs = nrhs;
    nrhs = positional_count(inputs, prhs);
    const CallOptions options = read_call_options(id, inputs, prhs, nrhs);
    const Noise& noise = options.noise;
    if (nrhs < (noise.given ? 1 : 2)) {
        raise_module_error(id, t::kUsage);
    }
    if (nrhs > 4) {
        raise_module_error(id, texts::kTooManyInputs);
    }
    if (nlhs > 2) {
        raise_module_error(id, t::kTooManyOutputs);
    }
    require_each_one_by_one(id, prhs + 1, nrhs - 1, t::kParametersNotOneByOne);
    const double sigma = noise.given ? sigma_or_raise(id, noise, prhs[0], options.slices) : 0.0;
    const tvreg::VolumeView one = nrhs > 1 ? tvreg::VolumeView{} : volume_extents_or_raise(id, prhs[0], options.slices);
    const double lambda = nrhs > 1 ? real_scalar_or_raise(id, prhs[1], "lambda") : params_or_raise(id, [&] {
        return tvreg::lambda_for_noise(sigma, one);
    });
    const double tol = nrhs > 2 ? real_scalar_or_raise(id, prhs[2], "tol") : tvreg::kDefaultRofTol;
    const double max_iter = nrhs > 3 ? real_scalar_or_raise(id, prhs[3], "max_iter") : tvreg::kDefaultRofMaxIter;
    tvreg::RofParams params = params_or_raise(id, [&] {
        return tvreg::rofsolve_params(lambda, tol, max_iter);
    });
    params.spacing = options.spacing;
    std::vector<tvreg::RofInfo> infos;
    smooth_volume(kRofsolve, plhs, prhs[0], options.slices,
                  [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
                      infos = tvreg::rofsolve(img, dst, params, control);
                  });
    if (nlhs > 1) {
        plhs[1] = info_struct(infos, lambda, tol, max_iter, noise, sigma);
    }
}
