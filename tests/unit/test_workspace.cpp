// A workspace: its calls give the module functions' bits, and on the GPU path a loop of
// calls on one shape allocates its device buffers once, whatever modules it mixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tvreg/tvreg.h"
#include "cpu/cpu_fields.h"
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

// A workspace's warm calls: the first starts from zero (the cold call's bits), each later
// one of the shape from the dual the one before left, as the call with that dual given
// does; calls without warm start neither use nor change it, a shape keeps its own, and
// release() forgets them.
TEST(Workspace, WarmStartsFromTheDualOfItsLastWarmCallOfTheShape)
{
    const tvreg::RofParams rof = tvreg::rofsolve_params(60.0, 1e-3, 200);
    std::vector<ref::Volume> inputs;
    for (unsigned k = 0; k < 3; ++k) {
        ref::Volume img = ref::random_volume(13, 11, 9, 4, 0.03f);
        const ref::Volume change = ref::random_volume(13, 11, 9, 10 + k, 0.002f);
        for (size_t i = 0; i < img.v.size(); ++i)
            img.v[i] += change.v[i];
        inputs.push_back(img);
    }
    const ref::Volume other = ref::random_volume(7, 5, 3, 8, 0.03f);
    const auto view = [](const ref::Volume& img) {
        return tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz};
    };
    const size_t n = inputs[0].v.size();
    tvreg::Workspace workspace;
    std::vector<float> kept, next(3 * n), want(n), got(n), scratch(other.v.size());
    for (int round = 0; round < 2; ++round) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", call " << k);
            const tvreg::RofInfo expected = tvreg::rofsolve(
                view(inputs[k]), want.data(), rof, tvreg::RofDual{kept.empty() ? nullptr : kept.data(), next.data()});
            const tvreg::RofInfo info = workspace.rofsolve(view(inputs[k]), got.data(), rof, tvreg::WarmStart::On);
            EXPECT_EQ(ref::first_mismatch(got, want), -1);
            EXPECT_EQ(info.iterations, expected.iterations);
            EXPECT_EQ(info.gap, expected.gap);
            kept = next;
            // Neither a cold call nor a warm one of another shape touches the kept dual.
            workspace.rofsolve(view(inputs[k]), got.data(), rof);
            workspace.rofsolve(view(other), scratch.data(), rof, tvreg::WarmStart::On);
        }
        workspace.release();
        kept.clear();
    }

    // A batch of two volumes keeps a dual field for each.
    std::vector<float> pair(inputs[0].v);
    pair.insert(pair.end(), inputs[1].v.begin(), inputs[1].v.end());
    const tvreg::BatchView batch{pair.data(), 13, 11, 9, 2};
    std::vector<float> duals(6 * n), want_pair(2 * n), got_pair(2 * n);
    tvreg::rofsolve(batch, want_pair.data(), rof, tvreg::RofDual{nullptr, duals.data()});
    const std::vector<tvreg::RofInfo> expected =
        tvreg::rofsolve(batch, want_pair.data(), rof, tvreg::RofDual{duals.data(), nullptr});
    workspace.rofsolve(batch, got_pair.data(), rof, tvreg::WarmStart::On);
    const std::vector<tvreg::RofInfo> infos = workspace.rofsolve(batch, got_pair.data(), rof, tvreg::WarmStart::On);
    EXPECT_EQ(ref::first_mismatch(got_pair, want_pair), -1);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].iterations, expected[1].iterations);
    EXPECT_EQ(infos[1].gap, expected[1].gap);
}

