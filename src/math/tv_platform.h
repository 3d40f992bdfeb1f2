// Host/device annotations and the index arithmetic shared by the CUDA kernels and the CPU
// loops.
#pragma once

#include <cstdint>

namespace tvreg::detail {

#ifdef __CUDACC__
#define TV_HD __host__ __device__ inline
#elif defined(__GNUC__)
// Always inlined on the host, so that each instruction-set clone of a CPU loop compiles the
// shared arithmetic for its own instruction set.
#define TV_HD __attribute__((always_inline)) inline
#else
#define TV_HD inline
#endif

// Host-only code that each instruction-set clone of a CPU loop must compile for its own
// instruction set: functions, and the bodies handed to the loops.
#if defined(__GNUC__)
#define TV_CPU_INLINE __attribute__((always_inline)) inline
#define TV_CPU_INLINE_LAMBDA __attribute__((always_inline))
#else
#define TV_CPU_INLINE inline
#define TV_CPU_INLINE_LAMBDA
#endif

// Extents of a volume in MATLAB's dimension order: x (first dimension) is contiguous, then
// y, then z. Every type of the code's own that has one member per axis lists them x, y, z.
struct Extents {
    int64_t nx;
    int64_t ny;
    int64_t nz;
};

TV_HD int64_t voxel_count(const Extents& e) { return e.nx * e.ny * e.nz; }

// Linear index of voxel (x, y, z); voxel_index(0, y, z, e) is where row (y, z) starts.
TV_HD int64_t voxel_index(int64_t x, int64_t y, int64_t z, const Extents& e) { return (z * e.ny + y) * e.nx + x; }

// Distance between neighbours along y and along z.
TV_HD int64_t row_stride(const Extents& e) { return e.nx; }
TV_HD int64_t plane_stride(const Extents& e) { return e.nx * e.ny; }

inline Extents extents_from_image_size(const int64_t* image_size)
{
    return Extents{image_size[0], image_size[1], image_size[2]};
}

}  // namespace tvreg::detail
