// Several GPUs in one process, on the stand-in's devices: a volume split into z-slabs over
// 1 to 4 devices gives the CPU's bits; a volume that fits the devices together but not one
// runs on several and is refused on one before anything is allocated; a failure on any
// device or a stop leaves no buffer on any.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"
#include "core/kept_modules.h"
#include "cpu/cpu_drivers.h"
#include "reference.h"
#include "sim/tv_sim_control.h"

namespace {

// The stand-in with `count` devices of `memory` bytes each while it lives; one device of
// the default size afterwards.
class SimDevices {
public:
    explicit SimDevices(int count, uint64_t memory = 0) { tv_sim_set_devices(count, memory); }
    ~SimDevices()
    {
        tv_sim_set_devices(1, 0);
        tv_sim_clear_faults();
        tvreg::set_gpu_devices({});
    }
    SimDevices(const SimDevices&) = delete;
    SimDevices& operator=(const SimDevices&) = delete;
};

struct Result {
    std::vector<float> u;
    tvreg::RofInfo info{0, 0.0f};
};

// A module on a volume: through the API (`api`), and with the CPU driver (`cpu`).
struct Module {
    std::string name;
    std::function<Result(const ref::Volume&)> api;
    std::function<Result(const ref::Volume&)> cpu;
};

tvreg::VolumeView view_of(const ref::Volume& img) { return tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}; }

// pdsmooth's and rofsolve's bounds and norm.
struct Problem {
    float lower = tvreg::kNoLowerBound;
    float upper = tvreg::kNoUpperBound;
    tvreg::TvNorm norm = tvreg::TvNorm::Isotropic;
};

