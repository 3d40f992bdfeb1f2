/*
 * Runs cpu_descent with TV weights scaled by delta.
 */
#include "aw_pocs_tv.h"

#include "cpu_descent.h"
#include "edge_weight.h"

void aw_pocs_tv_cpu(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                    float delta)
{
    // A difference of delta weighs about 0.37; delta's sign squares away.
    cpu_descent(img, dst, alpha, image_size, maxIter, EdgeWeight{delta});
}
