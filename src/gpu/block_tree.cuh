// The tree in which a block of 1024 threads sums one value per thread, shared by every
// reduction kernel (the CPU's block_tree_total forms its sums in the same order).
#pragma once

#include "gpu/device_api.cuh"
#include "math/reduction.h"

namespace tvreg::detail {

constexpr unsigned kReduceThreads = kReduceBlock;
constexpr size_t kReduceSharedBytes = kReduceThreads * sizeof(float);

// Folds sdata[tid + 32] ... sdata[tid + 1] into sdata[tid] through shared memory; the
// warp stage of architectures without shuffles.
__device__ __forceinline__ void warpReduce(volatile float* sdata, uint64_t tid)
{
    for (unsigned k = 32; k >= 1; k /= 2) {
        sdata[tid] = sdata[tid] + sdata[tid + k];
        tv_sync_warp();
    }
}

// The total of sdata[0 ... 1023], which thread t has just written sdata[t] of; every thread
// of the block calls it, and thread 0 gets the total. Halves 512 ... 64 in shared memory,
// then the warp stage.
__device__ __forceinline__ float block_tree_sum(volatile float* sdata, unsigned t)
{
    tv_sync_block();
    for (unsigned h = kReduceThreads / 2; h >= 64; h /= 2) {
        if (t < h) {
            sdata[t] = sdata[t] + sdata[t + h];
        }
        tv_sync_block();
    }
    float total = 0.0f;
    if (t < 32) {
#ifdef TV_WARP_STAGE_SHARED_MEMORY
        warpReduce(sdata, t);
        total = sdata[0];
#else
        float v = sdata[t] + sdata[t + 32];
        for (unsigned offset = 16; offset >= 1; offset /= 2) {
            v = v + tv_shuffle_down(v, offset);
        }
        total = v;
#endif
    }
    return total;
}

// The sum of in[0 ... n) by the block, in the order of the norm's second stage: thread t
// adds in[t], in[t + 1024], ... in order, then the tree. Every thread of the block calls it
// with sdata for the tree, and thread 0 gets the total.
__device__ __forceinline__ float strided_block_sum(volatile float* sdata, const float* in, uint64_t n, unsigned t)
{
    float acc = 0.0f;
    for (uint64_t i = t; i < n; i += kReduceThreads) {
        acc = acc + in[i];
    }
    sdata[t] = acc;
    return block_tree_sum(sdata, t);
}

}  // namespace tvreg::detail
