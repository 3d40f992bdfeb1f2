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

// The magnitudes of the coefficients of volumes of extents `whole` counted by bin: of all
// of a volume, or of the parts of one that processes hold.
class CoefficientHistogram {
public:
    // The extents need 2 voxels along some axis.
    explicit CoefficientHistogram(const Extents& whole);

    // Counts the coefficients of the blocks that start in the first planes - 1 of the
    // `planes` planes at v (all of them in a volume of one plane): every block of 2 voxels
    // along each axis of the whole volume of 2 voxels or more (blocks overlap, so that every
    // voxel is in one), in one threaded pass.
    void add(const float* v, int64_t planes);

    // The counts by bin, for sums across processes.
    std::vector<uint64_t>& counts() { return counts_; }

    CoefficientMedian median() const;

private:
    Extents whole_;
    std::vector<uint64_t> counts_;
};

}  // namespace tvreg::detail
