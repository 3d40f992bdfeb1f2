// The scan of a volume in device memory for NaN and infinite voxels, on the device: a
// count and the lowest index per block of 1024 values, then over the blocks in one block.
#include "gpu/block_tree.cuh"
#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"

namespace tvreg::detail {

namespace {

// Shared memory of a block: the threads' counts, then their lowest indexes.
constexpr size_t kScanSharedBytes = 2 * kReduceThreads * sizeof(long long);

// Folds the threads' counts (summed) and lowest indexes (the least) into thread 0's.
__device__ void fold_counts(volatile long long* counts, volatile long long* firsts, unsigned t)
{
    tv_sync_block();
    for (unsigned h = kReduceThreads / 2; h >= 1; h /= 2) {
        if (t < h) {
            counts[t] = counts[t] + counts[t + h];
            firsts[t] = firsts[t + h] < firsts[t] ? firsts[t + h] : firsts[t];
        }
        tv_sync_block();
    }
}

// Block b scans values b * 1024 ... into counts[b] and firsts[b] (n when none).
__global__ void non_finite_blocks(const float* v, long long n, long long* counts, long long* firsts)
{
    auto* shared_counts = reinterpret_cast<volatile long long*>(tv_dynamic_shared_floats());
    volatile long long* shared_firsts = shared_counts + kReduceThreads;
    const unsigned t = tv_thread_index().x;
    const long long i = static_cast<long long>(tv_block_index().x) * kReduceThreads + t;
    // x - x is 0 for every finite x and NaN for an infinite or NaN one.
    const bool bad = i < n && !(v[i] - v[i] == 0.0f);
    shared_counts[t] = bad ? 1 : 0;
    shared_firsts[t] = bad ? i : n;
    fold_counts(shared_counts, shared_firsts, t);
    if (t == 0) {
        counts[tv_block_index().x] = shared_counts[0];
        firsts[tv_block_index().x] = shared_firsts[0];
    }
}

// One block: the totals of the blocks' counts and the least of their indexes, into
// counts[blocks] and firsts[blocks].
__global__ void non_finite_total(long long* counts, long long* firsts, long long blocks, long long n)
{
    auto* shared_counts = reinterpret_cast<volatile long long*>(tv_dynamic_shared_floats());
    volatile long long* shared_firsts = shared_counts + kReduceThreads;
    const unsigned t = tv_thread_index().x;
    long long count = 0;
    long long first = n;
    for (long long b = t; b < blocks; b += kReduceThreads) {
        count += counts[b];
        first = firsts[b] < first ? firsts[b] : first;
    }
    shared_counts[t] = count;
    shared_firsts[t] = first;
    fold_counts(shared_counts, shared_firsts, t);
    if (t == 0) {
        counts[blocks] = shared_counts[0];
        firsts[blocks] = shared_firsts[0];
    }
}

}  // namespace

NonFiniteScan scan_non_finite_cuda(const float* device_data, int64_t n, DevicePool* kept)
{
    NonFiniteScan scan{0, n};
    run_gpu_driver([&] {
        CallBuffers buffers(kept, BufferUse::Scan);
        const long long blocks = (n + kReduceThreads - 1) / kReduceThreads;
        // The blocks' counts and lowest indexes, each followed by the total.
        float* totals = buffers.next(2 * (static_cast<size_t>(blocks) + 1) * sizeof(long long));
        check_gpu_error(labels::kScanImage);
        auto* counts = reinterpret_cast<long long*>(totals);
        long long* firsts = counts + blocks + 1;
        launch_kernel(non_finite_blocks, dim3(grid_extent(static_cast<uint64_t>(blocks))), dim3(kReduceThreads),
                      kScanSharedBytes, device_data, static_cast<long long>(n), counts, firsts);
        launch_kernel(non_finite_total, dim3(1), dim3(kReduceThreads), kScanSharedBytes, counts, firsts, blocks,
                      static_cast<long long>(n));
        check_gpu_error(labels::kScanImage);
        long long found[2] = {0, 0};
        copy_checked(&found[0], counts + blocks, sizeof(long long), CopyKind::DeviceToHost, labels::kScanImage);
        copy_checked(&found[1], firsts + blocks, sizeof(long long), CopyKind::DeviceToHost, labels::kScanImage);
        scan = NonFiniteScan{found[0], found[1]};
        buffers.release_own();
        clear_pending_gpu_error();
    });
    return scan;
}

}  // namespace tvreg::detail
