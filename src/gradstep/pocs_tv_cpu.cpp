/*
 * Runs the CPU descent with UnitWeight, passing its arguments through unchanged.
 */
#include "pocs_tv.h"

#include "cpu_descent.h"

void pocs_tv_cpu(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter)
{
    cpu_descent(img, dst, alpha, image_size, maxIter, UnitWeight{});
}
