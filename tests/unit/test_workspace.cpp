// A workspace: its calls give the module functions' bits, and on the GPU path a loop of
// calls on one shape allocates its device buffers once, whatever modules it mixes.
#include <gtest/gtest.h>

#include <vector>

#include "tvreg/tvreg.h"
#include "reference.h"

#ifdef TV_SIM
#include "sim/tv_sim_control.h"
#endif

namespace {

// A GPU-only build computes nothing without a GPU.
#ifndef TV_BACKEND_CUDA

TEST(Workspace, CallsGiveTheModulesBitsAndAllocateOnce)
{
    const ref::Volume img = ref::random_volume(29, 17, 9, 8, 0.03f);
    const tvreg::VolumeView v{img.v.data(), img.nx, img.ny, img.nz};
    const size_t n = img.v.size();
    std::vector<float> expected(4 * n), got(4 * n);
    const auto descent = tvreg::gradstep_params(0.05, 4);
    const auto edge = tvreg::edgestep_params(0.05, 4, 0.01);
    const auto smooth = tvreg::pdsmooth_params(40.0, 5);
    const auto rof = tvreg::rofsolve_params(60.0, 1e-3, 30);
    tvreg::gradstep(v, expected.data(), descent);
    tvreg::edgestep(v, expected.data() + n, edge);
    tvreg::pdsmooth(v, expected.data() + 2 * n, smooth);
    const tvreg::RofInfo want = tvreg::rofsolve(v, expected.data() + 3 * n, rof);
    tvreg::Workspace workspace;
    for (int round = 0; round < 3; ++round) {
#ifdef TV_SIM
        tv_sim_reset_counters();
#endif
        workspace.gradstep(v, got.data(), descent);
        workspace.edgestep(v, got.data() + n, edge);
        workspace.pdsmooth(v, got.data() + 2 * n, smooth);
        const tvreg::RofInfo info = workspace.rofsolve(v, got.data() + 3 * n, rof);
        EXPECT_EQ(ref::first_mismatch(got, expected), -1) << "round " << round;
        EXPECT_EQ(info.iterations, want.iterations);
        EXPECT_EQ(info.gap, want.gap);
#ifdef TV_SIM
        const SimCounters c = tv_sim_counters();
        if (round == 0) {
            EXPECT_GT(c.mallocs, 0);
        } else {
            EXPECT_EQ(c.mallocs, 0) << "round " << round << " reuses the first round's buffers";
        }
#endif
    }
#ifdef TV_SIM
    EXPECT_GT(tv_sim_live_buffers(), 0) << "the workspace holds its buffers";
    workspace.release();
    EXPECT_EQ(tv_sim_live_buffers(), 0) << "and lets them go";
#endif
}

#endif

}  // namespace
