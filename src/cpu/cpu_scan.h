// A pass over a volume in host memory that finds its NaN and infinite voxels and its
// largest magnitude.
#pragma once

#include <cstdint>

#include "math/non_finite.h"

namespace tvreg::detail {

NonFiniteScan scan_non_finite(const float* v, int64_t n);
// The scan of doubles as the floats they round to: beyond the float range is infinite.
NonFiniteScan scan_non_finite(const double* v, int64_t n);
// The scan of src, in the same pass that copies it to dst (on the threads that would copy
// it alone, each taking the same share).
NonFiniteScan copy_and_scan_non_finite(float* dst, const float* src, int64_t n);

}  // namespace tvreg::detail
