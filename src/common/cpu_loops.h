// Parallel loops of the CPU backend.
#pragma once

#include <cstdint>

#include "tv_platform.h"

// Calls f(x, y, z, idx) for every voxel, rows of x spread over the threads.
template <class F>
void for_each_voxel(const Extents& e, F f)
{
#pragma omp parallel for collapse(2) schedule(static)
    for (int64_t z = 0; z < e.nz; ++z) {
        for (int64_t y = 0; y < e.ny; ++y) {
            const int64_t row = (z * e.ny + y) * e.nx;
            for (int64_t x = 0; x < e.nx; ++x) {
                f(x, y, z, row + x);
            }
        }
    }
}
