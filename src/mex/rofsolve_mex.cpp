// rofsolve(img, lambda[, tol[, max_iter]]), or rofsolve(img[, ...], 'sigma', S) with lambda
// from the noise, with 'spacing', [dx dy dz] among the options, and [out, info] =
// rofsolve(...): the minimiser of TV(u) + lambda/2 |u - img|^2 to a relative duality gap.
#include <algorithm>
#include <string>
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

// The size of img's dual field: img's with one more dimension of one component per
// dimension of img ([nx ny 2] for a 2-D img, [nx ny nz 3] for a 3-D one).
static std::vector<mwSize> dual_size(const mxArray* img)
{
    const mwSize* dims = mxGetDimensions(img);
    std::vector<mwSize> size(dims, dims + mxGetNumberOfDimensions(img));
    size.push_back(static_cast<mwSize>(size.size()));
    return size;
}

// The 'dual' p as the core takes it (x, y and z components one after another, the z one
// zero for a 2-D img), in single precision; a p of another class or size raises the
// module's error.
static std::vector<float> dual_start_or_raise(const char* id, const mxArray* p, const mxArray* img, int64_t n)
{
    if (!(mxIsDouble(p) || mxIsSingle(p)) || mxIsComplex(p) || mxIsSparse(p)) {
        raise_module_error(id, t::kDualClass);
    }
    const std::vector<mwSize> wanted = dual_size(img);
    const mwSize* dims = mxGetDimensions(p);
    std::vector<mwSize> given(dims, dims + mxGetNumberOfDimensions(p));
    while (given.size() < wanted.size()) {
        given.push_back(1);
    }
    if (given != wanted) {
        std::string text = "dual must be of size [";
        for (size_t k = 0; k < wanted.size(); ++k) {
            text += (k > 0 ? " " : "") + std::to_string(wanted[k]);
        }
        raise_module_error(id, (text + "], img's with one component per dimension of img").c_str());
    }
    std::vector<float> start = singles_of(p);
    start.resize(static_cast<size_t>(3 * n), 0.0f);
    return start;
}

// The dual field of the result as the 'dual' of a later call takes it.
static mxArray* dual_array(const mxArray* img, const std::vector<float>& result)
{
    const std::vector<mwSize> size = dual_size(img);
    mxArray* p = mxCreateNumericArray(size.size(), size.data(), mxSINGLE_CLASS, mxREAL);
    std::copy_n(result.data(), mxGetNumberOfElements(p), static_cast<float*>(mxGetData(p)));
    return p;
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
    if (nlhs > 3) {
        raise_module_error(id, t::kTooManyOutputs);
    }
    // lambda of img's size is a weight per voxel; the scalar's place then holds 1.
    const bool weight_map = nrhs > 1 && is_weight_map(prhs[1], prhs[0]);
    require_each_one_by_one(id, prhs + 1 + (weight_map ? 1 : 0), nrhs - 1 - (weight_map ? 1 : 0),
                            t::kParametersNotOneByOne);
    const double sigma = noise.given ? sigma_or_raise(id, noise, prhs[0], options.slices) : 0.0;
    const tvreg::VolumeView one = nrhs > 1 ? tvreg::VolumeView{} : volume_extents_or_raise(id, prhs[0], options.slices);
    const double lambda = weight_map ? 1.0
                          : nrhs > 1 ? real_scalar_or_raise(id, prhs[1], "lambda")
                                     : params_or_raise(id, [&] {
                                           return tvreg::lambda_for_noise(sigma, one);
                                       });
    const double tol = nrhs > 2 ? real_scalar_or_raise(id, prhs[2], "tol") : tvreg::kDefaultRofTol;
    const double max_iter = nrhs > 3 ? real_scalar_or_raise(id, prhs[3], "max_iter") : tvreg::kDefaultRofMaxIter;
    tvreg::RofParams params = params_or_raise(id, [&] {
        return tvreg::rofsolve_params(lambda, tol, max_iter);
    });
    params.spacing = options.spacing;
    params = with_bounds_and_norm(params, options);
    const std::vector<float> weights = weight_map ? singles_of(prhs[1]) : std::vector<float>();
    params.lambda_map = weight_map ? weights.data() : nullptr;
    const bool with_dual = options.dual != nullptr || nlhs > 2;
    const tvreg::VolumeView one_volume = volume_extents_or_raise(id, prhs[0], options.slices);
    const int64_t n = one_volume.nx * one_volume.ny * one_volume.nz;
    if (with_dual && (mxGetNumberOfDimensions(prhs[0]) > 3 || options.slices)) {
        raise_module_error(id, t::kDualOfOneVolume);
    }
    const std::vector<float> start =
        options.dual != nullptr ? dual_start_or_raise(id, options.dual, prhs[0], n) : std::vector<float>();
    std::vector<float> result(nlhs > 2 ? static_cast<size_t>(3 * n) : 0);
    const tvreg::RofDual dual{options.dual != nullptr ? start.data() : nullptr, nlhs > 2 ? result.data() : nullptr};
    std::vector<tvreg::RofInfo> infos;
    smooth_volume(kRofsolve, plhs, prhs[0], options.slices,
                  [&](tvreg::BatchView img, void* dst, tvreg::RunControl& control) {
                      infos = tvreg::rofsolve(img, dst, params, dual, control);
                  });
    if (nlhs > 1) {
        plhs[1] = info_struct(infos, lambda, tol, max_iter, noise, sigma);
        add_bounds_and_norm(plhs[1], options);
        if (weight_map) {
            for (size_t k = 0; k < infos.size(); ++k) {
                mxSetField(plhs[1], k, "lambda", mxDuplicateArray(prhs[1]));
            }
        }
    }
    if (nlhs > 2) {
        plhs[2] = dual_array(prhs[0], result);
    }
}
