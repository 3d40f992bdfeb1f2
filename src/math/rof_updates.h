// The accelerated primal-dual iteration of the ROF problem
//     minimise TV(u) + lambda/2 |u - f|^2 over lower <= u <= upper
// (TV of forward differences over the grid steps h, zero on the last plane of an axis,
// isotropic or anisotropic), its step sizes and the per-voxel terms of its duality gap,
// shared by the CUDA kernels and the CPU loops.
//
// Iteration k, from u, its extrapolation ubar and the dual field p (in the dual set D of the
// norm: |p| <= 1 per voxel, or each component in [-1, 1]):
//     u'    = projection onto [lower, upper] of
//             (u + tau_k div p + tau_k lambda f) / (1 + tau_k lambda)
//     ubar' = u' + omega_k (u' - u)
//     p'    = projection onto D of p + sigma_{k+1} grad ubar'
// with omega_k = 1 / sqrt(1 + 2 gamma tau_k), tau_{k+1} = omega_k tau_k and
// sigma_{k+1} = sigma_k / omega_k. The data term is lambda-strongly convex; with any
// gamma up to lambda and tau_0 sigma_0 |grad|^2 <= 1 the iterates
// approach the minimiser as O(1/k^2). The primal step is the proximal step of the data term
// with the box, which falls apart per voxel into the unconstrained step and its projection:
// the one of pdsmooth with its weight theta_k = tau_k lambda / (1 + tau_k lambda), so it is
// the same per-voxel update.
//
// The bound: each component of the gradient is a difference of two voxels over the step
// of its axis, so |grad_a u|^2 <= 2 sum (u_i^2 + u_{i+a}^2) / h_a^2 <= 4 |u|^2 / h_a^2, and
// |grad|^2 <= 4 (1/dx^2 + 1/dy^2 + 1/dz^2), which is 12 on the unit grid.
#pragma once

#include <cstdint>

#include "math/pd_updates.h"
#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// The step sizes of one iteration: the weight of the primal step, the extrapolation and
// the dual step.
struct RofStep {
    float theta;
    float omega;
    float sigma;
    // The primal step tau_k whose weight theta is, for weights per voxel (0: theta as it is).
    float tau = 0.0f;
};

// The bound of |grad|^2 on the grid of steps h: 4 (1/dx^2 + 1/dy^2 + 1/dz^2), exactly 12
// for unit steps.
inline float gradient_norm_bound(const Spacing& h)
{
    const float sum = (1.0f / (h.dx * h.dx) + 1.0f / (h.dy * h.dy)) + 1.0f / (h.dz * h.dz);
    return 4.0f * sum;
}

// The step sizes of iterations 0, 1, 2, ... for a data weight lambda on a grid whose
// gradient has |grad|^2 <= bound: tau_0 = 1 / lambda, sigma_0 = 1 / (bound tau_0) and gamma
// = lambda / 4, which came within 10 % of the fewest iterations to a gap of 1e-4 over data
// weights of 50 to 1000 and CT noise levels on the unit grid (gamma = lambda takes about
// twice as many). Every operation is rounded to single precision by itself, on the host, so
// every backend runs the same steps.
class RofSchedule {
public:
    RofSchedule(float lambda, float bound)
        : lambda_(lambda), gamma_(lambda * 0.25f), tau_(1.0f / lambda), sigma_(1.0f / (bound * tau_))
    {
    }

    RofStep next()
    {
        const float tl = tau_ * lambda_;
        const float theta = tl / (1.0f + tl);
        const float omega = 1.0f / tv_sqrt(1.0f + 2.0f * gamma_ * tau_);
        const float tau = tau_;
        tau_ = tau_ * omega;
        sigma_ = sigma_ / omega;
        return RofStep{theta, omega, sigma_, tau};
    }

private:
    float lambda_;
    float gamma_;
    float tau_;
    float sigma_;
};

// The fields of the iteration: those of pdsmooth's and the extrapolation ubar.
struct RofFields {
    PdFields pd;
    float* ubar;

