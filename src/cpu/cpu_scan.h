// A pass over a volume that finds its NaN and infinite voxels, which the modules refuse:
// one of them spreads through the norm or the neighbours' differences to the whole result.
#pragma once

#include <cstdint>

namespace tvreg::detail {

struct NonFiniteScan {
    int64_t count;
    int64_t first;  // the lowest index of a non-finite voxel; n when there is none
};

NonFiniteScan scan_non_finite(const float* v, int64_t n);

}  // namespace tvreg::detail
