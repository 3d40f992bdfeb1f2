// The CPU backend splits volumes into slabs of planes and chunks of rows by the number of
// threads; the results must not depend on it. Thin volumes give slabs of one, two and three
// planes, odd and even iteration counts take both paths of the paired primal-dual sweeps.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "cpu/cpu_drivers.h"
#include "cpu/cpu_load.h"
#include "cpu/cpu_threads.h"
#include "math/edge_weight.h"
#include "reference.h"

using namespace tvreg::detail;

namespace {

struct ThreadCount {
    explicit ThreadCount(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved); }
    int saved;
};

std::vector<float> run_all(const ref::Volume& img, int iterations)
{
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    const size_t n = img.v.size();
    std::vector<float> out(4 * n + 1);
    pocs_tv_cpu(img.v.data(), out.data(), 0.3f, tvreg::kUnitSpacing.data(), size, iterations);
    aw_pocs_tv_cpu(img.v.data(), out.data() + n, 0.3f, tvreg::kUnitSpacing.data(), size, iterations, 0.4f);
    tvdenoising_cpu(img.v.data(), out.data() + 2 * n, tvreg::SmoothParams{4.0f, iterations}, size);
    // Chunks of 10 iterations and a last one of 5 or 6, with the gap of the result.
    out[4 * n] =
        rofsolve_cpu(img.v.data(), out.data() + 3 * n, tvreg::RofParams{4.0f, 0.0f, iterations + 20}, size).gap;
    return out;
}

// The weight the CPU's edgestep forms, its exponent rounded as the backend forms it.
float edge_weight(float t, float delta)
{
    const float r = t / delta;
    return tv_exp2_approx((r * r) * -1.44269504f);
}

}  // namespace

TEST(Threads, ResultsDoNotDependOnThreadCount)
{
    for (const std::array<int64_t, 3>& shape :
         {std::array<int64_t, 3>{9, 7, 1}, {9, 7, 2}, {11, 6, 3}, {5, 40, 7}, {13, 9, 16}, {33, 35, 9}}) {
        const ref::Volume img = ref::random_volume(shape[0], shape[1], shape[2], static_cast<unsigned>(shape[2]));
        for (int iterations : {5, 6}) {
            std::vector<float> one_thread;
            {
                ThreadCount threads(1);
                one_thread = run_all(img, iterations);
            }
            for (int count : {2, 3, 4, 7, 16}) {
                ThreadCount threads(count);
                EXPECT_EQ(ref::first_mismatch(run_all(img, iterations), one_thread), -1)
                    << count << " threads, " << shape[0] << "x" << shape[1] << "x" << shape[2] << ", " << iterations
                    << " iterations";
            }
        }
    }
}

// A call on a volume too small for more than one thread says nothing of the load: the next
// call on a large volume starts on the threads it asks for, not on the small call's one.
TEST(Threads, ASmallCallLeavesTheNextLargeCallItsTeam)
{
    const ref::Volume small = ref::random_volume(8, 8, 8, 5);
    const ref::Volume large = ref::random_volume(67, 61, 121, 6);
    const int64_t small_size[3] = {small.nx, small.ny, small.nz};
    const int64_t large_size[3] = {large.nx, large.ny, large.nz};
    std::vector<float> small_out(small.v.size());
    std::vector<float> large_out(large.v.size());
    int after_small = 0;
    int after_large = 0;
    std::thread caller([&] {
        set_calling_thread_cpu_threads(8);
        pocs_tv_cpu(small.v.data(), small_out.data(), 0.3f, tvreg::kUnitSpacing.data(), small_size, 2);
        after_small = settled_team_size();
        pocs_tv_cpu(large.v.data(), large_out.data(), 0.3f, tvreg::kUnitSpacing.data(), large_size, 2);
        after_large = settled_team_size();
    });
    caller.join();
    EXPECT_EQ(after_small, 1);
    EXPECT_EQ(after_large, 8);
}

// Volumes large enough for a team of every size asked, so that the gradient sweeps split
// them into as many slabs and run the instruction set the processor picks, compared with
// the scalar reference: rows of whole vectors and a remainder, chunks of rows that end
// inside the volume, slabs of several planes, one plane and one row. Each team size runs on
// a thread of its own, whose team starts at that size rather than at what an earlier call
// on the test's thread left.
TEST(Threads, GradientSweepsGiveTheReferenceBitsOnEveryThreadCount)
{
    constexpr int kMostThreads = 15;
    for (const std::array<int64_t, 3>& shape : {std::array<int64_t, 3>{67, 61, 121}, {1000, 493, 1}, {493000, 1, 1}}) {
        const ref::Volume img = ref::random_volume(shape[0], shape[1], shape[2], static_cast<unsigned>(shape[1]));
        ASSERT_GE(voxel_count(Extents{img.nx, img.ny, img.nz}), kMostThreads * kVoxelsPerThread);
        const int64_t size[3] = {img.nx, img.ny, img.nz};
        const ref::Volume plain = ref::descent(img, 0.3f, 2);
        const ref::Volume weighted = ref::descent(img, 0.3f, 2, edge_weight, 0.4f);
        for (int count : {1, 2, 3, 8, kMostThreads}) {
            std::vector<float> gradstep(img.v.size());
            std::vector<float> edgestep(img.v.size());
            int team = 0;
            std::thread caller([&] {
                set_calling_thread_cpu_threads(count);
                pocs_tv_cpu(img.v.data(), gradstep.data(), 0.3f, tvreg::kUnitSpacing.data(), size, 2);
                team = settled_team_size();
                aw_pocs_tv_cpu(img.v.data(), edgestep.data(), 0.3f, tvreg::kUnitSpacing.data(), size, 2, 0.4f);
            });
            caller.join();
            SCOPED_TRACE(::testing::Message()
                         << count << " threads, " << shape[0] << "x" << shape[1] << "x" << shape[2]);
            EXPECT_GE(team, std::min(count, 2)) << "a team of several threads at least";
            EXPECT_EQ(ref::first_mismatch(gradstep, plain.v), -1) << "gradstep";
            EXPECT_EQ(ref::first_mismatch(edgestep, weighted.v), -1) << "edgestep";
        }
    }
}
