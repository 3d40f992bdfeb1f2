// Volumes in device memory: on the GPU path each module reads them and writes its result
// there, with the host call's bits and no copy of the volume through the host; a build
// without a GPU refuses them.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"
#include "reference.h"

#ifdef TV_SIM
#include <cuda_runtime.h>

#include "gpu/gpu_drivers.h"
#include "sim/tv_sim_control.h"
#endif

namespace {

#ifdef TV_SIM

// n floats of device memory holding `host`, freed at the end of the scope.
struct DeviceFloats {
    explicit DeviceFloats(const std::vector<float>& host)
    {
        void* p = nullptr;
        cudaMalloc(&p, host.size() * sizeof(float));
        data = static_cast<float*>(p);
        cudaMemcpy(data, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~DeviceFloats() { cudaFree(data); }
    std::vector<float> read(size_t n) const
    {
        std::vector<float> host(n);
        cudaMemcpy(host.data(), data, n * sizeof(float), cudaMemcpyDeviceToHost);
        return host;
    }
    float* data = nullptr;
};

TEST(DeviceVolumes, EveryModuleGivesTheHostCallsBitsWithoutCopyingTheVolume)
{
    const ref::Volume img = ref::random_volume(23, 19, 11, 5, 0.03f);
    const size_t n = img.v.size();
    using Run = void (*)(tvreg::VolumeView, float*);
    const std::vector<std::pair<const char*, Run>> modules = {
        {"gradstep",
         [](tvreg::VolumeView v, float* d) {
             tvreg::gradstep(v, d, tvreg::gradstep_params(0.05, 6));
         }},
        {"edgestep",
         [](tvreg::VolumeView v, float* d) {
             tvreg::edgestep(v, d, tvreg::edgestep_params(0.05, 6, 0.01));
         }},
        {"pdsmooth",
         [](tvreg::VolumeView v, float* d) {
             tvreg::pdsmooth(v, d, tvreg::pdsmooth_params(40.0, 7));
         }},
        {"rofsolve",
         [](tvreg::VolumeView v, float* d) {
             tvreg::rofsolve(v, d, tvreg::rofsolve_params(60.0, 1e-3, 50));
         }},
    };
    for (const auto& [name, run] : modules) {
        std::vector<float> host_result(n);
        run(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, host_result.data());
        const DeviceFloats in(img.v);
        const DeviceFloats out(std::vector<float>(n, 0.0f));
        tv_sim_reset_counters();
        run(tvreg::VolumeView{in.data, img.nx, img.ny, img.nz, tvreg::Memory::Device}, out.data);
        const SimCounters c = tv_sim_counters();
        EXPECT_EQ(c.h2d, 0) << name;
        EXPECT_LT(c.d2h, 1024) << name << ": only the scan's result and the norms or gaps reach the host";
        EXPECT_EQ(ref::first_mismatch(out.read(n), host_result), -1) << name;
        EXPECT_EQ(ref::first_mismatch(in.read(n), img.v), -1) << name << " leaves its input as it was";
    }
}

// A workspace's warm calls on a volume in device memory keep the dual field there: after
// the first call nothing crosses from the host, and each gives the bits of the call with
// the dual field of the one before given in host memory.
TEST(DeviceVolumes, WarmCallsOfAWorkspaceMoveNoDualFieldThroughTheHost)
{
    const tvreg::RofParams rof = tvreg::rofsolve_params(60.0, 1e-4, 80);
    const ref::Volume first = ref::random_volume(23, 19, 11, 5, 0.03f);
    const size_t n = first.v.size();
    tvreg::Workspace workspace;
    std::vector<float> kept, next(3 * n), want(n);
    for (unsigned call = 0; call < 3; ++call) {
        SCOPED_TRACE(::testing::Message() << "call " << call);
        ref::Volume img = first;
        const ref::Volume change = ref::random_volume(23, 19, 11, 20 + call, 0.002f);
        for (size_t i = 0; i < n; ++i)
            img.v[i] += change.v[i];
        const tvreg::RofInfo expected =
            tvreg::rofsolve(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, want.data(), rof,
                            tvreg::RofDual{kept.empty() ? nullptr : kept.data(), next.data()});
        kept = next;
        const DeviceFloats in(img.v);
        const DeviceFloats out(std::vector<float>(n, 0.0f));
        tv_sim_reset_counters();
        const tvreg::RofInfo info =
            workspace.rofsolve(tvreg::VolumeView{in.data, img.nx, img.ny, img.nz, tvreg::Memory::Device}, out.data, rof,
                               tvreg::WarmStart::On);
        const SimCounters c = tv_sim_counters();
        EXPECT_EQ(c.h2d, 0);
        EXPECT_LT(c.d2h, 1024) << "only the scans' results and the gaps reach the host";
        EXPECT_EQ(ref::first_mismatch(out.read(n), want), -1);
        EXPECT_EQ(info.iterations, expected.iterations);
        EXPECT_EQ(ref::bits(info.gap), ref::bits(expected.gap));
    }
    // A volume in host memory starts from the field the device volumes left.
    const tvreg::VolumeView on_host{first.v.data(), first.nx, first.ny, first.nz};
    std::vector<float> got(n);
    const tvreg::RofInfo expected = tvreg::rofsolve(on_host, want.data(), rof, tvreg::RofDual{kept.data(), nullptr});
    const tvreg::RofInfo info = workspace.rofsolve(on_host, got.data(), rof, tvreg::WarmStart::On);
    EXPECT_EQ(ref::first_mismatch(got, want), -1);
    EXPECT_EQ(info.iterations, expected.iterations);
}

// A weight map beside a volume in device memory may be in that device's memory or in host
// memory, with the bits of both in host memory; one in device memory beside a volume in
// host memory is refused.
TEST(DeviceVolumes, AWeightMapInDeviceMemoryGivesTheHostMapsBits)
{
    const ref::Volume img = ref::random_volume(17, 13, 6, 3, 0.03f);
    const size_t n = img.v.size();
    std::vector<float> weights = ref::random_volume(17, 13, 6, 8, 30.0f).v;
    for (float& w : weights)
        w += 60.0f;
    const tvreg::VolumeView on_host{img.v.data(), img.nx, img.ny, img.nz};
    const DeviceFloats in(img.v);
    const DeviceFloats map(weights);
    const tvreg::VolumeView on_device{in.data, img.nx, img.ny, img.nz, tvreg::Memory::Device};
    using Run = void (*)(tvreg::VolumeView, float*, const float*);
    const std::vector<std::pair<const char*, Run>> modules = {
        {"pdsmooth",
         [](tvreg::VolumeView v, float* d, const float* m) {
             tvreg::SmoothParams p = tvreg::pdsmooth_params(40.0, 7);
             p.lambda_map = m;
             tvreg::pdsmooth(v, d, p);
         }},
        {"rofsolve",
         [](tvreg::VolumeView v, float* d, const float* m) {
             tvreg::RofParams p = tvreg::rofsolve_params(60.0, 1e-4, 50);
             p.lambda_map = m;
             tvreg::rofsolve(v, d, p);
         }},
    };
    for (const auto& [name, run] : modules) {
        std::vector<float> want(n);
        run(on_host, want.data(), weights.data());
        for (const float* given : {static_cast<const float*>(map.data), static_cast<const float*>(weights.data())}) {
            const DeviceFloats out(std::vector<float>(n, 0.0f));
            run(on_device, out.data, given);
            EXPECT_EQ(ref::first_mismatch(out.read(n), want), -1)
                << name << (given == map.data ? ", map on the device" : ", map on the host");
        }
        std::vector<float> untouched(n, 7.0f);
        try {
            run(on_host, untouched.data(), map.data);
            ADD_FAILURE() << name << ": a map in device memory beside a host volume";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "lambda's array is in GPU memory, but the volume is in host memory: give both in "
                         "host memory, or both in the memory of one GPU");
        }
        EXPECT_EQ(untouched[0], 7.0f);
    }
}

TEST(DeviceVolumes, NonFiniteVoxelsAreFoundOnTheDevice)
{
    ref::Volume img = ref::random_volume(40, 30, 3, 6);  // more than one block of 1024
    img.at(7, 29, 2) = INFINITY;
    img.at(3, 2, 1) = NAN;
    const DeviceFloats in(img.v);
    const DeviceFloats out(img.v);
    try {
        tvreg::pdsmooth(tvreg::VolumeView{in.data, img.nx, img.ny, img.nz, tvreg::Memory::Device}, out.data,
                        tvreg::pdsmooth_params(40.0, 3));
        ADD_FAILURE() << "no NonFiniteVolume";
    } catch (const tvreg::NonFiniteVolume& e) {
        EXPECT_EQ(e.count, 2);
        EXPECT_EQ(e.x, 3);
        EXPECT_EQ(e.y, 2);
        EXPECT_EQ(e.z, 1);
    }
    EXPECT_EQ(tv_sim_live_buffers(), 2) << "the scan leaves no buffer behind";
}

// The scan on the device also finds the largest magnitude, which bounds what the modules
// take: a volume beyond it is refused there as on the host, with the same message.
TEST(DeviceVolumes, TheLargestMagnitudeBoundsTheModulesAsOnTheHost)
{
    ref::Volume img = ref::random_volume(40, 30, 3, 6);  // more than one block of 1024
    img.at(5, 20, 2) = -3e37f;
    const DeviceFloats in(img.v);
    const DeviceFloats out(img.v);
    std::vector<float> host_out(img.v.size());
    const tvreg::SmoothParams params = tvreg::pdsmooth_params(40.0, 3);
    std::string on_host;
    try {
        tvreg::pdsmooth(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, host_out.data(), params);
    } catch (const std::invalid_argument& e) {
        on_host = e.what();
    }
    EXPECT_NE(on_host.find("the volume's largest magnitude, 3e+37, is beyond"), std::string::npos) << on_host;
    try {
        tvreg::pdsmooth(tvreg::VolumeView{in.data, img.nx, img.ny, img.nz, tvreg::Memory::Device}, out.data, params);
        ADD_FAILURE() << "accepted on the device";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), on_host);
    }
    img.at(5, 20, 2) = -3e35f;
    const DeviceFloats within(img.v);
    tvreg::pdsmooth(tvreg::VolumeView{within.data, img.nx, img.ny, img.nz, tvreg::Memory::Device}, out.data, params);
    tvreg::pdsmooth(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, host_out.data(), params);
    EXPECT_EQ(out.read(img.v.size()), host_out) << "within the bound, the host's result";
}

