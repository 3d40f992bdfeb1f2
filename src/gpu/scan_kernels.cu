// The scan of a volume in device memory for NaN and infinite voxels, on the device: a
// count, the lowest index and the largest magnitude per block of 1024 values, then over
// the blocks in one block.
#include "gpu/block_tree.cuh"
#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"

namespace tvreg::detail {

namespace {

// Shared memory of a block: the threads' counts, their lowest indexes, then their largest
// magnitudes.
constexpr size_t kScanSharedBytes = 2 * kReduceThreads * sizeof(long long) + kReduceThreads * sizeof(float);

struct ScanShared {
    volatile long long* counts;
    volatile long long* firsts;
    volatile float* largest;
};

__device__ ScanShared scan_shared()
{
    auto* counts = reinterpret_cast<volatile long long*>(tv_dynamic_shared_floats());
    return ScanShared{counts, counts + kReduceThreads, reinterpret_cast<volatile float*>(counts + 2 * kReduceThreads)};
}

// Folds the threads' counts (summed), lowest indexes and largest magnitudes (the least and
// the largest) into thread 0's.
__device__ void fold_counts(const ScanShared& s, unsigned t)
{
    tv_sync_block();
    for (unsigned h = kReduceThreads / 2; h >= 1; h /= 2) {
        if (t < h) {
            s.counts[t] = s.counts[t] + s.counts[t + h];
            s.firsts[t] = s.firsts[t + h] < s.firsts[t] ? s.firsts[t + h] : s.firsts[t];
            s.largest[t] = s.largest[t + h] > s.largest[t] ? s.largest[t + h] : s.largest[t];
        }
        tv_sync_block();
    }
}

// Block b scans values b * 1024 ... into counts[b], firsts[b] (n when none) and largest[b].
__global__ void non_finite_blocks(const float* v, long long n, long long* counts, long long* firsts, float* largest)
{
    const ScanShared s = scan_shared();
    const unsigned t = tv_thread_index().x;
    const long long i = static_cast<long long>(tv_block_index().x) * kReduceThreads + t;
    const float value = i < n ? v[i] : 0.0f;
    // x - x is 0 for every finite x and NaN for an infinite or NaN one.
    const bool bad = i < n && !(value - value == 0.0f);
    s.counts[t] = bad ? 1 : 0;
    s.firsts[t] = bad ? i : n;
    s.largest[t] = bad ? 0.0f : (value < 0.0f ? -value : value);
    fold_counts(s, t);
    if (t == 0) {
        counts[tv_block_index().x] = s.counts[0];
        firsts[tv_block_index().x] = s.firsts[0];
        largest[tv_block_index().x] = s.largest[0];
    }
}

// One block: the totals of the blocks' counts, the least of their indexes and the largest
// of their magnitudes, into counts[blocks], firsts[blocks] and largest[blocks].
__global__ void non_finite_total(long long* counts, long long* firsts, float* largest, long long blocks, long long n)
{
    const ScanShared s = scan_shared();
    const unsigned t = tv_thread_index().x;
    long long count = 0;
    long long first = n;
    float most = 0.0f;
    for (long long b = t; b < blocks; b += kReduceThreads) {
        count += counts[b];
        first = firsts[b] < first ? firsts[b] : first;
        most = largest[b] > most ? largest[b] : most;
    }
    s.counts[t] = count;
    s.firsts[t] = first;
    s.largest[t] = most;
    fold_counts(s, t);
    if (t == 0) {
        counts[blocks] = s.counts[0];
        firsts[blocks] = s.firsts[0];
        largest[blocks] = s.largest[0];
    }
}

}  // namespace

NonFiniteScan scan_non_finite_cuda(const float* device_data, int64_t n, DevicePool* kept)
{
    NonFiniteScan scan{0, n, 0.0f};
    run_gpu_driver([&] {
        CallBuffers buffers(kept, BufferUse::Scan);
        const long long blocks = (n + kReduceThreads - 1) / kReduceThreads;
        // The blocks' counts and lowest indexes, each followed by the total, then their
        // largest magnitudes and theirs.
        const size_t totals_count = static_cast<size_t>(blocks) + 1;
        float* totals = buffers.next(2 * totals_count * sizeof(long long) + totals_count * sizeof(float));
        check_gpu_error(labels::kScanImage);
        auto* counts = reinterpret_cast<long long*>(totals);
        long long* firsts = counts + totals_count;
        auto* largest = reinterpret_cast<float*>(firsts + totals_count);
        launch_kernel(non_finite_blocks, dim3(grid_extent(static_cast<uint64_t>(blocks))), dim3(kReduceThreads),
                      kScanSharedBytes, device_data, static_cast<long long>(n), counts, firsts, largest);
        launch_kernel(non_finite_total, dim3(1), dim3(kReduceThreads), kScanSharedBytes, counts, firsts, largest,
                      blocks, static_cast<long long>(n));
        check_gpu_error(labels::kScanImage);
        long long found[2] = {0, 0};
        float most = 0.0f;
        copy_checked(&found[0], counts + blocks, sizeof(long long), CopyKind::DeviceToHost, labels::kScanImage);
        copy_checked(&found[1], firsts + blocks, sizeof(long long), CopyKind::DeviceToHost, labels::kScanImage);
        copy_checked(&most, largest + blocks, sizeof(float), CopyKind::DeviceToHost, labels::kScanImage);
        scan = NonFiniteScan{found[0], found[1], most};
        buffers.release_own();
        clear_pending_gpu_error();
    });
    return scan;
}

}  // namespace tvreg::detail
