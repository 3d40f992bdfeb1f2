// The bounds against overflow. Each keeps every intermediate of a module's iterations
// finite, with margin for rounding, by following the largest magnitude U that the values
// reach from M, the input volume's largest magnitude, on the grid of steps (hx, hy, hz),
// h the smallest of them. A square may still overflow where the formula takes its root as
// a length that only divides (an infinite length makes the quotient 0, and the dual step's
// projection then gives 0); the edge weight's exponent may reach -Inf, where the weight is
// 0. On the unit grid every bound is the one derived for it before steps were taken.
#include "core/overflow_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "tvreg/tv_error.h"

namespace tvreg::detail {
namespace {

// Without iterations the input is the result, whatever its magnitude.
constexpr double kAnyMagnitude = std::numeric_limits<double>::infinity();

// A number as the messages give it: 3 significant digits.
std::string short_number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// What the bounds take of the steps: the smallest, the mean of their reciprocals and the
// mean of their squared reciprocals (each 1 on the unit grid).
struct Grid {
    double smallest;
    double reciprocal;
    double squared_reciprocal;
};

Grid grid_of(const VoxelSpacing& h)
{
    Grid g{kAnyMagnitude, 0.0, 0.0};
    for (const float step : h) {
        const double s = step;
        g.smallest = std::min(g.smallest, s);
        g.reciprocal += 1.0 / s / 3.0;
        g.squared_reciprocal += 1.0 / (s * s) / 3.0;
    }
    return g;
}

// The descent, u <- u - alpha g / |g|: each step moves a voxel by at most |alpha| |g_i| /
// |g|, which is at most sqrt(2) (1 + eps) |alpha| (|g| rounds a sum that holds g_i^2; only
// squares in the subnormal range lose up to half of their value), so after ng steps U <= M
// + 1.5 ng |alpha|. A voxel's differences are at most 2 U, over their steps 2 U / h, and
// the centre term's numerator, the sum of the weighted differences over their steps twice
// (weights at most 1), 2 U (1/hx^2 + 1/hy^2 + 1/hz^2) <= 6 U / min(1, h)^2, which must stay
// below 3.4e38: U at most 5.6e37 min(1, h)^2, so M + ng |alpha| at most 3e37 min(1, h)^2
// (1.5 times it is 4.5e37 min(1, h)^2). The terms themselves are at most sqrt(3) / h.
constexpr double kDescentReach = 3e37;

double descent_reach(const VoxelSpacing& spacing)
{
    const double h = std::min(1.0, grid_of(spacing).smallest);
    return kDescentReach * h * h;
}

double descent_magnitude(float alpha, int32_t ng, const VoxelSpacing& spacing)
{
    return ng == 0 ? kAnyMagnitude : descent_reach(spacing) - static_cast<double>(ng) * std::fabs(double{alpha});
}

void refuse_overflowing_steps(float alpha, int32_t ng, const VoxelSpacing& spacing)
{
    if (descent_magnitude(alpha, ng, spacing) < 0.0) {
        throw std::invalid_argument(
            "alpha times ng must be at most " + short_number(descent_reach(spacing)) +
            " in magnitude on this grid, since the TV gradient would overflow single precision");
    }
}

// pdsmooth's iteration i forms s = f + div p / lambda with |div p| <= D = 2 (1/hx + 1/hy +
// 1/hz) (6 on the unit grid; |p| <= 1 per voxel), so |s| <= S = M + D / |lambda|, and u <-
// (1 - theta_i) u + theta_i s. The 15 iterations with theta_i < 0 multiply U + S by 1 +
// |theta_i|, 11.84 in all, so U <= 22.7 S; after them 0 <= theta_i <= 0.07 keeps u within
// that. The dual step forms a difference of u (at most 45.4 S), over its step (at most 45.4
// S / h), times tau_i = 0.3 + 0.02 i, plus p: S max(1, tau) / min(1, h) at most 5e36, with
// tau that of the last iteration, keeps each at most 2.3e38. On the unit grid with M = 0 it
// holds for every ng when |lambda| >= 1e-28.
constexpr double kPdsmoothReach = 5e36;

double pdsmooth_factor(const SmoothParams& p)
{
    const double last_tau = 0.3 + 0.02 * p.ng;
    return std::max(1.0, last_tau) / std::min(1.0, grid_of(p.spacing).smallest);
}

double pdsmooth_divergence(const VoxelSpacing& spacing) { return 6.0 * grid_of(spacing).reciprocal; }

// rofsolve's steps, with the gradient's bound B = 4 (1/hx^2 + 1/hy^2 + 1/hz^2) = 12 b (b
// the mean squared reciprocal step, 1 on the unit grid): 1 / tau_{k+1} = sqrt(1 + 2 gamma
// tau_k) / tau_k <= 1 / tau_k + gamma, so after K iterations 1 / tau <= lambda (1 + K / 4)
// and sigma = 1 / (B tau) <= lambda (1 + K / 4) / B: lambda (1 + K / 4) at most 1e39 b keeps
// sigma below 8.4e37. The primal step is a mean of u and f + div p / lambda (weights in (0,
// 1)), so U <= S = M + D / lambda (D as pdsmooth's), the extrapolation at most 3 S, its
// differences 6 S, over their steps 6 S / h, and the dual step's sigma times them, plus p,
// at most (lambda M + D)(1 + K / 4) / (2 b h): at most 1e38 / 2. The gap and the energy add
// for each voxel a length of at most 2 sqrt(B) S <= 7 sqrt(b) S (twice that less a product
// with p) and lambda / 2 times a square of at most 4 S^2: on N voxels N S (7 sqrt(b) + 2
// lambda S) at most 1e38; the squares themselves, B S^2 in the length and 4 S^2, at most
// 1e38.
constexpr double kRofStepReach = 1e39;
constexpr double kRofDualReach = 1e38;
constexpr double kRofGapReach = 1e38;

double rof_iterations_factor(int32_t max_iter) { return 1.0 + static_cast<double>(max_iter) / 4.0; }

// The largest S whose squares in the gap stay at most kRofGapReach.
double rof_square_reach(const Grid& g) { return std::sqrt(kRofGapReach / std::max(12.0 * g.squared_reciprocal, 4.0)); }

double rof_largest_lambda(const RofParams& p)
{
    return kRofStepReach * grid_of(p.spacing).squared_reciprocal / rof_iterations_factor(p.max_iter);
}

// The smallest lambda that keeps S = D / lambda (a volume of zeros) within the squares' reach.
double rof_smallest_lambda(const RofParams& p)
{
    const Grid g = grid_of(p.spacing);
    return 6.0 * g.reciprocal / rof_square_reach(g);
}

}  // namespace

const char* module_name(const DescentParams&) { return "gradstep"; }
const char* module_name(const EdgeParams&) { return "edgestep"; }
const char* module_name(const SmoothParams&) { return "pdsmooth"; }
const char* module_name(const RofParams&) { return "rofsolve"; }

double largest_finite_magnitude(const DescentParams& p, int64_t) { return descent_magnitude(p.alpha, p.ng, p.spacing); }

double largest_finite_magnitude(const EdgeParams& p, int64_t) { return descent_magnitude(p.alpha, p.ng, p.spacing); }

double largest_finite_magnitude(const SmoothParams& p, int64_t)
{
    if (p.ng == 0) {
        return kAnyMagnitude;
    }
    return kPdsmoothReach / pdsmooth_factor(p) - pdsmooth_divergence(p.spacing) / std::fabs(double{p.lambda});
}

double largest_finite_magnitude(const RofParams& p, int64_t voxels)
{
    const Grid g = grid_of(p.spacing);
    const double n = static_cast<double>(voxels);
    if (p.max_iter == 0) {
        // Only the gap of the input itself is formed (u = f, p = 0): its lengths, at most
        // 7 sqrt(b) M each, and their squares.
        return std::min(kRofGapReach / (7.0 * std::sqrt(g.squared_reciprocal) * n),
                        std::sqrt(kRofGapReach / (12.0 * g.squared_reciprocal)));
    }
    const double lambda = p.lambda;
    const double divergence = 6.0 * g.reciprocal;
    const double by_dual_step =
        (kRofDualReach * g.squared_reciprocal * g.smallest / rof_iterations_factor(p.max_iter) - divergence) / lambda;
    // The largest S with 2 lambda N S^2 + 7 sqrt(b) N S <= kRofGapReach, the root in the
    // form that does not cancel.
    const double linear = 7.0 * std::sqrt(g.squared_reciprocal) * n;
    const double by_gap = 2.0 * kRofGapReach / (linear + std::sqrt(linear * linear + 8.0 * lambda * n * kRofGapReach));
    return std::min(by_dual_step, std::min(by_gap, rof_square_reach(g)) - divergence / lambda);
}

void refuse_overflowing_params(const DescentParams& p) { refuse_overflowing_steps(p.alpha, p.ng, p.spacing); }

void refuse_overflowing_params(const EdgeParams& p) { refuse_overflowing_steps(p.alpha, p.ng, p.spacing); }

void refuse_overflowing_params(const SmoothParams& p)
{
    if (largest_finite_magnitude(p, 1) < 0.0) {
        throw std::invalid_argument("lambda must be at least " +
                                    short_number(pdsmooth_divergence(p.spacing) * pdsmooth_factor(p) / kPdsmoothReach) +
                                    " in magnitude with these steps and ng, since the iterations would overflow "
                                    "single precision");
    }
}

void refuse_overflowing_params(const RofParams& p)
{
    const double lambda = p.lambda;
    if (p.max_iter > 0 &&
        (lambda < rof_smallest_lambda(p) || lambda > rof_largest_lambda(p) || largest_finite_magnitude(p, 1) < 0.0)) {
        throw std::invalid_argument("lambda must be from " + short_number(rof_smallest_lambda(p)) + " to " +
                                    short_number(rof_largest_lambda(p)) +
                                    " with these steps and max_iter, since the step sizes or the duality gap would "
                                    "overflow single precision");
    }
}

template <class Params>
void refuse_overflowing_volume(const Params& p, float largest, int64_t voxels)
{
    const double most = largest_finite_magnitude(p, voxels);
    if (most < 0.0) {
        throw std::invalid_argument(std::string(module_name(p)) +
                                    " with these parameters would overflow single precision on " +
                                    std::to_string(voxels) + " voxels, whatever their values");
    }
    if (double{largest} > most) {
        throw std::invalid_argument("the volume's largest magnitude, " + short_number(largest) + ", is beyond " +
                                    short_number(most) + ", the most " + module_name(p) +
                                    " keeps finite in single precision with these parameters");
    }
}

template void refuse_overflowing_volume(const DescentParams&, float, int64_t);
template void refuse_overflowing_volume(const EdgeParams&, float, int64_t);
template void refuse_overflowing_volume(const SmoothParams&, float, int64_t);
template void refuse_overflowing_volume(const RofParams&, float, int64_t);

void refuse_non_finite_result(const char* module, int64_t count)
{
    if (count > 0) {
        throw NonFiniteResult(std::string(module) + "'s result " + holds_text(count) +
                              ": its single-precision arithmetic overflowed");
    }
}

}  // namespace tvreg::detail
