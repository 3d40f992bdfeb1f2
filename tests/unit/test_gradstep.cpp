#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <vector>

#include "cpu/cpu_descent.h"
#include "cpu/cpu_drivers.h"
#include "drivers.h"
#include "gpu/gpu_drivers.h"
#include "reference.h"

using namespace tvreg::detail;

namespace {

struct SweepResult {
    std::vector<float> gradient;
    std::vector<float> block_totals;
};

SweepResult sweep(const ref::Volume& u, const GradientPlan& plan)
{
    SweepResult r{std::vector<float>(u.v.size()), std::vector<float>(reduction_blocks(voxel_count(plan.e)))};
    gradient_sweep(u.v.data(), r.gradient.data(), r.block_totals.data(), plan,
                   [](const float* v, float* out, float* t, const GradientPlan& p, int64_t chunk, int64_t z0,
                      int64_t z1, int thread) {
                       march_chunk(v, out, t, p, chunk, z0, z1, UnitWeight{}, UnitSpacing{}, 0.0f, thread);
                   });
    return r;
}

std::vector<float> cpu_gradient(const ref::Volume& u)
{
    const Extents e{u.nx, u.ny, u.nz};
    return sweep(u, GradientPlan(e, omp_get_max_threads(), gradient_scratch_floats(voxel_count(e)))).gradient;
}

// The first-stage sums of squares of the GPU's norm, one per 1024-element block.
std::vector<float> gpu_block_totals(const std::vector<float>& g)
{
    const uint64_t blocks = (g.size() + 1023) / 1024;
    std::vector<float> totals(blocks);
    for (uint64_t b = 0; b < blocks; ++b)
        totals[b] = ref::gpu_block(g, b, blocks, true);
    return totals;
}

const auto kDrivers = TV_TEST_DRIVERS(pocs_tv_cpu, pocs_tv_cuda);
using Driver = NamedDriver<decltype(pocs_tv_cpu)>;

ref::Volume run_pocs_tv(const Driver& driver, const ref::Volume& img, float alpha, int32_t steps,
                        tvreg::VoxelSpacing spacing = tvreg::kUnitSpacing)
{
    ref::Volume out{img.nx, img.ny, img.nz, std::vector<float>(img.v.size())};
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    driver.run(img.v.data(), out.v.data(), alpha, spacing.data(), size, steps, tvreg::run_to_the_end());
    return out;
}

ref::Volume centre_spike()
{
    ref::Volume u{5, 5, 5, std::vector<float>(125, 0.0f)};
    u.at(2, 2, 2) = 1.0f;
    return u;
}

}  // namespace

TEST(Epsilon, IsNearestFloatToOneE8) { EXPECT_EQ(ref::bits(kTvEpsilon), 0x322BCC77u); }

TEST(Gradient, CentreSpikeWorkedExample)
{
    const ref::Volume u = centre_spike();
    const std::vector<float> g = cpu_gradient(u);
    const ref::Volume gv{5, 5, 5, g};
    EXPECT_NEAR(gv.at(2, 2, 2), 3.0f + std::sqrt(3.0f), 1e-5);
    for (auto [x, y, z] : {std::array<int, 3>{3, 2, 2}, {2, 3, 2}, {2, 2, 3}})
        EXPECT_EQ(gv.at(x, y, z), -1.0f);
    for (auto [x, y, z] : {std::array<int, 3>{1, 2, 2}, {2, 1, 2}, {2, 2, 1}})
        EXPECT_NEAR(gv.at(x, y, z), -1.0f / std::sqrt(3.0f), 1e-6);
    int nonzero = 0;
    double sum = 0;
    for (float x : g) {
        nonzero += x != 0.0f;
        sum += x;
    }
    EXPECT_EQ(nonzero, 7);
    EXPECT_NEAR(sum, 0.0, 1e-6);
    EXPECT_EQ(ref::first_mismatch(g, ref::gradient(u)), -1);
}

TEST(Gradient, ConstantVolumeIsZero)
{
    ref::Volume u{6, 4, 3, std::vector<float>(72, 0.37f)};
    for (float x : cpu_gradient(u))
        EXPECT_EQ(x, 0.0f);
}

// Scratch budgets that leave room for a few rows, for one row or for a few columns of one
// row: the chunks then split rows into columns, and blocks straddle columns as well as rows.
TEST(GradientPlan, ChunksOfColumnsGiveTheSameBits)
{
    struct Case {
        int64_t nx, ny, nz;
        int threads;
        int64_t budget;
    };
    for (const Case& c :
         {Case{300, 7, 5, 3, 3 * 19 * 301}, Case{300, 7, 5, 3, 3 * 2000}, Case{1500, 3, 4, 2, 2 * 19 * 130},
          Case{2100, 1, 3, 4, 4 * 19 * 65}, Case{129, 9, 6, 1, 19 * 100}, Case{64, 5, 3, 2, 2 * 19 * 65}}) {
        SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << ", budget " << c.budget);
        const ref::Volume u = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + c.ny));
        const GradientPlan plan(Extents{c.nx, c.ny, c.nz}, c.threads, c.budget);
        EXPECT_LE(plan.scratch_floats(), c.budget + c.threads * 19 * 64) << "within the budget, or at the narrowest";
        const SweepResult r = sweep(u, plan);
        const std::vector<float> expected = ref::gradient(u);
        EXPECT_EQ(ref::first_mismatch(r.gradient, expected), -1);
        EXPECT_EQ(ref::first_mismatch(r.block_totals, gpu_block_totals(expected)), -1);
    }
}