    // The fields as the dual step reads them: the gradient is taken of ubar.
    TV_HD PdFields for_dual_step() const
    {
        PdFields a = pd;
        a.u = ubar;
        return a;
    }
};

// The primal weight of voxel idx: the step's, or with weights per voxel tau lambda_i / (1 +
// tau lambda_i), formed as the schedule forms the step's from a scalar weight (so that a
// constant map gives the scalar's bits). with_map as weight_at's; the map is read before
// the step is tested, so that a vector loop holds no branch.
template <class WithMap>
TV_HD float rof_theta(const PdFields& a, const RofStep& step, int64_t idx, WithMap with_map)
{
    if (!with_map) {
        return step.theta;
    }
    const float tl = step.tau * a.lambda_map[idx];
    return step.tau == 0.0f ? step.theta : tl / (1.0f + tl);
}

TV_HD float rof_theta(const PdFields& a, const RofStep& step, int64_t idx)
{
    return rof_theta(a, step, idx, a.lambda_map != nullptr);
}

// New u and ubar at voxel idx (p of the iteration before); with_map as weight_at's.
template <class Steps, class WithMap>
TV_HD void rof_update_u_voxel(const RofFields& a, RofStep step, int64_t idx, Neighbours below, Steps h,
                              WithMap with_map)
{
    const float u = update_u_voxel(a.pd, rof_theta(a.pd, step, idx, with_map), idx, below, h, with_map);
    a.ubar[idx] = u + step.omega * (u - a.pd.u[idx]);
    a.pd.u[idx] = u;
}

// New p at voxel idx, from ubar of this iteration; dual is for_dual_step() of the fields,
// formed once outside the loops over voxels.
template <class Steps, class Anisotropic>
TV_HD void rof_update_p_voxel(const PdFields& dual, RofStep step, int64_t idx, Neighbours above, Steps h,
                              Anisotropic anisotropic)
{
    store_dual(dual, idx, update_p_voxel(dual, step.sigma, idx, above, h, anisotropic));
}

// One voxel's share of the duality gap and of the primal energy at (u, p), for the problem
//     minimise TV(u) + lambda/2 |u - f|^2 over the box lower <= u <= upper
// with TV(u) = sum |grad u| (isotropic: the Euclidean length; anisotropic: the sum of the
// components' magnitudes), whose dual set D is |p| <= 1 per voxel (anisotropic: each
// component in [-1, 1]), so that TV(u) = max over p in D of sum(grad u . p).
//
// The dual. With sum(grad u . p) = -sum(u div p), the problem is
//     min over u in the box, max over p in D, of sum(-u div p + lambda/2 (u - f)^2),
// and for a fixed p the inner minimum over the box falls apart into one per voxel: with
// d = div p and w = f + d / lambda, -u d + lambda/2 (u - f)^2 = lambda/2 (u - w)^2 + c(f, d),
// minimised over [lower, upper] by v = projection of w onto it. The dual energy is
//     D(p) = sum(-v d + lambda/2 (v - f)^2),
// which without bounds (v = w) is -<f, div p> - |div p|^2 / (2 lambda).
//
// The gap P(u) - D(p), regrouped per voxel:
//     gap = (|grad u| - grad u . p) + lambda/2 ((u - w)^2 - (v - w)^2)
//     energy = |grad u| + lambda/2 (u - f)^2.
// The first term is at least zero for p in D. For u in the box the second is too, since v
// is the box's point nearest to w; it is written as lambda/2 (v - u) ((w - v) + (w - u)),
// whose two factors have the same sign (w above the box: v = upper >= u and w >= v), so
// it carries no cancellation; without bounds (v = w) it is lambda/2 (w - u)^2, the bits of
// the unconstrained form. Every term is at least zero, so their sum carries no
// cancellation between large energies. The primal energy is lambda-strongly convex and at
// least D(p) everywhere, so the gap bounds the distance to the constrained minimiser u*:
// lambda/2 |u - u*|^2 <= P(u) - P(u*) <= gap. A voxel outside the box (the start, u = f, of
// a volume the box cuts) has an infinite primal energy: its gap term is +Inf, so a run never
// stops there.
struct RofTerms {
    float gap;
    float energy;
};