// The modules on the grid of steps `spacing`, pdsmooth and rofsolve with `problem`.
std::vector<Module> modules(int steps, tvreg::VoxelSpacing spacing = tvreg::kUnitSpacing, Problem problem = {})
{
    const auto with_spacing = [spacing](auto params) {
        params.spacing = spacing;
        return params;
    };
    const auto with_problem = [with_spacing, problem](auto params) {
        params.lower = problem.lower;
        params.upper = problem.upper;
        params.norm = problem.norm;
        return with_spacing(params);
    };
    const auto size = [](const ref::Volume& img) {
        return std::vector<int64_t>{img.nx, img.ny, img.nz};
    };
    return {
        {"gradstep",
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             tvreg::gradstep(view_of(img), r.u.data(), with_spacing(tvreg::gradstep_params(0.05, steps)));
             return r;
         },
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             pocs_tv_cpu(img.v.data(), r.u.data(), 0.05f, spacing.data(), size(img).data(), steps);
             return r;
         }},
        {"edgestep",
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             tvreg::edgestep(view_of(img), r.u.data(), with_spacing(tvreg::edgestep_params(0.05, steps, 0.02)));
             return r;
         },
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             aw_pocs_tv_cpu(img.v.data(), r.u.data(), 0.05f, spacing.data(), size(img).data(), steps, 0.02f);
             return r;
         }},
        {"pdsmooth",
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             tvreg::pdsmooth(view_of(img), r.u.data(), with_problem(tvreg::pdsmooth_params(30.0, steps)));
             return r;
         },
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             tvdenoising_cpu(img.v.data(), r.u.data(), with_problem(tvreg::pdsmooth_params(30.0, steps)),
                             size(img).data());
             return r;
         }},
        {"rofsolve",
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             r.info =
                 tvreg::rofsolve(view_of(img), r.u.data(), with_problem(tvreg::rofsolve_params(50.0, 1e-4, 3 * steps)));
             return r;
         },
         [=](const ref::Volume& img) {
             Result r{std::vector<float>(img.v.size())};
             r.info = rofsolve_cpu(img.v.data(), r.u.data(),
                                   with_problem(tvreg::rofsolve_params(50.0, 1e-4, 3 * steps)), size(img).data());
             return r;
         }},
        // From a dual field with vectors beyond the unit ball and entries on the last planes;
        // the result's dual field follows the volume.
        {"rofsolve warm",
         [=](const ref::Volume& img) {
             const std::vector<float> start = ref::random_volume(3 * img.nx, img.ny, img.nz, 3, 0.8f).v;
             Result r{std::vector<float>(4 * img.v.size())};
             r.info =
                 tvreg::rofsolve(view_of(img), r.u.data(), with_spacing(tvreg::rofsolve_params(50.0, 1e-4, 3 * steps)),
                                 tvreg::RofDual{start.data(), r.u.data() + img.v.size()});
             return r;
         },
         [=](const ref::Volume& img) {
             const std::vector<float> start = tvreg::detail::checked_dual_start(
                 ref::random_volume(3 * img.nx, img.ny, img.nz, 3, 0.8f).v.data(), img.nx, img.ny, img.nz, 1);
             Result r{std::vector<float>(4 * img.v.size())};
             r.info = rofsolve_cpu(img.v.data(), r.u.data(),
                                   with_spacing(tvreg::rofsolve_params(50.0, 1e-4, 3 * steps)), size(img).data(),
                                   tvreg::run_to_the_end(), tvreg::RofDual{start.data(), r.u.data() + img.v.size()});
             return r;
         }},
        // pdsmooth's weights per voxel, from 5 to 55.
        {"pdsmooth weights",
         [=](const ref::Volume& img) {
             std::vector<float> map = ref::random_volume(img.nx, img.ny, img.nz, 6, 25.0f).v;
             for (float& w : map)
                 w += 30.0f;
             Result r{std::vector<float>(img.v.size())};
             tvreg::SmoothParams p = with_spacing(tvreg::pdsmooth_params(30.0, steps));
             p.lambda_map = map.data();
             tvreg::pdsmooth(view_of(img), r.u.data(), p);
             return r;
         },
         [=](const ref::Volume& img) {
             std::vector<float> map = ref::random_volume(img.nx, img.ny, img.nz, 6, 25.0f).v;
             for (float& w : map)
                 w += 30.0f;
             Result r{std::vector<float>(img.v.size())};
             tvreg::SmoothParams p = with_spacing(tvreg::pdsmooth_params(30.0, steps));
             p.lambda_map = map.data();
             tvdenoising_cpu(img.v.data(), r.u.data(), p, size(img).data());
             return r;
         }},
        // A data weight per voxel, from 25 to 75: the halo planes carry it too.
        {"rofsolve weights",
         [=](const ref::Volume& img) {
             std::vector<float> map = ref::random_volume(img.nx, img.ny, img.nz, 5, 25.0f).v;
             for (float& w : map)
                 w += 50.0f;
             Result r{std::vector<float>(img.v.size())};
             tvreg::RofParams p = with_spacing(tvreg::rofsolve_params(50.0, 1e-4, 3 * steps));
             p.lambda_map = map.data();
             r.info = tvreg::rofsolve(view_of(img), r.u.data(), p);
             return r;
         },
         [=](const ref::Volume& img) {
             std::vector<float> map = ref::random_volume(img.nx, img.ny, img.nz, 5, 25.0f).v;
             for (float& w : map)
                 w += 50.0f;
             Result r{std::vector<float>(img.v.size())};
             tvreg::RofParams p = with_spacing(tvreg::rofsolve_params(50.0, 1e-4, 3 * steps));
             p.lambda_map = map.data();
             r.info = rofsolve_cpu(img.v.data(), r.u.data(), tvreg::detail::with_checked_lambda_map(p, map.size()),
                                   size(img).data());
             return r;
         }},
    };
}

// The module on each volume split over each count of devices gives the CPU driver's bits
// and leaves no buffer behind.
void expect_the_cpu_bits(const Module& m, const std::vector<ref::Volume>& volumes, const std::vector<int>& counts)
{
    for (const ref::Volume& img : volumes) {
        const Result want = m.cpu(img);
        for (const int devices : counts) {
            const SimDevices sim(devices);
            const Result got = m.api(img);
            const std::string where = m.name + " " + std::to_string(img.nx) + "x" + std::to_string(img.ny) + "x" +
                                      std::to_string(img.nz) + " on " + std::to_string(devices) + " devices";
            EXPECT_EQ(ref::first_mismatch(got.u, want.u), -1) << where;
            EXPECT_EQ(got.info.iterations, want.info.iterations) << where;
            EXPECT_EQ(ref::bits(got.info.gap), ref::bits(want.info.gap)) << where;
            EXPECT_EQ(tv_sim_live_buffers(), 0) << where;
        }
    }
}

