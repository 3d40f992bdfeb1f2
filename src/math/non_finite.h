// What a scan of a volume for NaN and infinite voxels finds, which the modules refuse: one
// of them spreads through the norm or the neighbours' differences to the whole result. The
// scan also finds the largest magnitude, which the bounds against overflow take.
#pragma once

#include <cstdint>

namespace tvreg::detail {

struct NonFiniteScan {
    int64_t count;
    int64_t first;  // the lowest index of a non-finite voxel; n when there is none
    float largest;  // the largest magnitude of the finite voxels, which the overflow bounds take; 0 for none
};

}  // namespace tvreg::detail
