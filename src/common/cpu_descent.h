// Normalised TV descent on the CPU, the same arithmetic as the GPU sequence: gradient,
// two-stage norm, divide by the norm, multiply by the step, subtract.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cpu_reduce.h"
#include "tv_gradient.h"
#include "tv_math.h"
#include "tv_platform.h"

// Gradient of u into grad, and the sum of squares of each 1024-element block of the
// gradient (as the first reduction stage forms it) into block_totals.
template <class Weight>
void gradient_and_block_totals(const float* u, float* grad, float* block_totals, Extents e, Weight weight)
{
    const int64_t n = voxel_count(e);
    const int64_t blocks = reduction_blocks(n);
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < blocks; ++b) {
        float squares[kReduceBlock];
        const int64_t begin = b * kReduceBlock;
        const int64_t end = std::min(n, begin + kReduceBlock);
        int64_t x = begin % e.nx;
        int64_t y = (begin / e.nx) % e.ny;
        int64_t z = begin / (e.nx * e.ny);
        for (int64_t i = begin; i < end; ++i) {
            const float g = tv_gradient_voxel(u, x, y, z, e, weight);
            grad[i] = g;
            squares[i - begin] = tv_fma(g, g, 0.0f);
            if (++x == e.nx) {
                x = 0;
                if (++y == e.ny) {
                    y = 0;
                    ++z;
                }
            }
        }
        std::fill(squares + (end - begin), squares + kReduceBlock, 0.0f);
        block_totals[b] = block_tree_total(squares);
    }
}

// u <- u - (g / norm) * alpha, each operation rounded by itself.
inline void apply_normalised_step(float* u, const float* g, float norm, float alpha, int64_t n)
{
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        u[i] = u[i] - (g[i] / norm) * alpha;
    }
}

inline void parallel_copy(float* dst, const float* src, int64_t n)
{
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

// maxIter steps of u <- u - alpha * g / |g| on the volume img, result in dst. A step whose
// gradient has norm zero leaves the volume as it is, and so would every later one.
template <class Weight>
void cpu_descent(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                 Weight weight)
{
    const Extents e = extents_from_image_size(image_size);
    const int64_t n = voxel_count(e);
    if (n == 0) {
        return;
    }
    parallel_copy(dst, img, n);
    if (maxIter <= 0) {
        return;
    }
    const int64_t blocks = reduction_blocks(n);
    std::unique_ptr<float[]> grad(new float[n]);
    std::unique_ptr<float[]> block_totals(new float[blocks]);
    for (int32_t step = 0; step < maxIter; ++step) {
        gradient_and_block_totals(dst, grad.get(), block_totals.get(), e, weight);
        const float norm = std::sqrt(total_of_block_totals(block_totals.get(), blocks));
        if (norm == 0.0f) {
            break;
        }
        apply_normalised_step(dst, grad.get(), norm, alpha, n);
    }
}