// The last guard on the GPU: rofsolve's driver on a volume far beyond its bound (which the
// module refuses before it gets there) throws NonFiniteResult for its gap instead of
// reporting it, and frees every buffer it held.
TEST(DeviceVolumes, TheGpuRofsolveDriverThrowsForAGapThatIsNotFiniteAndFreesItsBuffers)
{
    const int64_t size[3] = {9, 8, 7};
    std::vector<float> img(static_cast<size_t>(size[0] * size[1] * size[2]));
    for (size_t i = 0; i < img.size(); ++i) {
        img[i] = i % 2 == 0 ? 1e30f : -1e30f;
    }
    std::vector<float> dst(img.size());
    const int live = tv_sim_live_buffers();
    EXPECT_THROW(tvreg::detail::rofsolve_cuda_kept(img.data(), dst.data(), tvreg::rofsolve_params(300.0, 0.0, 20), size,
                                                   tvreg::run_to_the_end(), nullptr),
                 tvreg::NonFiniteResult);
    EXPECT_EQ(tv_sim_live_buffers(), live);
}

#elif !TV_HAS_CUDA

TEST(DeviceVolumes, ACpuBuildRefusesThem)
{
    std::vector<float> v(8, 1.0f), out(8);
    EXPECT_THROW(tvreg::pdsmooth(tvreg::VolumeView{v.data(), 2, 2, 2, tvreg::Memory::Device}, out.data(),
                                 tvreg::pdsmooth_params(4.0, 2)),
                 std::invalid_argument);
}

#endif

}  // namespace
