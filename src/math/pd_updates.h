// Per-voxel primal and dual updates of the primal-dual TV denoiser and its step-size
// schedule, shared by the CUDA kernels and the CPU loops.
#pragma once

#include <cstdint>

#include "tvreg/params.h"
#include "math/grid_steps.h"
#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// Which neighbours of a voxel along each axis exist (backward ones for the divergence,
// forward ones for the gradient).
struct Neighbours {
    bool x;
    bool y;
    bool z;
};

// What the problem asks beyond the plain ROF form: the box [lower, upper] that every primal
// update is projected onto (-Inf and +Inf: none, with the plain form's bits), and whether
// the TV is anisotropic (the l1 norm of the gradient, whose dual set bounds each component
// of p by 1) rather than isotropic (the Euclidean norm, |p| <= 1 per voxel).
struct TvProblem {
    float lower;
    float upper;
    bool anisotropic;
};

// The bounds and norm of a module's parameters (SmoothParams, RofParams).
template <class Params>
TvProblem problem_of(const Params& params)
{
    return TvProblem{params.lower, params.upper, params.norm == tvreg::TvNorm::Anisotropic};
}

// v projected onto [lower, upper]; a NaN stays NaN, and with infinite bounds every value is
// itself.
TV_HD float project_onto_box(float v, const TvProblem& problem)
{
    return v < problem.lower ? problem.lower : (v > problem.upper ? problem.upper : v);
}

// v projected onto [-1, 1]; a NaN stays NaN.
TV_HD float project_onto_unit_interval(float v) { return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v); }

struct DualVector {
    float x;
    float y;
    float z;
};

// The fields of the iteration: the noisy volume f, the primal volume u and the three
// components of the dual field p, all of extents e, the data weight lambda (or one per
// voxel in lambda_map, of extents e, when it is given) and the bounds and norm of the
// problem.
struct PdFields {
    const float* f;
    float* u;
    float* px;
    float* py;
    float* pz;
    Extents e;
    float lambda;
    TvProblem problem{tvreg::kNoLowerBound, tvreg::kNoUpperBound, false};
    const float* lambda_map = nullptr;
};

// The data weight of voxel idx: a scalar weight reads no memory. with_map says whether the
// fields hold a map: a bool, or a std::bool_constant with which the CPU's vector loops hold
// one form each (a loop that tested for the map at every voxel would mask its loads of it,
// which some processors serve through a slow assist when the map is absent).
template <class WithMap>
TV_HD float weight_at(const PdFields& a, int64_t idx, WithMap with_map)
{
    return with_map ? a.lambda_map[idx] : a.lambda;
}

TV_HD float weight_at(const PdFields& a, int64_t idx) { return weight_at(a, idx, a.lambda_map != nullptr); }

// The divergence of p at voxel idx by backward differences, each over its axis's step: on
// the first plane of an axis the component itself over the step, the term that makes it
// the negative adjoint of the forward-difference gradient on that grid (p is zero on the
// last plane of an axis, where the gradient is).
template <class Steps>
TV_HD float divergence_voxel(const PdFields& a, int64_t idx, Neighbours below, Steps h)
{
    const int64_t nx = row_stride(a.e);
    const int64_t nxy = plane_stride(a.e);
    const float tz = h.over_dz(below.z ? a.pz[idx] - a.pz[idx - nxy] : a.pz[idx]);
    const float ty = h.over_dy(below.y ? a.py[idx] - a.py[idx - nx] : a.py[idx]);
    const float tx = h.over_dx(below.x ? a.px[idx] - a.px[idx - 1] : a.px[idx]);
    return ((0.0f + tz) + ty) + tx;
}

// New u at voxel idx: (1 - theta) * u + theta * (f + div p / lambda), projected onto the
// problem's box; with_map as weight_at's.
template <class Steps, class WithMap>
TV_HD float update_u_voxel(const PdFields& a, float theta, int64_t idx, Neighbours below, Steps h, WithMap with_map)
{
    const float div = divergence_voxel(a, idx, below, h);
    const float r = tv_div(1.0f, weight_at(a, idx, with_map));
    const float s = tv_fma(div, r, a.f[idx]);
    const float b = s * theta;
    const float w = 1.0f - theta;
    return project_onto_box(tv_fma(w, a.u[idx], b), a.problem);
}