// A sweep of some planes with a halo plane on each side (as a process keeps them) sums
// exactly the whole volume's blocks that lie in its own planes, with the whole volume's
// bits; chunks of columns too.
TEST(GradientPlan, CountedBlocksOfAPartOfTheVolumeAreTheWholeVolumesBlocks)
{
    struct Case {
        int64_t nx, ny, nz, z_begin, z_end;
        int64_t budget;
    };
    for (const Case& c :
         {Case{37, 29, 11, 0, 4, 1 << 20}, Case{37, 29, 11, 3, 8, 1 << 20}, Case{37, 29, 11, 8, 11, 1 << 20},
          Case{300, 7, 6, 2, 5, 3 * 19 * 301}, Case{700, 3, 40, 5, 6, 1 << 20}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.nx << "x" << c.ny << "x" << c.nz << ", planes " << c.z_begin << " to " << c.z_end);
        const ref::Volume whole = ref::random_volume(c.nx, c.ny, c.nz, 4);
        const std::vector<float> expected = gpu_block_totals(ref::gradient(whole));
        const int64_t nxy = c.nx * c.ny;
        const int64_t kept_begin = std::max<int64_t>(0, c.z_begin - 1);
        const int64_t kept_end = std::min(c.nz, c.z_end + 1);
        ref::Volume kept{c.nx, c.ny, kept_end - kept_begin,
                         std::vector<float>(whole.v.begin() + kept_begin * nxy, whole.v.begin() + kept_end * nxy)};
        const CountedBlocks counted{kept_begin * nxy, (c.z_begin - kept_begin) * nxy, (c.z_end - kept_begin) * nxy,
                                    c.nx * c.ny * c.nz};
        const GradientPlan plan(Extents{kept.nx, kept.ny, kept.nz}, 3, c.budget, counted);
        const SweepResult r = sweep(kept, plan);
        // Blocks that start in the own planes and end in them (or at the volume's end).
        int64_t checked = 0;
        for (int64_t b = counted.first_block(); b * 1024 < c.z_end * nxy; ++b) {
            if (std::min<int64_t>(counted.n, (b + 1) * 1024) <= c.z_end * nxy) {
                EXPECT_EQ(ref::bits(r.block_totals[b - counted.first_block()]), ref::bits(expected[b]))
                    << "block " << b;
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }
}

// The scratch stays within a sixteenth of the volume (4 MB for small ones) whatever the
// shape and the number of threads, long thin rows included.
TEST(GradientPlan, ScratchIsBoundedByTheVolume)
{
    for (const Extents& e : {Extents{2000000, 1, 2}, Extents{4096, 4096, 2}, Extents{256, 256, 256},
                             Extents{1 << 22, 2, 2}, Extents{3, 5, 7}}) {
        for (int threads : {1, 2, 15, 64}) {
            const int64_t budget = gradient_scratch_floats(voxel_count(e));
            EXPECT_LE(GradientPlan(e, threads, budget).scratch_floats(), budget)
                << e.nx << "x" << e.ny << "x" << e.nz << " on " << threads << " threads";
        }
    }
}

TEST(PocsTv, CentreSpikeOneStep)
{
    for (const Driver& driver : kDrivers) {
        SCOPED_TRACE(driver.name);
        const ref::Volume out = run_pocs_tv(driver, centre_spike(), 1.0f, 1);
        const double norm = std::sqrt(16.0 + 6.0 * std::sqrt(3.0));
        EXPECT_NEAR(out.at(2, 2, 2), 1.0 - (3.0 + std::sqrt(3.0)) / norm, 1e-6);
        EXPECT_NEAR(out.at(3, 2, 2), 1.0 / norm, 1e-6);
        EXPECT_NEAR(out.at(2, 1, 2), 1.0 / (std::sqrt(3.0) * norm), 1e-6);
        double sum = 0;
        for (float x : out.v)
            sum += x;
        EXPECT_NEAR(sum, 1.0, 1e-6);
        EXPECT_EQ(ref::first_mismatch(out.v, ref::descent(centre_spike(), 1.0f, 1).v), -1);
    }
}

// Sizes that take the one-stage and two-stage norm, more than 1024 partial sums, extents
// that are not multiples of 10 and extents of 1.
TEST(PocsTv, MatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int steps;
    };
    for (const Case& c :
         {Case{10, 10, 10, 4}, Case{1025, 1, 1, 3}, Case{5, 5, 41, 3}, Case{7, 13, 21, 5}, Case{1, 40, 30, 3},
          Case{40, 1, 30, 3}, Case{40, 30, 1, 3}, Case{1, 1, 1, 2}, Case{129, 97, 85, 2}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx * 7 + c.nz));
        const ref::Volume expected = ref::descent(img, 0.75f, c.steps);
        for (const Driver& driver : kDrivers) {
            EXPECT_EQ(ref::first_mismatch(run_pocs_tv(driver, img, 0.75f, c.steps).v, expected.v), -1)
                << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz;
        }
    }
}

