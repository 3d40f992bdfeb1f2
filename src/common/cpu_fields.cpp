/*
 * Fills float volumes across OpenMP threads and seeds a descent's output volume from its input.
 */
#include "cpu_fields.h"

void parallel_copy(float* dst, const float* src, int64_t n)
{
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void parallel_zero(float* dst, int64_t n)
{
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = 0.0f;
    }
}

bool start_from_input(const float* img, float* dst, const Extents& e, int32_t maxIter)
{
    const int64_t n = voxel_count(e);
    if (n == 0) {
        return false;
    }
    // The copy comes before the test of maxIter, so a count of 0 still leaves dst equal to img.
    parallel_copy(dst, img, n);
    return maxIter > 0;
}
