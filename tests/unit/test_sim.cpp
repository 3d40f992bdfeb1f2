// The CUDA sources on the CPU stand-in: the device's launch rules, barriers and memory
// checks, and the two-stage norm, whose warp stage this executable was built with.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"
#include "reference.h"
#include "sim/tv_sim_control.h"

using namespace tvreg::detail;

namespace {

__global__ void mark(float* out) { out[tv_block_index().x * tv_block_dim().x + tv_thread_index().x] = 1.0f; }

// Each thread reads what its neighbour wrote before the barrier.
__global__ void rotate_through_shared(float* out)
{
    float* s = tv_dynamic_shared_floats();
    const unsigned t = tv_thread_index().x;
    const unsigned n = tv_block_dim().x;
    s[t] = static_cast<float>(t);
    tv_sync_block();
    out[t] = s[(t + 1) % n];
}

// Lanes of one warp waiting at different barriers can never meet.
__global__ void split_barrier(float*)
{
    if (tv_thread_index().x % 2 == 0) {
        tv_sync_block();
    } else {
        tv_sync_warp();
    }
}

struct DeviceVector {
    DeviceBuffer buffer;
    explicit DeviceVector(const std::vector<float>& host) : buffer(host.size() * sizeof(float))
    {
        gpu_copy(buffer.get(), host.data(), host.size() * sizeof(float), CopyKind::HostToDevice);
    }
    std::vector<float> read(size_t n) const
    {
        std::vector<float> host(n);
        gpu_copy(host.data(), buffer.get(), n * sizeof(float), CopyKind::DeviceToHost);
        return host;
    }
};

}  // namespace

TEST(SimLaunch, RefusesWhatTheDeviceRefuses)
{
    DeviceVector out(std::vector<float>(2048, 0.0f));
    struct Case {
        dim3 grid, block;
        size_t shared;
        cudaError_t error;
    };
    for (const Case& c : {Case{dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
                          Case{dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
                          Case{dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
                          Case{dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
                          Case{dim3(1), dim3(32), 48 * 1024 + 4, cudaErrorInvalidValue}}) {
        launch_kernel(mark, c.grid, c.block, c.shared, out.buffer.get());
        EXPECT_EQ(cudaGetLastError(), c.error);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the error is cleared once read";
    }
    for (float x : out.read(2048))
        EXPECT_EQ(x, 0.0f) << "refused launches run nothing";
    launch_kernel(mark, dim3(2), dim3(1024), 48 * 1024, out.buffer.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (float x : out.read(2048))
        EXPECT_EQ(x, 1.0f);
}

TEST(SimLaunch, BarriersOrderSharedMemory)
{
    DeviceVector out(std::vector<float>(1000, 0.0f));
    launch_kernel(rotate_through_shared, dim3(1), dim3(1000), 4000, out.buffer.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> r = out.read(1000);
    for (unsigned t = 0; t < 1000; ++t)
        EXPECT_EQ(r[t], static_cast<float>((t + 1) % 1000));
    launch_kernel(split_barrier, dim3(1), dim3(64), 0, out.buffer.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

TEST(SimMemory, CountsBuffersAndChecksRanges)
{
    const int64_t before = tv_sim_live_buffers();
    {
        DeviceBuffer a(64), b(128);
        EXPECT_EQ(tv_sim_live_buffers(), before + 2);
        float host[40] = {};
        gpu_copy(a.get(), host, sizeof host, CopyKind::HostToDevice);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "160 bytes into 64";
        gpu_copy(b.get(), a.get(), 64, CopyKind::DeviceToDevice);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        gpu_zero(a.get() + 8, 32);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        gpu_zero(a.get() + 8, 36);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        tv_sim_fail_nth(SimCall::Malloc, 1);
        DeviceBuffer failed(16);
        EXPECT_EQ(failed.get(), nullptr);
        EXPECT_EQ(std::string(cudaGetErrorString(cudaGetLastError())), "out of memory");
    }
    EXPECT_EQ(tv_sim_live_buffers(), before);
}

// The descent on the stand-in against the scalar reference, whose norm follows the GPU's
// two-stage order literally: whichever warp stage this executable was built with, the bits
// are those of the shuffle order. One block, a second stage over one lane each, and over
// more blocks than lanes (1025 blocks).
TEST(FusedDescent, MatchesTheReferenceBitForBit)
{
    for (const auto& shape : {std::vector<int64_t>{10, 10, 10}, {41, 25, 1}, {104, 97, 104}}) {
        const ref::Volume img = ref::random_volume(shape[0], shape[1], shape[2], 7);
        std::vector<float> out(img.v.size());
        pocs_tv_cuda(img.v.data(), out.data(), 0.25f, tvreg::kUnitSpacing.data(), shape.data(), 3);
        EXPECT_EQ(ref::first_mismatch(out, ref::descent(img, 0.25f, 3).v), -1)
            << shape[0] << "x" << shape[1] << "x" << shape[2];
    }
}
