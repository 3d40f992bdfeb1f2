// The grid steps of a volume along x, y and z, by which every difference along that axis
// is divided, shared by the CUDA kernels and the CPU loops.
#pragma once

#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// Grid steps along each axis; every difference is divided by the step of its axis.
struct Spacing {
    float dx;
    float dy;
    float dz;

    TV_HD float over_dx(float d) const { return tv_div(d, dx); }
    TV_HD float over_dy(float d) const { return tv_div(d, dy); }
    TV_HD float over_dz(float d) const { return tv_div(d, dz); }

    // Every step exactly 1: the drivers then run the UnitSpacing forms, with the same bits
    // and without the divisions.
    TV_HD bool is_unit() const { return dx == 1.0f && dy == 1.0f && dz == 1.0f; }
};

// Steps of exactly 1. A difference divided by 1 is the difference itself (a difference is
// never a signalling NaN), so the division is left out.
struct UnitSpacing {
    TV_HD float over_dx(float d) const { return d; }
    TV_HD float over_dy(float d) const { return d; }
    TV_HD float over_dz(float d) const { return d; }
};

// The grid steps along x, y and z, in that order.
inline Spacing spacing_from(const float* spacing) { return Spacing{spacing[0], spacing[1], spacing[2]}; }

}  // namespace tvreg::detail