// The forward-difference gradient of v at voxel idx over the grid steps h (zero along an
// axis without a forward neighbour, as `above` says) and its length in the TV's norm.
struct ForwardGradient {
    float x;
    float y;
    float z;
};

template <class Steps>
TV_HD ForwardGradient forward_gradient(const float* v, const Extents& e, int64_t idx, Neighbours above, Steps h)
{
    const float c = v[idx];
    const float gz = above.z ? h.over_dz(v[idx + plane_stride(e)] - c) : 0.0f;
    const float gy = above.y ? h.over_dy(v[idx + row_stride(e)] - c) : 0.0f;
    const float gx = above.x ? h.over_dx(v[idx + 1] - c) : 0.0f;
    return ForwardGradient{gx, gy, gz};
}

template <class Anisotropic>
TV_HD float gradient_length(ForwardGradient g, Anisotropic anisotropic)
{
    if (anisotropic) {
        return (fabsf(g.z) + fabsf(g.y)) + fabsf(g.x);
    }
    float s = g.y * g.y;
    s = tv_fma(g.z, g.z, s);
    s = tv_fma(g.x, g.x, s);
    return tv_sqrt(s);
}

// A voxel's terms from the length of its gradient, the gradient's dot product with p, the
// divergence of p, its data weight, u (c) and f there.
TV_HD RofTerms rof_terms_of(float length, float dot, float div, float lambda, float c, float f,
                            const TvProblem& problem)
{
    const float half_lambda = 0.5f * lambda;
    const float r = c - f;
    const float w = tv_fma(div, tv_div(1.0f, lambda), f);
    const float v = project_onto_box(w, problem);
    const bool outside = c < problem.lower || c > problem.upper;
    const float data = outside ? INFINITY : half_lambda * ((v - c) * ((w - v) + (w - c)));
    return RofTerms{(length - dot) + data, length + half_lambda * (r * r)};
}

// anisotropic and with_map are the fields' norm and whether they hold a map, as bools or as
// std::bool_constants (see weight_at).
template <class Steps, class Anisotropic, class WithMap>
TV_HD RofTerms rof_terms_voxel(const PdFields& a, int64_t idx, Neighbours below, Neighbours above, Steps h,
                               Anisotropic anisotropic, WithMap with_map)
{
    const ForwardGradient g = forward_gradient(a.u, a.e, idx, above, h);
    const float dot = (g.x * a.px[idx] + g.y * a.py[idx]) + g.z * a.pz[idx];
    return rof_terms_of(gradient_length(g, anisotropic), dot, divergence_voxel(a, idx, below, h),
                        weight_at(a, idx, with_map), a.u[idx], a.f[idx], a.problem);
}

// The same terms at a cold start, u = f and p = 0, from u alone: p's dot product with any
// gradient is a zero (+0 or -0, which the length less it does not tell apart, as the length
// is at least +0) and its divergence is +0, so that neither f nor the dual field need be
// read.
template <class Steps, class Anisotropic, class WithMap>
TV_HD RofTerms rof_start_terms_voxel(const PdFields& a, int64_t idx, Neighbours above, Steps h, Anisotropic anisotropic,
                                     WithMap with_map)
{
    const float u = a.u[idx];
    return rof_terms_of(gradient_length(forward_gradient(a.u, a.e, idx, above, h), anisotropic), 0.0f, 0.0f,
                        weight_at(a, idx, with_map), u, u, a.problem);
}

template <class Steps>
TV_HD RofTerms rof_terms_voxel(const PdFields& a, int64_t idx, Neighbours below, Neighbours above, Steps h)
{
    return rof_terms_voxel(a, idx, below, above, h, a.problem.anisotropic, a.lambda_map != nullptr);
}

// The gap relative to the primal energy; 0 when both are 0 (a flat volume, which is its own
// minimiser).
inline float relative_gap(RofTerms total) { return total.gap == 0.0f ? 0.0f : total.gap / total.energy; }

}  // namespace tvreg::detail
