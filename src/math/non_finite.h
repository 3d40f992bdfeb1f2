// What a scan of a volume for NaN and infinite voxels finds, which the modules refuse: one
// of them spreads through the norm or the neighbours' differences to the whole result.
#pragma once

#include <cstdint>

namespace tvreg::detail {

struct NonFiniteScan {
    int64_t count;
    int64_t first;  // the lowest index of a non-finite voxel; n when there is none
};

}  // namespace tvreg::detail
