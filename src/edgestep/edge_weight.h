// Edge weight of the adaptive TV: w(t) = exp(-(t / delta)^2), formed as a power of two.
#pragma once

#include <cmath>

#include "tv_math.h"
#include "tv_platform.h"

// -log2(e), the single-precision number nearest to it (bits 0xBFB8AA3B).
constexpr float kNegLog2e = -1.44269504088896340736f;

// 2^a. On the GPU the hardware's approximate base-2 exponential, subnormals kept; on the
// CPU the C library's, which is accurate to within an ulp. This is the one operation
// whose last bits may differ between the backends.
TV_HD float tv_exp2_approx(float a)
{
#ifdef __CUDA_ARCH__
    float r;
    asm("ex2.approx.f32 %0, %1;" : "=f"(r) : "f"(a));
    return r;
#else
    return std::exp2(a);
#endif
}

// Small differences (|t| well below delta) get weights near 1, large ones near 0.
// delta = +-Inf gives every finite difference the weight 1 exactly.
struct EdgeWeight {
    float delta;

    TV_HD float operator()(float t) const
    {
        const float r = tv_div(t, delta);
        const float s = r * r;
        return tv_exp2_approx(s * kNegLog2e);
    }
};