// The CPU fields a workspace keeps: a call of every module on one volume after a call on
// another (so that the kept fields hold that call's values, or those of a call stopped part
// of the way) gives the bits of a call
// without a workspace, on every thread count, for a volume large enough for every thread
// and for fields both mapped and taken from the heap; so does a batch, whose volumes run
// side by side, each on fields of its own.
TEST(Workspace, KeptCpuFieldsGiveTheBitsOfFreshOnesOnEveryThreadCount)
{
    if (tvreg::runs_on_gpu()) {
        GTEST_SKIP() << "calls run on the GPU, which keeps device buffers instead";
    }
    const ref::Volume img = ref::random_volume(128, 128, 64, 21, 0.03f);
    const ref::Volume before = ref::random_volume(128, 128, 64, 22, 0.05f);
    const auto view = [](const ref::Volume& v) {
        return tvreg::VolumeView{v.v.data(), v.nx, v.ny, v.nz};
    };
    const size_t n = img.v.size();
    const auto descent = tvreg::gradstep_params(0.05, 3);
    const auto edge = tvreg::edgestep_params(0.05, 3, 0.01);
    const auto smooth = tvreg::pdsmooth_params(40.0, 3);
    const auto rof = tvreg::rofsolve_params(60.0, 0.0, 12);
    const ref::Volume small = ref::random_volume(24, 20, 18, 23, 0.03f);
    const tvreg::BatchView batch{small.v.data(), 24, 20, 6, 3};
    const size_t batch_n = small.v.size();
    for (const int threads : {1, 2, 3, 8, 15}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        tvreg::set_cpu_threads(threads);
        std::vector<float> expected(4 * n), got(4 * n), scratch(n);
        tvreg::gradstep(view(img), expected.data(), descent);
        tvreg::edgestep(view(img), expected.data() + n, edge);
        tvreg::pdsmooth(view(img), expected.data() + 2 * n, smooth);
        const tvreg::RofInfo want = tvreg::rofsolve(view(img), expected.data() + 3 * n, rof);
        tvreg::Workspace workspace;
        workspace.gradstep(view(before), scratch.data(), descent);
        workspace.edgestep(view(before), scratch.data(), edge);
        workspace.pdsmooth(view(before), scratch.data(), smooth);
        workspace.rofsolve(view(before), scratch.data(), rof);
        workspace.gradstep(view(img), got.data(), descent);
        workspace.edgestep(view(img), got.data() + n, edge);
        workspace.pdsmooth(view(img), got.data() + 2 * n, smooth);
        const tvreg::RofInfo info = workspace.rofsolve(view(img), got.data() + 3 * n, rof);
        EXPECT_EQ(ref::first_mismatch(got, expected), -1);
        EXPECT_EQ(info.gap, want.gap);
        // A call stopped part of the way leaves its fields as they were then.
        struct StopAfterTwo final : tvreg::RunControl {
            bool proceed(int32_t done, int32_t) override { return done < 2; }
        } stop;
        EXPECT_THROW(workspace.pdsmooth(view(before), scratch.data(), tvreg::pdsmooth_params(40.0, 8), stop),
                     tvreg::Stopped);
        workspace.pdsmooth(view(img), got.data() + 2 * n, smooth);
        EXPECT_EQ(ref::first_mismatch(got, expected), -1) << "after a stopped call";
        // rofsolve refuses a NaN voxel in the pass that copies the volume into its fields,
        // before it writes the result; the next call is not disturbed by what it left.
        ref::Volume bad = before;
        bad.v[n - 3] = std::nanf("");
        std::fill(scratch.begin(), scratch.end(), -1.0f);
        EXPECT_THROW(workspace.rofsolve(view(bad), scratch.data(), rof), tvreg::NonFiniteVolume);
        EXPECT_EQ(std::count(scratch.begin(), scratch.end(), -1.0f), static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(workspace.rofsolve(view(img), got.data() + 3 * n, rof).gap, want.gap);
        EXPECT_EQ(ref::first_mismatch(got, expected), -1) << "after a refused call";

        std::vector<float> batch_expected(3 * batch_n), batch_got(3 * batch_n);
        tvreg::pdsmooth(batch, batch_expected.data(), smooth);
        tvreg::rofsolve(batch, batch_expected.data() + batch_n, rof);
        tvreg::gradstep(batch, batch_expected.data() + 2 * batch_n, descent);
        for (int round = 0; round < 2; ++round) {
            workspace.pdsmooth(batch, batch_got.data(), smooth);
            workspace.rofsolve(batch, batch_got.data() + batch_n, rof);
            workspace.gradstep(batch, batch_got.data() + 2 * batch_n, descent);
            EXPECT_EQ(ref::first_mismatch(batch_got, batch_expected), -1) << "batch, round " << round;
        }
    }
    tvreg::set_cpu_threads(0);
}

// A dual to start from with NaN or infinite values is refused before any work.
TEST(Workspace, DualStartWithNonFiniteValuesIsRefused)
{
    const ref::Volume img = ref::random_volume(5, 4, 3, 2);
    std::vector<float> start(3 * img.v.size(), 0.1f), out(img.v.size(), 7.0f);
    for (const float bad : {std::nanf(""), INFINITY}) {
        start[17] = bad;
        EXPECT_THROW(tvreg::rofsolve(tvreg::VolumeView{img.v.data(), 5, 4, 3}, out.data(),
                                     tvreg::rofsolve_params(10.0, 1e-4, 10), tvreg::RofDual{start.data(), nullptr}),
                     std::invalid_argument);
        EXPECT_EQ(out[0], 7.0f);
    }
}

#endif

// The pool of a workspace's CPU fields: a call finds the storage of the last call of its
// use and size again, holding what that call left; another use keeps its own; a call of
// another size gets fresh zeros, and the pool then lets the old size go.
TEST(Workspace, FieldPoolGivesBackTheStorageOfTheLastCallOfItsSize)
{
    using tvreg::detail::CallFields;
    using tvreg::detail::FieldUse;
    tvreg::detail::FieldPool pool;
    const int64_t floats = int64_t{3} << 20;  // mapped, not from the heap
    float* first = nullptr;
    {
        CallFields fields(&pool, FieldUse::Pdsmooth, floats);
        EXPECT_FALSE(fields.reused());
        first = fields.get();
        first[floats - 1] = 5.0f;
        CallFields other(&pool, FieldUse::Rofsolve, floats);
        EXPECT_NE(other.get(), first);
    }
    {
        CallFields again(&pool, FieldUse::Pdsmooth, floats);
        EXPECT_TRUE(again.reused());
        EXPECT_EQ(again.get(), first);
        EXPECT_EQ(again.get()[floats - 1], 5.0f);
        // Two calls at once (a batch's volumes side by side) each get storage of their own.
        CallFields beside(&pool, FieldUse::Pdsmooth, floats);
        EXPECT_FALSE(beside.reused());
        EXPECT_EQ(beside.get()[floats - 1], 0.0f);
    }
    {
        CallFields larger(&pool, FieldUse::Pdsmooth, floats + 1);
        EXPECT_FALSE(larger.reused());
        EXPECT_EQ(larger.get()[floats - 1], 0.0f);
    }
    EXPECT_EQ(pool.take(FieldUse::Pdsmooth, floats), nullptr) << "the other size is let go";
    EXPECT_NE(pool.take(FieldUse::Pdsmooth, floats + 1), nullptr);
    EXPECT_NE(pool.take(FieldUse::Rofsolve, floats), nullptr) << "another use keeps its fields";
}

}  // namespace