template <class Steps>
TV_HD float update_u_voxel(const PdFields& a, float theta, int64_t idx, Neighbours below, Steps h)
{
    return update_u_voxel(a, theta, idx, below, h, a.lambda_map != nullptr);
}

// New dual vector of a voxel whose dual vector is p: an ascent step of size tau along the
// forward-difference gradient of u (zero on the last plane of an axis), from u at the
// voxel (c) and at its forward neighbours along x, y and z (read only where `above` says
// they exist), projected onto the dual set of the TV's norm: the unit ball (a NaN length
// divides by 1), or for the anisotropic TV each component onto [-1, 1]. anisotropic is a
// bool, or a std::bool_constant with which the CPU's vector loops hold one norm each.
template <class Steps, class Anisotropic>
TV_HD DualVector dual_ascent(DualVector p, float c, float ux, float uy, float uz, float tau, Neighbours above, Steps h,
                             Anisotropic anisotropic)
{
    const float gz = above.z ? h.over_dz(uz - c) : 0.0f;
    const float gy = above.y ? h.over_dy(uy - c) : 0.0f;
    const float gx = above.x ? h.over_dx(ux - c) : 0.0f;
    const float qz = tv_fma(gz, tau, p.z);
    const float qy = tv_fma(gy, tau, p.y);
    const float qx = tv_fma(gx, tau, p.x);
    if (anisotropic) {
        return DualVector{project_onto_unit_interval(qx), project_onto_unit_interval(qy),
                          project_onto_unit_interval(qz)};
    }
    float s = qy * qy;
    s = tv_fma(qz, qz, s);
    s = tv_fma(qx, qx, s);
    const float n = tv_sqrt(s);
    const float m = n > 1.0f ? n : 1.0f;
    return DualVector{tv_div(qx, m), tv_div(qy, m), tv_div(qz, m)};
}

// New dual vector at voxel idx from the fields' u and p, with the norm `anisotropic` says
// (the fields' own, a.problem.anisotropic, as a bool or a std::bool_constant).
template <class Steps, class Anisotropic>
TV_HD DualVector update_p_voxel(const PdFields& a, float tau, int64_t idx, Neighbours above, Steps h,
                                Anisotropic anisotropic)
{
    const int64_t nx = row_stride(a.e);
    const int64_t nxy = plane_stride(a.e);
    const float ux = above.x ? a.u[idx + 1] : 0.0f;
    const float uy = above.y ? a.u[idx + nx] : 0.0f;
    const float uz = above.z ? a.u[idx + nxy] : 0.0f;
    return dual_ascent(DualVector{a.px[idx], a.py[idx], a.pz[idx]}, a.u[idx], ux, uy, uz, tau, above, h, anisotropic);
}

// The same with the fields' norm.
template <class Steps>
TV_HD DualVector update_p_voxel(const PdFields& a, float tau, int64_t idx, Neighbours above, Steps h)
{
    return update_p_voxel(a, tau, idx, above, h, a.problem.anisotropic);
}

// Stores the dual vector of voxel idx.
TV_HD void store_dual(const PdFields& a, int64_t idx, DualVector p)
{
    a.px[idx] = p.x;
    a.py[idx] = p.y;
    a.pz[idx] = p.z;
}

struct StepSizes {
    float tau;
    float theta;
};

// Step sizes of iteration i, each operation rounded to single precision by itself:
// tau = 0.02 i + 0.3 and theta = (1/6 - 5 / (i + 15)) * (1 / tau).
inline StepSizes pd_step_sizes(int32_t i)
{
    const float fi = static_cast<float>(i);
    const float tau = fi * 0.02f + 0.3f;
    const float r = 1.0f / tau;
    const float s = fi + 15.0f;
    const float q = 5.0f / s;
    const float c = 1.0f / 6.0f - q;
    return StepSizes{tau, c * r};
}

}  // namespace tvreg::detail
