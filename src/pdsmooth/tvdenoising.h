// Primal-dual TV denoising: maxIter iterations with the built-in step-size schedule.
#pragma once

#include <cstdint>

#include "pd_updates.h"

// img and dst hold image_size[0] * image_size[1] * image_size[2] floats; spacing is the
// grid step along the first, second and third dimension. A count of zero or less returns
// img unchanged. Failures are thrown as TvError.
void tvdenoising_cpu(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                     int32_t maxIter);
void tvdenoising_cuda(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                      int32_t maxIter);

inline Spacing spacing_zyx(const float* spacing) { return Spacing{spacing[2], spacing[1], spacing[0]}; }