// On a grid of steps (2, 1, 0.5), with the volume's sizes that reach the two-stage norm,
// extents of 1 and the CPU's chunks of columns.
TEST(PocsTv, SpacedGridMatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int steps;
    };
    const ref::Steps h{2.0f, 1.0f, 0.5f};
    for (const Case& c : {Case{10, 10, 10, 4}, Case{1025, 1, 1, 3}, Case{7, 13, 21, 5}, Case{1, 40, 30, 3},
                          Case{40, 30, 1, 3}, Case{1, 1, 1, 2}, Case{67, 45, 9, 2}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx * 3 + c.nz));
        const ref::Volume expected = ref::descent(img, 0.75f, c.steps, ref::unit_weight, 1.0f, h);
        for (const Driver& driver : kDrivers) {
            EXPECT_EQ(ref::first_mismatch(run_pocs_tv(driver, img, 0.75f, c.steps, {h.x, h.y, h.z}).v, expected.v), -1)
                << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz;
        }
    }
}

// The gradient on a grid of steps h is the derivative of that grid's TV, the sum over
// voxels of sqrt(sum over axes of (difference / step)^2): central differences of the TV in
// double precision agree with it at every voxel, boundaries included, and it differs from
// the unit grid's gradient.
TEST(Gradient, SpacedGridIsTheDerivativeOfTheSpacedTv)
{
    const ref::Volume u = ref::random_volume(5, 4, 3, 8);
    const ref::Steps h{2.0f, 1.0f, 0.5f};
    const auto tv = [&](const std::vector<double>& v) {
        double sum = 0;
        for (int64_t z = 0; z < u.nz; ++z)
            for (int64_t y = 0; y < u.ny; ++y)
                for (int64_t x = 0; x < u.nx; ++x) {
                    const auto at = [&](int64_t i, int64_t j, int64_t k) {
                        return v[(k * u.ny + j) * u.nx + i];
                    };
                    const double c = at(x, y, z);
                    const double gx = x > 0 ? (c - at(x - 1, y, z)) / h.x : 0.0;
                    const double gy = y > 0 ? (c - at(x, y - 1, z)) / h.y : 0.0;
                    const double gz = z > 0 ? (c - at(x, y, z - 1)) / h.z : 0.0;
                    sum += std::sqrt(gx * gx + gy * gy + gz * gz);
                }
        return sum;
    };
    const std::vector<float> g = ref::gradient(u, ref::unit_weight, 1.0f, true, h);
    const std::vector<float> unit = ref::gradient(u);
    for (size_t i = 0; i < u.v.size(); ++i) {
        std::vector<double> up(u.v.begin(), u.v.end()), down(up);
        up[i] += 1e-6;
        down[i] -= 1e-6;
        EXPECT_NEAR(g[i], (tv(up) - tv(down)) / 2e-6, 1e-3 * (1.0 + std::fabs(g[i]))) << "voxel " << i;
        EXPECT_GT(std::fabs(g[i] - unit[i]), 1e-3) << "voxel " << i;
    }
}

TEST(PocsTv, EachStepMovesByAlpha)
{
    const ref::Volume img = ref::random_volume(9, 8, 7, 3);
    for (const Driver& driver : kDrivers) {
        const ref::Volume out = run_pocs_tv(driver, img, 0.5f, 1);
        double d2 = 0;
        for (size_t i = 0; i < img.v.size(); ++i)
            d2 += std::pow(double(out.v[i]) - img.v[i], 2);
        EXPECT_NEAR(std::sqrt(d2), 0.5, 1e-5) << driver.name;
    }
}

// No step, a negative count, a constant volume and a gradient whose squares all
// underflow leave the volume as it is.
TEST(PocsTv, UnchangedVolumes)
{
    const ref::Volume noisy = ref::random_volume(6, 5, 4, 11);
    ref::Volume tiny = ref::random_volume(6, 5, 4, 12, 1e-37f);
    const ref::Volume flat{6, 5, 4, std::vector<float>(120, -2.5f)};
    struct Case {
        const ref::Volume* img;
        int32_t steps;
    };
    for (const Driver& driver : kDrivers) {
        for (const Case& c : {Case{&noisy, 0}, Case{&noisy, -5}, Case{&flat, 10}, Case{&tiny, 10}}) {
            const ref::Volume out = run_pocs_tv(driver, *c.img, 2.0f, c.steps);
            EXPECT_EQ(ref::first_mismatch(out.v, c.img->v), -1) << driver.name << " steps " << c.steps;
        }
    }
}
