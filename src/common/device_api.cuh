// The device intrinsics the kernels use and the one helper through which every kernel is
// launched. Kernels and drivers go through these names only, so the CUDA sources can be
// built against another implementation of the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "tv_platform.h"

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
    tv_sim::launch(grid, block, shared_bytes, [=] { kernel(args...); });
#else
    kernel<<<grid, block, shared_bytes>>>(args...);
#endif
}

// Grid extent for `blocks` blocks; counts beyond 32 bits saturate so that the device
// refuses the launch instead of running a wrapped-around grid.
inline unsigned grid_extent(uint64_t blocks)
{
    return blocks > 0xffffffffull ? 0xffffffffu : static_cast<unsigned>(blocks);
}

// Launch geometry of the per-voxel kernels: blocks of 10 x 10 x 10 threads, enough of
// them to cover the volume along each axis.
inline dim3 voxel_block() { return dim3(10, 10, 10); }

inline dim3 voxel_grid(const Extents& e)
{
    return dim3(grid_extent((e.nx + 9) / 10), grid_extent((e.ny + 9) / 10), grid_extent((e.nz + 9) / 10));
}

// Global coordinate of this thread along one launch axis, in 64 bits.
__device__ __forceinline__ int64_t tv_global_x()
{
    return static_cast<int64_t>(static_cast<uint64_t>(tv_block_index().x) * tv_block_dim().x + tv_thread_index().x);
}
__device__ __forceinline__ int64_t tv_global_y()
{
    return static_cast<int64_t>(static_cast<uint64_t>(tv_block_index().y) * tv_block_dim().y + tv_thread_index().y);
}
__device__ __forceinline__ int64_t tv_global_z()
{
    return static_cast<int64_t>(static_cast<uint64_t>(tv_block_index().z) * tv_block_dim().z + tv_thread_index().z);
}

// This thread's voxel (x, y, z) of a volume with extents (nx, ny, nz); false for the spare
// threads of blocks that reach past the volume.
__device__ __forceinline__ bool tv_thread_voxel(int64_t nx, int64_t ny, int64_t nz, int64_t& x, int64_t& y,
                                                int64_t& z)
{
    x = tv_global_x();
    y = tv_global_y();
    z = tv_global_z();
    return x < nx && y < ny && z < nz;
}
