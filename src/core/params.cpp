#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/run.h"
#include "core/tvreg.h"

namespace tvreg {
namespace {

float step_length(double alpha)
{
    const float single = static_cast<float>(alpha);
    if (!std::isfinite(single)) {
        throw std::invalid_argument("alpha must be finite in single precision (at most 3.4e38 in magnitude)");
    }
    return single;
}

int32_t step_count(double rounded)
{
    if (rounded <= 0.0) {
        return 0;
    }
    if (!(rounded <= std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("ng must not be NaN, Inf or 2^31 or more");
    }
    return static_cast<int32_t>(rounded);
}

}  // namespace

DescentParams gradstep_params(double alpha, double ng)
{
    return DescentParams{step_length(alpha), step_count(std::floor(ng + 0.5))};
}

EdgeParams edgestep_params(double alpha, double ng, double delta)
{
    const EdgeParams params{step_length(alpha), step_count(std::round(ng)), static_cast<float>(delta)};
    if (params.delta == 0.0f || std::isnan(params.delta)) {
        throw std::invalid_argument("delta must be a non-zero number (Inf gives the unweighted TV)");
    }
    return params;
}

// Every iteration multiplies by 1 / lambda, so a NaN lambda, or one whose reciprocal
// overflows (0 and magnitudes below about 2.9e-39), makes every voxel NaN from the first
// iteration on.
SmoothParams pdsmooth_params(double lambda, double ng)
{
    const SmoothParams params{static_cast<float>(lambda), step_count(std::round(ng))};
    if (std::isnan(params.lambda) || !std::isfinite(1.0f / params.lambda)) {
        throw std::invalid_argument(
            "lambda must not be NaN, 0 or below 2.9e-39 in magnitude (1/lambda must be finite)");
    }
    return params;
}

RofParams rofsolve_params(double lambda, double tol, double max_iter)
{
    const float single = static_cast<float>(lambda);
    if (!(single > 0.0f) || !std::isfinite(single) || !std::isfinite(1.0f / single)) {
        throw std::invalid_argument("lambda must be positive and finite, with a finite 1/lambda");
    }
    if (!(tol >= 0.0)) {
        throw std::invalid_argument("tol must be 0 or more");
    }
    const double rounded = std::round(max_iter);
    if (!(max_iter >= 0.0 && rounded <= std::numeric_limits<int32_t>::max())) {
        throw std::invalid_argument("max_iter must be a number from 0 to 2^31 - 1");
    }
    return RofParams{single, static_cast<float>(tol), static_cast<int32_t>(rounded)};
}

bool runs_on_gpu() { return gpu_selected(); }

}  // namespace tvreg
