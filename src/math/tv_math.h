// Single-precision operations whose rounding the results depend on. Each is the
// correctly rounded IEEE operation on both backends; fused multiply-adds appear only
// where a caller asks for one by name.
#pragma once

#include <cmath>

#include "math/tv_platform.h"

TV_HD float tv_fma(float a, float b, float c)
{
#ifdef __CUDA_ARCH__
    return __fmaf_rn(a, b, c);
#else
    return std::fma(a, b, c);
#endif
}

TV_HD float tv_sqrt(float a)
{
#ifdef __CUDA_ARCH__
    return __fsqrt_rn(a);
#else
    return std::sqrt(a);
#endif
}

TV_HD float tv_div(float a, float b)
{
#ifdef __CUDA_ARCH__
    return __fdiv_rn(a, b);
#else
    return a / b;
#endif
}

// The single-precision number nearest to 1e-8 (bits 0x322BCC77), added to every
// length so that flat regions never divide by zero.
constexpr float kTvEpsilon = 1e-8f;
