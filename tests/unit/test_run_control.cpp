// The run control every driver asks between iterations: progress that reaches the total,
// a stop that throws and leaves nothing behind, and results the control does not change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu/cpu_drivers.h"
#include "cpu/pdsmooth_sweep.h"
#include "gpu/gpu_drivers.h"
#include "reference.h"
#ifdef TV_SIM
#include "sim/tv_sim_control.h"
#endif

using namespace tvreg::detail;

namespace {

using Run = std::function<void(const float*, float*, const int64_t*, int32_t, tvreg::RunControl&)>;

// most: the most iterations between two reports.
struct NamedRun {
    // Streamed into the failure messages, since each test body loops over the whole list.
    std::string name;
    Run run;
    // Stays 2 for an entry without a third initialiser; pdsmooth cpu sets its own bound because
    // its sweep reports once per block of iterations.
    int32_t most = 2;
};

// Each lambda gives its driver the shared Run signature by fixing the remaining numeric arguments,
// so the tests vary only volume, iteration count and control. The list holds three drivers, or six
// when TV_SIM is defined, and an entry added here goes through every test below.
std::vector<NamedRun> all_drivers()
{
    std::vector<NamedRun> runs{{"gradstep cpu",
                                [](auto img, auto dst, auto size, auto n, auto& c) {
                                    pocs_tv_cpu(img, dst, 0.2f, tvreg::kUnitSpacing.data(), size, n, c);
                                }},
                               {"edgestep cpu",
                                [](auto img, auto dst, auto size, auto n, auto& c) {
                                    aw_pocs_tv_cpu(img, dst, 0.2f, tvreg::kUnitSpacing.data(), size, n, 0.5f, c);
                                }},
                               {"pdsmooth cpu",
                                [](auto img, auto dst, auto size, auto n, auto& c) {
                                    tvdenoising_cpu(img, dst, tvreg::SmoothParams{4.0f, n}, size, c);
                                },
                                kMostSweepIterations}};
#ifdef TV_SIM
    runs.push_back({"gradstep sim", [](auto img, auto dst, auto size, auto n, auto& c) {
                        pocs_tv_cuda(img, dst, 0.2f, tvreg::kUnitSpacing.data(), size, n, c);
                    }});
    runs.push_back({"edgestep sim", [](auto img, auto dst, auto size, auto n, auto& c) {
                        aw_pocs_tv_cuda(img, dst, 0.2f, tvreg::kUnitSpacing.data(), size, n, 0.5f, c);
                    }});
    // Unlike pdsmooth cpu this entry gives no third value, so it is held to the default of 2.
    runs.push_back({"pdsmooth sim", [](auto img, auto dst, auto size, auto n, auto& c) {
                        tvdenoising_cuda(img, dst, tvreg::SmoothParams{4.0f, n}, size, c);
                    }});
#endif
    return runs;
}

// Records every report and asks to stop once `stop_at` iterations are done (0: never).
struct Recorder final : tvreg::RunControl {
    int32_t stop_at = 0;
    std::vector<int32_t> done;
    std::vector<int32_t> totals;

    bool proceed(int32_t d, int32_t total) override
    {
        // Recorded before the decision, so the report that answers false is still the last entry
        // of done, which the stop test reads with back().
        done.push_back(d);
        totals.push_back(total);
        // Tests d < stop_at rather than equality because a driver may step over stop_at between
        // two reports: with stop_at 1 and a first report at 2, the answer is already false.
        return stop_at == 0 || d < stop_at;
    }
};

// The output buffer is local, so when the control stops the run, tvreg::Stopped passes through
// here and no partial result reaches the caller.
std::vector<float> run_with(const NamedRun& r, const ref::Volume& img, int32_t iterations, tvreg::RunControl& c)
{
    std::vector<float> out(img.v.size());
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    r.run(img.v.data(), out.data(), size, iterations, c);
    return out;
}

// Without TV_SIM there is no counter to ask, and the constant 0 makes the check in the stop test
// hold trivially.
int64_t live_device_buffers()
{
#ifdef TV_SIM
    return tv_sim_live_buffers();
#else
    return 0;
#endif
}

}  // namespace

TEST(RunControl, ReportsProgressUpToTheTotalWithoutChangingTheResult)
{
    // Odd and even counts: pdsmooth's CPU sweep reports after each block of iterations, the
    // last one shorter.
    const ref::Volume img = ref::random_volume(9, 8, 11, 5);
    for (const NamedRun& r : all_drivers()) {
        for (int32_t iterations : {5, 6}) {
            Recorder recorder;
            const std::vector<float> followed = run_with(r, img, iterations, recorder);
            EXPECT_EQ(ref::first_mismatch(followed, run_with(r, img, iterations, tvreg::run_to_the_end())), -1)
                << r.name;
            // Must be an ASSERT: back() on an empty vector is undefined.
            ASSERT_FALSE(recorder.done.empty()) << r.name;
            EXPECT_EQ(recorder.done.back(), iterations) << r.name;
            for (size_t k = 0; k < recorder.done.size(); ++k) {
                EXPECT_EQ(recorder.totals[k], iterations) << r.name;
                EXPECT_GE(recorder.done[k], 1) << r.name;
                if (k > 0) {
                    EXPECT_GT(recorder.done[k], recorder.done[k - 1]) << r.name;
                    // For 5 iterations and a bound of 2, reports 2, 4, 5 pass, while 2, 5 fail
                    // with a gap of 3. The first report has no predecessor and is checked only to
                    // be at least 1.
                    EXPECT_LE(recorder.done[k] - recorder.done[k - 1], r.most) << r.name;
                }
            }
        }
    }
}

TEST(RunControl, AVolumeThatStopsChangingReportsTheTotal)
{
    // A constant volume has a zero gradient: the descent ends after its first gradient.
    const ref::Volume flat{6, 6, 6, std::vector<float>(216, 0.25f)};
    for (const NamedRun& r : all_drivers()) {
        Recorder recorder;
        run_with(r, flat, 40, recorder);
        ASSERT_FALSE(recorder.done.empty()) << r.name;
        // A driver that leaves its loop early still has to make a final report of the full 40, so
        // a caller showing progress sees it complete.
        EXPECT_EQ(recorder.done.back(), 40) << r.name;
    }
}

TEST(RunControl, AStopThrowsFreesEverythingAndTheNextRunIsUnaffected)
{
    const ref::Volume img = ref::random_volume(10, 7, 12, 8);
    for (const NamedRun& r : all_drivers()) {
        // Enough iterations that every driver reports (and stops) before the last.
        const int32_t iterations = 3 + 2 * kMostSweepIterations;
        // Taken before any stop, so the comparison after the three stopped runs shows whether one
        // of them left state that alters later results.
        const std::vector<float> expected = run_with(r, img, iterations, tvreg::run_to_the_end());
        for (int32_t stop_at : {1, 2, 3}) {
            Recorder stopper;
            stopper.stop_at = stop_at;
            EXPECT_THROW(run_with(r, img, iterations, stopper), tvreg::Stopped) << r.name << ", stop at " << stop_at;
            EXPECT_LT(stopper.done.back(), iterations) << r.name;
            // May exceed stop_at, since a driver reporting in blocks is asked only at the end of
            // each block.
            EXPECT_GE(stopper.done.back(), stop_at) << r.name;
            // Compared with 0 rather than with an earlier count, so buffers kept by the completed
            // run above would fail here too.
            EXPECT_EQ(live_device_buffers(), 0) << r.name;
        }
        EXPECT_EQ(ref::first_mismatch(run_with(r, img, iterations, tvreg::run_to_the_end()), expected), -1) << r.name;
    }
}