// Shapes whose slabs split awkwardly: planes not divisible by the device count, norm
// blocks of 1024 voxels that span planes and slabs (planes of 143 and of 1200 voxels) or
// that never do (planes of 1024), planes of a single voxel, and fewer planes than devices.
TEST(Devices, EveryCountGivesTheCpuBits)
{
    const std::vector<ref::Volume> volumes = {
        ref::random_volume(13, 11, 7, 1, 0.03f), ref::random_volume(40, 30, 9, 2, 0.03f),
        ref::random_volume(32, 32, 7, 11, 0.03f), ref::random_volume(1, 1, 5, 3, 0.03f),
        ref::random_volume(6, 5, 2, 4, 0.03f)};
    for (const Module& m : modules(4)) {
        expect_the_cpu_bits(m, volumes, {1, 2, 3, 4});
    }
}

// On a grid of steps (2, 1, 0.5), split over 1 and 3 devices (norm blocks that span slabs,
// and fewer planes than devices).
TEST(Devices, SpacedGridOnOneAndThreeDevicesGivesTheCpuBits)
{
    const std::vector<ref::Volume> volumes = {ref::random_volume(40, 30, 9, 2, 0.03f),
                                              ref::random_volume(6, 5, 2, 4, 0.03f)};
    for (const Module& m : modules(4, {2.0f, 1.0f, 0.5f})) {
        expect_the_cpu_bits(m, volumes, {1, 3});
    }
}

// pdsmooth and rofsolve with bounds that cut the volumes and the anisotropic TV, split over 1
// and 3 devices.
TEST(Devices, BoundsAndAnisotropicNormOnOneAndThreeDevicesGiveTheCpuBits)
{
    const std::vector<ref::Volume> volumes = {ref::random_volume(40, 30, 9, 2, 0.03f),
                                              ref::random_volume(6, 5, 2, 4, 0.03f)};
    for (const Problem& problem : {Problem{-0.01f, 0.02f, tvreg::TvNorm::Isotropic},
                                   Problem{0.0f, tvreg::kNoUpperBound, tvreg::TvNorm::Anisotropic}}) {
        for (const Module& m : modules(4, tvreg::kUnitSpacing, problem)) {
            if (m.name == "pdsmooth" || m.name == "rofsolve") {
                expect_the_cpu_bits(m, volumes, {1, 3});
            }
        }
    }
}

