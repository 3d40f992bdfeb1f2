// Per-voxel TV gradient, weighted or not, shared by the CUDA kernels and the CPU loops.
//
// The gradient is built from backward differences. Every voxel contributes its own
// centre term and one term from each forward neighbour. A forward neighbour outside the
// volume is treated as a voxel whose three differences are zero; its term is then
// 0 / epsilon = +0, and subtracting +0 leaves the sum bit for bit as if the term were
// skipped, so one formulation serves the unweighted gradient (every weight 1) and the
// edge-weighted one.
#pragma once

#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

struct Differences {
    float x;
    float y;
    float z;
};

struct WeightedDifferences {
    float x;
    float y;
    float z;
    float length;  // sqrt(sum of difference * weighted difference) + epsilon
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

// TV gradient at voxel (x, y, z) of the volume v with extents e.
template <class Weight>
TV_HD float tv_gradient_voxel(const float* v, int64_t x, int64_t y, int64_t z, Extents e, Weight weight)
{
    const WeightedDifferences c = weigh(backward_differences(v, x, y, z, e), weight);
    const WeightedDifferences fx = weigh(forward_neighbour_differences(v, x + 1 < e.nx, x + 1, y, z, e), weight);
    const WeightedDifferences fy = weigh(forward_neighbour_differences(v, y + 1 < e.ny, x, y + 1, z, e), weight);
    const WeightedDifferences fz = weigh(forward_neighbour_differences(v, z + 1 < e.nz, x, y, z + 1, e), weight);
    return gradient_from_terms(centre_term(c), forward_term(fx.x, fx.length), forward_term(fy.y, fy.length),
                               forward_term(fz.z, fz.length));
}

}  // namespace tvreg::detail
