// Normalised descent on the edge-weighted TV: maxIter steps of u <- u - alpha * g / |g|.
#pragma once

#include <cstdint>

// img and dst hold image_size[0] * image_size[1] * image_size[2] floats; a step count of
// zero or less returns img unchanged. Failures are thrown as TvError.
void aw_pocs_tv_cpu(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                    float delta);
void aw_pocs_tv_cuda(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                     float delta);