// A workspace's warm calls keep the dual field on the devices, as the slabs of the call
// that left it lie: a call moves no dual field between the host and the devices (besides
// the volume and the result only the gap's totals cross, while a field is three volumes),
// and gives the bits of the call with the dual field of the one before given in host
// memory, also when the devices in use change between calls (the field moves between the
// devices), after a warm call that failed, and for a batch whose volumes run side by side
// on the devices.
TEST(Devices, AWorkspaceKeepsItsWarmDualFieldOnTheDevices)
{
    const SimDevices sim(3);
    const tvreg::RofParams rof = tvreg::rofsolve_params(50.0, 1e-4, 60);
    const ref::Volume first = ref::random_volume(40, 30, 9, 2, 0.03f);
    const size_t n = first.v.size();
    const int64_t bytes = static_cast<int64_t>(n * sizeof(float));
    const auto changed = [&](unsigned seed) {
        ref::Volume img = first;
        const ref::Volume change = ref::random_volume(40, 30, 9, seed, 0.002f);
        for (size_t i = 0; i < n; ++i)
            img.v[i] += change.v[i];
        return img;
    };
    tvreg::Workspace workspace;
    std::vector<float> kept, next(3 * n), want(n), got(n);
    const std::vector<std::vector<int>> in_use = {{0, 1, 2}, {0, 1, 2}, {1}, {1}, {2, 0}, {0, 1, 2}};
    for (size_t call = 0; call < in_use.size(); ++call) {
        SCOPED_TRACE(::testing::Message() << "call " << call << " on " << in_use[call].size() << " devices");
        const ref::Volume img = changed(30 + static_cast<unsigned>(call));
        tvreg::set_gpu_devices(in_use[call]);
        const tvreg::RofInfo expected = tvreg::rofsolve(
            view_of(img), want.data(), rof, tvreg::RofDual{kept.empty() ? nullptr : kept.data(), next.data()});
        kept = next;
        if (call == 3 || call == 4) {
            // A warm call that fails, in its iterations or as the field moves to other
            // devices, leaves the kept field as it was.
            tv_sim_fail_nth(call == 3 ? SimCall::Launch : SimCall::Memcpy, call == 3 ? 5 : 6);
            EXPECT_THROW(workspace.rofsolve(view_of(img), got.data(), rof, tvreg::WarmStart::On), TvError);
            tv_sim_clear_faults();
        }
        tv_sim_reset_counters();
        const tvreg::RofInfo info = workspace.rofsolve(view_of(img), got.data(), rof, tvreg::WarmStart::On);
        const SimCounters c = tv_sim_counters();
        EXPECT_LT(c.h2d, 2 * bytes);
        EXPECT_LT(c.d2h, 2 * bytes);
        EXPECT_EQ(ref::first_mismatch(got, want), -1);
        EXPECT_EQ(info.iterations, expected.iterations);
        EXPECT_EQ(ref::bits(info.gap), ref::bits(expected.gap));
    }

    // Three volumes side by side on three devices, then all on one.
    const ref::Volume small = ref::random_volume(13, 11, 7, 4, 0.03f);
    const size_t m = small.v.size();
    std::vector<float> three;
    for (unsigned k = 0; k < 3; ++k) {
        const ref::Volume change = ref::random_volume(13, 11, 7, 40 + k, 0.01f);
        for (size_t i = 0; i < m; ++i)
            three.push_back(small.v[i] + change.v[i]);
    }
    const tvreg::BatchView batch{three.data(), 13, 11, 7, 3};
    std::vector<float> batch_kept, batch_next(9 * m), batch_want(3 * m), batch_got(3 * m);
    for (const std::vector<int>& devices : std::vector<std::vector<int>>{{0, 1, 2}, {0, 1, 2}, {2}}) {
        SCOPED_TRACE(::testing::Message() << "a batch on " << devices.size() << " devices");
        tvreg::set_gpu_devices(devices);
        const std::vector<tvreg::RofInfo> expected =
            tvreg::rofsolve(batch, batch_want.data(), rof,
                            tvreg::RofDual{batch_kept.empty() ? nullptr : batch_kept.data(), batch_next.data()});
        batch_kept = batch_next;
        tv_sim_reset_counters();
        const std::vector<tvreg::RofInfo> infos =
            workspace.rofsolve(batch, batch_got.data(), rof, tvreg::WarmStart::On);
        EXPECT_LT(tv_sim_counters().h2d, static_cast<int64_t>(2 * three.size() * sizeof(float)));
        EXPECT_EQ(ref::first_mismatch(batch_got, batch_want), -1);
        ASSERT_EQ(infos.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(infos[k].iterations, expected[k].iterations) << "volume " << k;
            EXPECT_EQ(ref::bits(infos[k].gap), ref::bits(expected[k].gap)) << "volume " << k;
        }
    }
    workspace.release();
    EXPECT_EQ(tv_sim_live_buffers(), 0) << "release() frees the kept fields too";
}

// More than 1024 blocks of the norm: the second stage's lanes each take several blocks,
// from more than one slab.
TEST(Devices, TheNormOfMoreThan1024BlocksKeepsItsOrder)
{
    const ref::Volume img = ref::random_volume(128, 90, 92, 5, 0.03f);
    ASSERT_GT(img.v.size(), 1024u * 1024u);
    const Module gradstep = modules(2).front();
    const Result want = gradstep.cpu(img);
    for (const int devices : {2, 3}) {
        const SimDevices sim(devices);
        EXPECT_EQ(ref::first_mismatch(gradstep.api(img).u, want.u), -1) << devices << " devices";
    }
}

