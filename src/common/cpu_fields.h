// Whole-volume fields of the CPU backend: filling them in parallel (which also places
// their pages with the threads that later sweep them) and where they start.
#pragma once

#include <cstdint>

#include "tv_platform.h"

void parallel_copy(float* dst, const float* src, int64_t n);

void parallel_zero(float* dst, int64_t n);

// Large allocations start at the same offset within a page, so fields allocated one by one
// compete for the same cache sets in a sweep that streams through all of them at once.
// Shifting each field by a different number of cache lines (17 lines apart) avoids that.
constexpr int64_t kStaggerFloats = 17 * 16;

// Copies img into dst, where every iteration then works in place; false when no iteration
// is to run (no voxels, or a count of zero or less), so that dst is the result already.
bool start_from_input(const float* img, float* dst, const Extents& e, int32_t maxIter);
