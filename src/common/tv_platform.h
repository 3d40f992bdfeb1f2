// Host/device annotations and index types shared by the CUDA kernels and the CPU loops.
#pragma once

#include <cstdint>

#ifdef __CUDACC__
#define TV_HD __host__ __device__ inline
#else
// Always inlined on the host, so that each instruction-set clone of a CPU loop compiles the
// shared arithmetic for its own instruction set.
#define TV_HD __attribute__((always_inline)) inline
#endif

// Extents of a volume in MATLAB's dimension order: x (first dimension) is contiguous.
struct Extents {
    int64_t nx;
    int64_t ny;
    int64_t nz;
};

inline int64_t voxel_count(const Extents& e) { return e.nx * e.ny * e.nz; }

inline Extents extents_from_image_size(const int64_t* image_size)
{
    return Extents{image_size[0], image_size[1], image_size[2]};
}