// Halo planes move between the devices, as many as the scheme says: per boundary and
// iteration, 4 planes down and 1 up (and f and u down once before the first); every
// device runs its own launches, and the volume crosses the host once each way.
TEST(Devices, PeerCopiesAreTheHaloPlanesOnly)
{
    const ref::Volume img = ref::random_volume(16, 12, 10, 6, 0.03f);
    const SimDevices sim(3);
    tv_sim_reset_counters();
    const int steps = 5;
    tvreg::pdsmooth(view_of(img), std::vector<float>(img.v.size()).data(), tvreg::pdsmooth_params(30.0, steps));
    const int64_t plane_bytes = 16 * 12 * 4;
    const SimCounters all = tv_sim_counters();
    EXPECT_EQ(all.peer, 2 * plane_bytes * (2 + 5 * steps));
    EXPECT_EQ(all.h2d, static_cast<int64_t>(img.v.size() * 4));
    EXPECT_EQ(all.d2h, static_cast<int64_t>(img.v.size() * 4));
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(tv_sim_device_counters(d).launches, steps) << "device " << d;
    }
}

// A volume whose pdsmooth fields (36 bytes per voxel) fit three devices of 500 kB but not
// one: refused on one before anything is allocated, with what it needs and what there is.
TEST(Devices, AVolumeLargerThanOneDeviceRunsOnSeveral)
{
    const ref::Volume img = ref::random_volume(32, 32, 30, 7, 0.03f);
    const Module pdsmooth = modules(3)[2];
    const Result want = pdsmooth.cpu(img);
    {
        const SimDevices sim(1, 500000);
        tv_sim_reset_counters();
        try {
            pdsmooth.api(img);
            ADD_FAILURE() << "one device is too small";
        } catch (const tvreg::DeviceMemoryShortage& e) {
            EXPECT_STREQ(e.what(), "needs 1.1 MB of device memory for 32x32x30; the device has 500.0 kB free");
        }
        EXPECT_EQ(tv_sim_counters().mallocs, 0);
    }
    {
        const SimDevices sim(3, 500000);
        EXPECT_EQ(ref::first_mismatch(pdsmooth.api(img).u, want.u), -1);
    }
    {
        // Two named devices are still too few.
        const SimDevices sim(3, 500000);
        tvreg::set_gpu_devices({0, 2});
        tv_sim_reset_counters();
        EXPECT_THROW(pdsmooth.api(img), tvreg::DeviceMemoryShortage);
        EXPECT_EQ(tv_sim_counters().mallocs, 0);
    }
}

// A failed allocation or copy on any device, and a stop, end the call with every buffer
// of every device freed; the next call gives the bits.
TEST(Devices, FailuresAndStopsLeaveNoBufferOnAnyDevice)
{
    const ref::Volume img = ref::random_volume(12, 10, 9, 8, 0.03f);
    for (const Module& m : modules(3)) {
        const Result want = m.cpu(img);
        const SimDevices sim(3);
        for (const SimCall call : {SimCall::Malloc, SimCall::Memcpy, SimCall::Launch}) {
            int failed = 0;
            for (const int nth : {1, 7, 12, 30}) {
                const std::string where =
                    m.name + " call " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth);
                tv_sim_fail_nth(call, nth);
                try {
                    EXPECT_EQ(ref::first_mismatch(m.api(img).u, want.u), -1) << where << ": no failure, the bits";
                } catch (const TvError& e) {
                    ++failed;
                    EXPECT_FALSE(e.label().empty()) << where;
                    EXPECT_TRUE(std::string(e.what()) == "out of memory" ||
                                std::string(e.what()) == "invalid argument" ||
                                std::string(e.what()) == "too many resources requested for launch")
                        << where << ": " << e.what();
                }
                tv_sim_clear_faults();
                EXPECT_EQ(tv_sim_live_buffers(), 0) << where;
            }
            EXPECT_GE(failed, 2) << m.name << " call " << static_cast<int>(call);
        }
        EXPECT_EQ(ref::first_mismatch(m.api(img).u, want.u), -1) << m.name;
    }
    struct StopAfterTwo : tvreg::RunControl {
        bool proceed(int32_t done, int32_t) override { return done < 2; }
    } stop;
    const SimDevices sim(3);
    std::vector<float> out(img.v.size());
    EXPECT_THROW(tvreg::pdsmooth(view_of(img), out.data(), tvreg::pdsmooth_params(30.0, 9), stop), tvreg::Stopped);
    EXPECT_EQ(tv_sim_live_buffers(), 0);
    EXPECT_THROW(tvreg::gradstep(view_of(img), out.data(), tvreg::gradstep_params(0.05, 9), stop), tvreg::Stopped);
    EXPECT_EQ(tv_sim_live_buffers(), 0);
}

