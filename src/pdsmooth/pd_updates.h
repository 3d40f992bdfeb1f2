// Per-voxel primal and dual updates of the primal-dual TV denoiser and its step-size
// schedule, shared by the CUDA kernels and the CPU loops.
#pragma once

#include <cstdint>

#include "tv_math.h"
#include "tv_platform.h"

// Grid steps along each axis.
struct Spacing {
    float dz;
    float dy;
    float dx;
};

struct DualVector {
    float z;
    float y;
    float x;
};

// New u at voxel idx: (1 - theta) * u + theta * (f + div p / lambda), with the divergence
// of p by backward differences (on the first plane of an axis, the component itself).
TV_HD float update_u_voxel(const float* f, const float* pz, const float* py, const float* px, const float* u,
                           float theta, float lambda, int64_t x, int64_t y, int64_t z, int64_t idx, int64_t nx,
                           int64_t nxy, Spacing h)
{
    const float tz = z > 0 ? tv_div(pz[idx] - pz[idx - nxy], h.dz) : pz[idx];
    const float ty = y > 0 ? tv_div(py[idx] - py[idx - nx], h.dy) : py[idx];
    const float tx = x > 0 ? tv_div(px[idx] - px[idx - 1], h.dx) : px[idx];
    const float div = ((0.0f + tz) + ty) + tx;
    const float r = tv_div(1.0f, lambda);
    const float a = tv_fma(div, r, f[idx]);
    const float b = a * theta;
    const float w = 1.0f - theta;
    return tv_fma(w, u[idx], b);
}

// New dual vector at voxel idx: an ascent step of size tau along the forward-difference
// gradient of u (zero on the last plane of an axis), projected into the unit ball. A NaN
// length divides by 1.
TV_HD DualVector update_p_voxel(const float* u, const float* pz, const float* py, const float* px, float tau,
                                int64_t x, int64_t y, int64_t z, int64_t idx, Extents e, Spacing h)
{
    const int64_t nxy = e.nx * e.ny;
    const float c = u[idx];
    const float gz = z + 1 < e.nz ? tv_div(u[idx + nxy] - c, h.dz) : 0.0f;
    const float gy = y + 1 < e.ny ? tv_div(u[idx + e.nx] - c, h.dy) : 0.0f;
    const float gx = x + 1 < e.nx ? tv_div(u[idx + 1] - c, h.dx) : 0.0f;
    const float qz = tv_fma(gz, tau, pz[idx]);
    const float qy = tv_fma(gy, tau, py[idx]);
    const float qx = tv_fma(gx, tau, px[idx]);
    float s = qy * qy;
    s = tv_fma(qz, qz, s);
    s = tv_fma(qx, qx, s);
    const float n = tv_sqrt(s);
    const float m = n > 1.0f ? n : 1.0f;
    return DualVector{tv_div(qz, m), tv_div(qy, m), tv_div(qx, m)};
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
