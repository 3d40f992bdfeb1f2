// The noise estimate's pass over a volume in host memory: a histogram of the magnitudes of
// its finest diagonal Haar coefficients at every block of neighbours, and their median.
#pragma once

#include <cstdint>
#include <vector>

#include "math/tv_platform.h"

namespace tvreg::detail {

struct CoefficientMedian {
    double median;       // the median magnitude, between the bounds of its histogram bin
    int axes;            // the axes the blocks span: those with 2 voxels or more
    int64_t non_finite;  // coefficients that are NaN or infinite (from such voxels)
};

// The magnitudes of coefficients counted by bin, for volumes of one extent.
class CoefficientHistogram {
public:
    explicit CoefficientHistogram(const Extents& e);

    // Counts the coefficients of every block of 2 voxels along each axis of 2 or more
    // voxels of v (blocks overlap, so that every voxel is in one), in one threaded pass.
    // The extents need 2 voxels along some axis.
    void add(const float* v);

    CoefficientMedian median() const;

private:
    Extents extents_;
    std::vector<uint64_t> counts_;
};

}  // namespace tvreg::detail