// A workspace keeps each device's buffers of a split call: a loop of calls on one shape
// allocates once, with the bits of calls without one; what it holds counts as free memory.
TEST(Devices, AWorkspaceKeepsTheBuffersOfEveryDevice)
{
    const ref::Volume img = ref::random_volume(16, 12, 10, 10, 0.03f);
    // 60 kB a device: the workspace then holds more than is left free, and the calls reuse it.
    const SimDevices sim(3, 60000);
    std::vector<float> want(img.v.size());
    std::vector<float> got(img.v.size());
    const auto descent = tvreg::gradstep_params(0.05, 3);
    const auto smooth = tvreg::pdsmooth_params(30.0, 3);
    tvreg::pdsmooth(view_of(img), want.data(), smooth);
    tvreg::Workspace workspace;
    for (int round = 0; round < 3; ++round) {
        tv_sim_reset_counters();
        workspace.gradstep(view_of(img), got.data(), descent);
        workspace.pdsmooth(view_of(img), got.data(), smooth);
        EXPECT_EQ(ref::first_mismatch(got, want), -1) << "round " << round;
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(tv_sim_device_counters(d).mallocs > 0, round == 0) << "round " << round << ", device " << d;
        }
    }
    EXPECT_GT(tv_sim_device_bytes(2), 0);
    workspace.release();
    EXPECT_EQ(tv_sim_live_buffers(), 0);
}

TEST(Devices, TheDeviceListIsCheckedAndListed)
{
    const SimDevices sim(2);
    const ref::Volume img = ref::random_volume(4, 4, 4, 9, 0.03f);
    std::vector<float> out(img.v.size());
    const auto smooth = tvreg::pdsmooth_params(30.0, 2);
    EXPECT_EQ(tvreg::gpu_devices().size(), 2u);
    tvreg::set_gpu_devices({1});
    ASSERT_EQ(tvreg::gpu_devices().size(), 1u);
    EXPECT_EQ(tvreg::gpu_devices()[0].index, 1);
    tv_sim_reset_counters();
    tvreg::pdsmooth(view_of(img), out.data(), smooth);
    EXPECT_EQ(tv_sim_device_counters(0).launches, 0);
    EXPECT_GT(tv_sim_device_counters(1).launches, 0);
    const std::vector<std::pair<std::vector<int>, std::string>> refused = {
        {{0, 2}, "the device list names device 2, but the runtime reports 2 devices (0 to 1)"},
        {{1, 1}, "the device list names device 1 twice"}};
    for (const auto& [devices, text] : refused) {
        tvreg::set_gpu_devices(devices);
        try {
            tvreg::pdsmooth(view_of(img), out.data(), smooth);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    // TVREG_DEVICES when the calling thread has named none.
    tvreg::set_gpu_devices({});
    setenv("TVREG_DEVICES", "1", 1);
    ASSERT_EQ(tvreg::gpu_devices().size(), 1u);
    EXPECT_EQ(tvreg::gpu_devices()[0].index, 1);
    const std::vector<std::pair<std::string, std::string>> refused_environment = {
        {"0,x", "TVREG_DEVICES must list device numbers separated by commas, like 0,2, not '0,x'"},
        {"0,,1", "TVREG_DEVICES must list device numbers separated by commas, like 0,2, not '0,,1'"},
        {"3", "TVREG_DEVICES names device 3, but the runtime reports 2 devices (0 to 1)"}};
    for (const auto& [listed, text] : refused_environment) {
        setenv("TVREG_DEVICES", listed.c_str(), 1);
        try {
            tvreg::pdsmooth(view_of(img), out.data(), smooth);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    unsetenv("TVREG_DEVICES");
}

}  // namespace
