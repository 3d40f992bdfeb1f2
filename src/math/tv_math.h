// Single-precision operations whose rounding the results depend on. Each is the
// correctly rounded IEEE operation on both backends; fused multiply-adds appear only
// where a caller asks for one by name.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "math/tv_platform.h"

namespace tvreg::detail {

#if defined(_WIN32) && !defined(__CUDA_ARCH__)
// Windows' C runtimes do not all round fmaf correctly (MinGW-w64's is wrong in the last bit
// for about a fifth of all squares), so the host computes it from doubles: the product of
// two floats is exact in double, the sum is rounded to odd (to the neighbour with an odd
// last bit whenever it is inexact), and rounding that to float is then the correctly
// rounded a * b + c, subnormal results included.
inline float fma_by_rounding_to_odd(float a, float b, float c)
{
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double addend = c;
    const double s = p + addend;
    if (!std::isfinite(s)) {
        return static_cast<float>(s);
    }
    const double p_part = s - addend;  // the exact rounding error of the sum (TwoSum)
    const double error = (p - p_part) + (addend - (s - p_part));
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const bool even = (bits & 1) == 0;
    const double odd = error != 0.0 && even ? std::nextafter(s, error > 0.0 ? INFINITY : -INFINITY) : s;
    return static_cast<float>(odd);
}
#endif

TV_HD float tv_fma(float a, float b, float c)
{
#ifdef __CUDA_ARCH__
    return __fmaf_rn(a, b, c);
#elif defined(_WIN32)
    return fma_by_rounding_to_odd(a, b, c);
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

}  // namespace tvreg::detail
