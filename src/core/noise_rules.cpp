// The modules' parameters from the standard deviation of a volume's noise: the rules that
// gave the lowest RMSE on the demo's phantom (and held on volumes of other scales), for
// the values the caller did not give.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "tvreg/tvreg.h"

namespace tvreg {
namespace {

// The steps of the descent when sigma sets them.
constexpr double kNoiseSteps = 50.0;
// The distance the steps move the volume in all, over sigma sqrt(N): gradstep in a volume
// and in a plane, edgestep in either.
constexpr double kGradstepTravel = 1.25;
constexpr double kGradstepPlaneTravel = 1.5;
constexpr double kEdgestepTravel = 3.0;
// edgestep's edge scale over sigma.
constexpr double kEdgeScale = 2.0;
// The data weight times sigma, in a volume and in a plane.
constexpr double kDataWeight = 1.6;
constexpr double kPlaneDataWeight = 1.2;
// pdsmooth's iterations: its fixed steps reach the minimiser's RMSE (within 3 %) in about
// 30 sqrt(lambda) iterations, at least 100.
constexpr double kPdsmoothIterationsPerRootLambda = 30.0;
constexpr double kPdsmoothFewestIterations = 100.0;

double checked_sigma(double sigma)
{
    if (!(sigma > 0.0) || !std::isfinite(sigma)) {
        throw std::invalid_argument(
            "sigma must be positive and finite (an estimate of 0: the volume holds no noise to smooth)");
    }
    return sigma;
}

// Fewer than three axes of 2 voxels or more: a plane (or a line).
bool is_plane(const VolumeView& img) { return (img.nx >= 2) + (img.ny >= 2) + (img.nz >= 2) < 3; }

double root_voxels(const VolumeView& img) { return std::sqrt(static_cast<double>(img.nx * img.ny * img.nz)); }

// The step length that moves the volume by `travel` in all over ng steps (rounded as the
// modules round them; 0 or less runs none, so any length does).
double step_for(double travel, double ng)
{
    const double steps = std::round(ng);
    return steps >= 1.0 ? travel / steps : travel;
}

}  // namespace

DescentValues gradstep_values(double sigma, VolumeView img, std::optional<double> alpha, std::optional<double> ng)
{
    const double s = checked_sigma(sigma);
    const double steps = ng.value_or(kNoiseSteps);
    const double travel = (is_plane(img) ? kGradstepPlaneTravel : kGradstepTravel) * s * root_voxels(img);
    return DescentValues{alpha.value_or(step_for(travel, steps)), steps};
}

EdgeValues edgestep_values(double sigma, VolumeView img, std::optional<double> alpha, std::optional<double> ng,
                           std::optional<double> delta)
{
    const double s = checked_sigma(sigma);
    const double steps = ng.value_or(kNoiseSteps);
    return EdgeValues{alpha.value_or(step_for(kEdgestepTravel * s * root_voxels(img), steps)), steps,
                      delta.value_or(kEdgeScale * s)};
}

double lambda_for_noise(double sigma, VolumeView img)
{
    return (is_plane(img) ? kPlaneDataWeight : kDataWeight) / checked_sigma(sigma);
}

SmoothValues pdsmooth_values(double sigma, VolumeView img, std::optional<double> lambda, std::optional<double> ng)
{
    checked_sigma(sigma);
    const double weight = lambda.value_or(lambda_for_noise(sigma, img));
    const double iterations =
        std::max(kPdsmoothFewestIterations, std::ceil(kPdsmoothIterationsPerRootLambda * std::sqrt(std::fabs(weight))));
    return SmoothValues{weight, ng.value_or(iterations)};
}

}  // namespace tvreg
