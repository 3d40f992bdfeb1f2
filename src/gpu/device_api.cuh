// The device intrinsics the kernels use and the one helper through which every kernel is
// launched. Kernels and drivers go through these names only, so the CUDA sources can be
// built against another implementation of the runtime.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "math/tv_platform.h"

namespace tvreg::detail {

__device__ __forceinline__ uint3 tv_thread_index() { return threadIdx; }
__device__ __forceinline__ uint3 tv_block_index() { return blockIdx; }
__device__ __forceinline__ dim3 tv_block_dim() { return blockDim; }
__device__ __forceinline__ dim3 tv_grid_dim() { return gridDim; }

// Barrier over all threads of the block.
__device__ __forceinline__ void tv_sync_block() { __syncthreads(); }

// Orders the steps of a warp-synchronous shared-memory reduction. Warps do not run in
// lockstep on every architecture, so the steps are separated explicitly.
__device__ __forceinline__ void tv_sync_warp() { __syncwarp(); }

// The block's dynamic shared memory, as floats.
__device__ __forceinline__ float* tv_dynamic_shared_floats()
{
#ifdef TV_SIM
    return static_cast<float*>(tv_sim::dynamic_shared());
#else
    extern __shared__ float tv_shared_floats[];
    return tv_shared_floats;
#endif
}

// Value of v held by lane (this lane + offset) of the warp, across all 32 lanes.
__device__ __forceinline__ float tv_shuffle_down(float v, unsigned offset)
{
    return __shfl_down_sync(0xffffffffu, v, offset);
}

template <class T>
struct tv_same_type {
    using type = T;
};

// Launches kernel on the default stream. A refused configuration leaves its error
// pending for the next check, as with any launch.
template <class... Params>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
                   typename tv_same_type<Params>::type... args)
{
#ifdef TV_SIM
    tv_sim::launch(grid, block, shared_bytes, [=] {
        kernel(args...);
    });
#else
    // clang-format reads a .cuh file as C++, where a launch's brackets are not one token.
    // clang-format off
    kernel<<<grid, block, shared_bytes>>>(args...);
    // clang-format on
#endif
}

// Grid extent for `blocks` blocks; counts beyond 32 bits saturate so that the device
// refuses the launch instead of running a wrapped-around grid.
inline unsigned grid_extent(uint64_t blocks)
{
    return blocks > 0xffffffffull ? 0xffffffffu : static_cast<unsigned>(blocks);
}

// Launch geometry of the per-voxel kernels: blocks of 10 x 10 x 10 threads, enough of
// them to cover the volume along each axis, up to the device's largest grid (65535 blocks
// along y and z); beyond it each thread also takes the voxels a whole grid further on.
inline dim3 voxel_block() { return dim3(10, 10, 10); }

// The device's largest grid along x, y and z. A failed query leaves its error pending for
// the next check and gives the limits every current GPU has.
dim3 gpu_max_grid();

inline dim3 voxel_grid(const Extents& e, dim3 max_grid)
{
    const auto blocks = [](int64_t extent, unsigned most) {
        return static_cast<unsigned>(std::min<uint64_t>((static_cast<uint64_t>(extent) + 9) / 10, most));
    };
    return dim3(blocks(e.nx, max_grid.x), blocks(e.ny, max_grid.y), blocks(e.nz, max_grid.z));
}

// The kernels take their extents (and spacings) z first, as (nz, ny, nx): the order of the
// modules' GPU interface. Everything else in the code lists axes x, y, z.

// Global coordinate of this thread along one launch axis, and the grid's extent in threads.
__device__ __forceinline__ int64_t tv_global(unsigned block, unsigned block_dim, unsigned thread)
{
    return static_cast<int64_t>(static_cast<uint64_t>(block) * block_dim + thread);
}

// body(x, y, z) for every voxel of a volume with extents (nx, ny, nz) that falls to this
// thread: the one at its global coordinates and those whole grids further along an axis.
// Every voxel falls to exactly one thread; spare threads of blocks past the volume get none.
// The same over planes [z_begin, z_begin + planes) of a volume of rows nx and columns ny:
// the launch covers `planes` planes, and body gets the voxels' z in the volume.
template <class Body>
__device__ __forceinline__ void for_each_voxel_of_thread(int64_t nx, int64_t ny, int64_t z_begin, int64_t planes,
                                                         Body body)
{
    const uint3 block = tv_block_index();
    const uint3 thread = tv_thread_index();
    const dim3 dims = tv_block_dim();
    const dim3 grid = tv_grid_dim();
    const int64_t step_x = int64_t{grid.x} * dims.x;
    const int64_t step_y = int64_t{grid.y} * dims.y;
    const int64_t step_z = int64_t{grid.z} * dims.z;
    for (int64_t z = tv_global(block.z, dims.z, thread.z); z < planes; z += step_z) {
        for (int64_t y = tv_global(block.y, dims.y, thread.y); y < ny; y += step_y) {
            for (int64_t x = tv_global(block.x, dims.x, thread.x); x < nx; x += step_x) {
                body(x, y, z_begin + z);
            }
        }
    }
}

template <class Body>
__device__ __forceinline__ void for_each_voxel_of_thread(int64_t nx, int64_t ny, int64_t nz, Body body)
{
    for_each_voxel_of_thread(nx, ny, 0, nz, body);
}

}  // namespace tvreg::detail
