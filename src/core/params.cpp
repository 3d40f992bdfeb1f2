#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "tvreg/tvreg.h"
#include "core/overflow_bounds.h"
#include "cpu/cpu_threads.h"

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

// Every iteration adds div p / lambda (|div p| <= 6) to u, and the first 15 iterations
// extrapolate, which lets |u| reach about 23 (|img| + 6 / |lambda|); the dual step then
// multiplies differences of u by a step size that grows to 0.02 ng. Below 1e-28 in
// magnitude (and for NaN) those products overflow single precision for some ng, and the
// result turns NaN or infinite; a weight that small smooths nothing that a CT volume holds.
constexpr float kSmallestPdsmoothLambda = 1e-28f;

SmoothParams pdsmooth_params(double lambda, double ng)
{
    const SmoothParams params{static_cast<float>(lambda), step_count(std::round(ng))};
    if (!(std::fabs(params.lambda) >= kSmallestPdsmoothLambda)) {
        throw std::invalid_argument("lambda must not be NaN or below 1e-28 in magnitude");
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

// Steps from 1e-18 to 1e18 keep their squares, the reciprocals of the squares and rofsolve's
// bound 4 (1/dx^2 + 1/dy^2 + 1/dz^2) normal, finite and non-zero in single precision.
constexpr float kSmallestStep = 1e-18f;
constexpr float kLargestStep = 1e18f;

void check_spacing(const VoxelSpacing& spacing)
{
    for (const float step : spacing) {
        if (!(step >= kSmallestStep && step <= kLargestStep)) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%g", static_cast<double>(step));
            throw std::invalid_argument(
                "spacing must be positive and finite, from 1e-18 to 1e18 along each axis, got " + std::string(shown));
        }
    }
}

VoxelSpacing voxel_spacing(double x, double y, double z)
{
    const VoxelSpacing spacing{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    check_spacing(spacing);
    return spacing;
}

namespace {

// A bound as the refusal shows it: NaN, Inf and -Inf by name (C runtimes spell them
// differently), other values as %g does.
std::string bound_text(float bound)
{
    if (std::isnan(bound)) {
        return "NaN";
    }
    if (std::isinf(bound)) {
        return bound > 0.0f ? "Inf" : "-Inf";
    }
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(bound));
    return shown;
}

}  // namespace

void check_bounds(float lower, float upper)
{
    if (!(lower <= upper) || lower == kNoUpperBound || upper == kNoLowerBound) {
        throw std::invalid_argument(
            "lower and upper must be numbers with lower <= upper, lower below +Inf and upper above -Inf, got lower = " +
            bound_text(lower) + " and upper = " + bound_text(upper));
    }
}

TvNorm tv_norm(const std::string& name)
{
    if (name == "isotropic") {
        return TvNorm::Isotropic;
    }
    if (name == "anisotropic") {
        return TvNorm::Anisotropic;
    }
    throw std::invalid_argument("norm must be 'isotropic' or 'anisotropic', got '" + name + "'");
}

std::string detail::holds_text(int64_t count)
{
    return "holds " + std::to_string(count) + " NaN or infinite voxel" + (count == 1 ? "" : "s");
}

NonFiniteVolume::NonFiniteVolume(int64_t count, int64_t x, int64_t y, int64_t z, int64_t volume)
    : std::invalid_argument("the volume " + detail::holds_text(count) + ", the first at x = " + std::to_string(x) +
                            ", y = " + std::to_string(y) + ", z = " + std::to_string(z) + " (counted from 0)"),
      count(count), x(x), y(y), z(z), volume(volume)
{
}

std::string NonFiniteVolume::holds() const { return detail::holds_text(count); }

void refuse_non_finite(int64_t count, int64_t first, int64_t nx, int64_t ny)
{
    if (count > 0) {
        throw NonFiniteVolume(count, first % nx, first / nx % ny, first / (nx * ny));
    }
}

void set_cpu_threads(int threads) { detail::set_calling_thread_cpu_threads(threads); }

int cpu_threads() { return detail::cpu_threads(); }

}  // namespace tvreg
