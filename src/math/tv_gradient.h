// Per-voxel TV gradient, weighted or not, shared by the CUDA kernels and the CPU loops.
//
// The gradient is built from backward differences. Every voxel contributes its own
// centre term and one term from each forward neighbour. A forward neighbour outside the
// volume is treated as a voxel whose three differences are zero; its term is then
// 0 / epsilon = +0, and subtracting +0 leaves the sum bit for bit as if the term were
// skipped, so one formulation serves the unweighted gradient (every weight 1) and the
// edge-weighted one.
//
// On a grid of steps (hx, hy, hz) the TV is a sum over voxels of the lengths
//     L_v = sqrt(sum over axes a of w_a g_a^2),   g_a = d_a / h_a,
// with d_a the backward difference of voxel v along a and w_a its weight, which the
// gradient holds fixed. The difference d_a of v grows with u_v, and the difference along a
// of v's forward neighbour v + a falls with it, each by 1; so
//     dTV/du_v = sum_a (w_a g_a / h_a) / L_v - sum_a (w_a g_a / h_a)(v + a) / L_{v+a}:
// the centre term and the forward terms of the unit grid with every weighted difference
// w_a d_a replaced by w_a g_a / h_a, the difference over its step twice (the weight is that
// of g_a), and the lengths formed of the g_a. With every step 1 both divisions are left out
// (UnitSpacing), which is the unit grid's arithmetic as it was.
#pragma once

#include "math/grid_steps.h"
#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

struct Differences {
    float x;
    float y;
    float z;
};

// The terms' numerators and the length of a voxel: on the unit grid its weighted
// differences, on others its weighted differences over the steps twice.
struct WeightedDifferences {
    float x;
    float y;
    float z;
    float length;  // sqrt(sum of difference * weighted difference) + epsilon, of the g_a
};

// Every weight exactly 1: d * 1.0f == d, so the weighted formulas reduce to the plain ones.
struct UnitWeight {
    TV_HD float operator()(float) const { return 1.0f; }
};

// The difference of a voxel value and its backward neighbour along one axis; zero on
// the first layer, where there is no neighbour.
TV_HD float backward_difference(float centre, float neighbour, bool has_neighbour)
{
    const float d = centre - neighbour;  // formed either way, so that loops over x stay branch-free
    return has_neighbour ? d : 0.0f;
}

// Backward differences of the voxel at (x, y, z).
TV_HD Differences backward_differences(const float* v, int64_t x, int64_t y, int64_t z, const Extents& e)
{
    const int64_t idx = voxel_index(x, y, z, e);
    const float c = v[idx];
    Differences d;
    d.x = backward_difference(c, x >= 1 ? v[idx - 1] : 0.0f, x >= 1);
    d.y = backward_difference(c, y >= 1 ? v[idx - row_stride(e)] : 0.0f, y >= 1);
    d.z = backward_difference(c, z >= 1 ? v[idx - plane_stride(e)] : 0.0f, z >= 1);
    return d;
}

// The differences weighed by the given weights, and their length.
TV_HD WeightedDifferences weigh_by(Differences d, float weight_x, float weight_y, float weight_z)
{
    WeightedDifferences w;
    w.x = d.x * weight_x;
    w.y = d.y * weight_y;
    w.z = d.z * weight_z;
    const float s = tv_fma(d.x, w.x, tv_fma(d.z, w.z, d.y * w.y));
    w.length = tv_sqrt(s) + kTvEpsilon;
    return w;
}

template <class Weight>
TV_HD WeightedDifferences weigh(Differences d, Weight weight)
{
    return weigh_by(d, weight(d.x), weight(d.y), weight(d.z));
}

// The differences over the steps of their axes: the components g_a of the gradient.
template <class Steps>
TV_HD Differences over_steps(Differences d, Steps h)
{
    return Differences{h.over_dx(d.x), h.over_dy(d.y), h.over_dz(d.z)};
}

// The terms' numerators from the weighted components w_a g_a: each over its step again.
template <class Steps>
TV_HD WeightedDifferences numerators_over_steps(WeightedDifferences w, Steps h)
{
    return WeightedDifferences{h.over_dx(w.x), h.over_dy(w.y), h.over_dz(w.z), w.length};
}

// The numerators and the length of a voxel with backward differences d on the grid h.
template <class Weight, class Steps>
TV_HD WeightedDifferences weigh_on_grid(Differences d, Weight weight, Steps h)
{
    return numerators_over_steps(weigh(over_steps(d, h), weight), h);
}

// Differences of a forward neighbour: its own backward differences when it lies inside
// the volume, zeros otherwise.
TV_HD Differences forward_neighbour_differences(const float* v, bool inside, int64_t x, int64_t y, int64_t z,
                                                const Extents& e)
{
    if (!inside) {
        return Differences{0.0f, 0.0f, 0.0f};
    }
    return backward_differences(v, x, y, z, e);
}

// The voxel's own term of its gradient.
TV_HD float centre_term(const WeightedDifferences& w) { return tv_div((w.z + w.y) + w.x, w.length); }

// The term a voxel gives the gradient of its backward neighbour along one axis: its
// weighted difference along that axis over its length.
TV_HD float forward_term(float weighted_difference, float length) { return tv_div(weighted_difference, length); }

// The gradient from the voxel's centre term and the terms of its forward neighbours.
TV_HD float gradient_from_terms(float centre, float from_x, float from_y, float from_z)
{
    float r = centre - from_x;
    r = r - from_y;
    r = r - from_z;
    return r;
}

// TV gradient at voxel (x, y, z) of the volume v with extents e on the grid of steps h.
template <class Weight, class Steps>
TV_HD float tv_gradient_voxel(const float* v, int64_t x, int64_t y, int64_t z, Extents e, Weight weight, Steps h)
{
    const WeightedDifferences c = weigh_on_grid(backward_differences(v, x, y, z, e), weight, h);
    const WeightedDifferences fx =
        weigh_on_grid(forward_neighbour_differences(v, x + 1 < e.nx, x + 1, y, z, e), weight, h);
    const WeightedDifferences fy =
        weigh_on_grid(forward_neighbour_differences(v, y + 1 < e.ny, x, y + 1, z, e), weight, h);
    const WeightedDifferences fz =
        weigh_on_grid(forward_neighbour_differences(v, z + 1 < e.nz, x, y, z + 1, e), weight, h);
    return gradient_from_terms(centre_term(c), forward_term(fx.x, fx.length), forward_term(fy.y, fy.length),
                               forward_term(fz.z, fz.length));
}

}  // namespace tvreg::detail
