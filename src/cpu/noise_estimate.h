// The noise estimate's pass over a volume in host memory: a histogram of the magnitudes of
// its finest diagonal Haar coefficients at every block of neighbours, and their median.
#pragma once

#include <cstdint>

#include "math/tv_platform.h"

namespace tvreg::detail {

struct CoefficientMedian {
    double median;       // the median magnitude, between the bounds of its histogram bin
    int axes;            // the axes the blocks span: those with 2 voxels or more
    int64_t non_finite;  // coefficients that are NaN or infinite (from such voxels)
};

// The median magnitude of the coefficients of every block of 2 voxels along each axis of
// 2 or more voxels (blocks overlap, so that every voxel is in one), in one threaded pass.
// Needs 2 voxels along some axis.
CoefficientMedian haar_coefficient_median(const float* v, const Extents& e);

}  // namespace tvreg::detail
