// Edge weight of the adaptive TV: w(t) = exp(-(t / delta)^2), formed as a power of two.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "math/tv_platform.h"
#include "math/tv_math.h"

namespace tvreg::detail {

// -log2(e), the single-precision number nearest to it (bits 0xBFB8AA3B).
constexpr float kNegLog2e = -1.44269504088896340736f;

// Bits of a float as an integer and back (memcpy, so that loops over them vectorise).
inline uint32_t float_bits(float f)
{
    uint32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

inline float float_from_bits(uint32_t i)
{
    float f;
    std::memcpy(&f, &i, sizeof f);
    return f;
}

// 2^a on the CPU for a <= 0 (the arguments the weights take), within one ulp of the
// correctly rounded value, subnormal results kept, NaN for NaN. Branch-free, so that the
// loops over a row of voxels vectorise: a = k + f with k the nearest integer and
// |f| <= 1/2, 2^f by a polynomial, then 2^k applied as 2^-100 * 2^(k+100). The polynomial
// is evaluated with every coefficient scaled by 2^-100, which scales each of its steps
// exactly (none comes near the subnormal range); the product with 2^(k+100) then rounds
// once, whether the result is normal or subnormal.
TV_CPU_INLINE float cpu_exp2(float a)
{
    constexpr float kRoundingShift = 12582912.0f;     // 1.5 * 2^23: adding it rounds to an integer
    const float clamped = a < -160.0f ? -160.0f : a;  // 2^-160 is below the smallest subnormal
    const float shifted = clamped + kRoundingShift;
    const float k = shifted - kRoundingShift;
    const float f = clamped - k;
    constexpr float kScale = 0x1p-100f;
    float p = 1.53375774970e-4f * kScale;
    p = tv_fma(p, f, 1.33998598903e-3f * kScale);
    p = tv_fma(p, f, 9.61851980537e-3f * kScale);
    p = tv_fma(p, f, 5.55032901466e-2f * kScale);
    p = tv_fma(p, f, 2.40226462483e-1f * kScale);
    p = tv_fma(p, f, 6.93147182465e-1f * kScale);
    p = tv_fma(p, f, kScale);
    // The low bits of shifted hold k; the shift by 23 keeps the 9 bits of k + 100 + 127.
    return p * float_from_bits((float_bits(shifted) + 227u) << 23);  // a NaN has come through every step
}

// 2^a. On the GPU the hardware's approximate base-2 exponential, subnormals kept; on the
// CPU cpu_exp2. This is the one operation whose last bits may differ between the backends.
TV_HD float tv_exp2_approx(float a)
{
#ifdef __CUDA_ARCH__
    float r;
    asm("ex2.approx.f32 %0, %1;" : "=f"(r) : "f"(a));
    return r;
#else
    return cpu_exp2(a);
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

}  // namespace tvreg::detail
