// The coefficients the noise estimate takes the median of: the finest diagonal coefficient
// of an orthogonal Haar wavelet transform at a block of 2 x 2 x 2 neighbours (2 x 2 in a
// plane, 2 along a line), without its normalisation. It is the difference of the block's
// differences along every axis it spans, so it vanishes on any volume that is constant
// along one of them: flat regions, linear ramps and edges parallel to an axis leave noise
// alone in it. For white noise of standard deviation s it has the standard deviation
// s * sqrt(2^axes).
#pragma once

#include <cstdint>

#include "math/tv_platform.h"

namespace tvreg::detail {

// The difference along the stride s0 at p.
TV_HD float haar_difference(const float* p, int64_t s0) { return p[s0] - p[0]; }

// The differences along s0 at p and one step along s1, differenced along s1.
TV_HD float haar_diagonal(const float* p, int64_t s0, int64_t s1)
{
    return haar_difference(p + s1, s0) - haar_difference(p, s0);
}

// The same across three axes, the last one s2.
TV_HD float haar_diagonal(const float* p, int64_t s0, int64_t s1, int64_t s2)
{
    return haar_diagonal(p + s2, s0, s1) - haar_diagonal(p, s0, s1);
}

// The estimate from the median of the coefficients' magnitudes over `axes` axes: the
// median of |N(0, 1)| is 0.6744897501960817, and the coefficients' scale is sqrt(2^axes).
inline double sigma_from_median(double median, int axes)
{
    const double scale[4] = {1.0, 1.4142135623730951, 2.0, 2.8284271247461903};
    return median / (0.6744897501960817 * scale[axes]);
}

}  // namespace tvreg::detail
