/*
 * Checks the edge-weighted total variation gradient and descent against a plain reference, mostly
 * bit for bit. The weight formula below is handed to the reference as a function, while the tested
 * code forms its own weights, so a difference in rounding or in the order of operations shows up
 * as a mismatch. Gradient tests call the CPU sweep directly, and descent tests go through each
 * driver in the table with the same image and parameters. The approximate power of two has its own
 * accuracy test, because the weights on both sides rest on it.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <vector>

#include "cpu/cpu_descent.h"
#include "cpu/cpu_drivers.h"
#include "drivers.h"
#include "gpu/gpu_drivers.h"
#include "math/edge_weight.h"
#include "reference.h"

using namespace tvreg::detail;

namespace {

// exp(-(t / delta)^2) as a power of two, the exponent rounded as the GPU forms it. The
// power of two is the backend's own (its accuracy is tested by itself), so that all the
// rest can be compared bit for bit.
float edge_weight(float t, float delta)
{
    // Squaring drops the sign of both arguments, so delta and -delta give the same weight. For t =
    // 0.5 and delta = 1, r * r is 0.25, the exponent about -0.361 and the weight about 0.779.
    // Regrouping the products could change the last bit and break the exact comparisons.
    const float r = t / delta;
    return tv_exp2_approx((r * r) * -1.44269504f);
}

const auto kDrivers = TV_TEST_DRIVERS(aw_pocs_tv_cpu, aw_pocs_tv_cuda);
using Driver = NamedDriver<decltype(aw_pocs_tv_cpu)>;

ref::Volume run_aw_pocs_tv(const Driver& driver, const ref::Volume& img, float alpha, int32_t steps, float delta,
                           tvreg::VoxelSpacing spacing = tvreg::kUnitSpacing)
{
    ref::Volume out{img.nx, img.ny, img.nz, std::vector<float>(img.v.size())};
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    driver.run(img.v.data(), out.v.data(), alpha, spacing.data(), size, steps, delta, tvreg::run_to_the_end());
    return out;
}

std::vector<float> weighted_gradient(const ref::Volume& u, float delta, int64_t scratch_budget = 0,
                                     Spacing h = Spacing{1.0f, 1.0f, 1.0f})
{
    const Extents e{u.nx, u.ny, u.nz};
    std::vector<float> g(u.v.size());
    // The sweep gets a bare pointer, so this must hold one total per reduction block of the
    // volume. These tests use only the gradient and drop the totals.
    std::vector<float> totals(reduction_blocks(voxel_count(e)));
    // A budget of 0 takes the default for the volume's size; a positive one lets a test force
    // narrower chunks.
    const GradientPlan plan(e, omp_get_max_threads(),
                            scratch_budget > 0 ? scratch_budget : gradient_scratch_floats(voxel_count(e)));
    const EdgeWeight weight{delta};
    gradient_sweep(u.v.data(), g.data(), totals.data(), plan,
                   [&](const float* v, float* out, float* t, const GradientPlan& p, int64_t chunk, int64_t z0,
                       int64_t z1, int thread) {
                       march_chunk(v, out, t, p, chunk, z0, z1, weight, h, outside_term(weight), thread);
                   });
    return g;
}

}  // namespace

TEST(EdgeWeight, ConstantAndExponentialAccuracy)
{
    // Ties the shared constant to the literal in edge_weight above, which the reference uses.
    EXPECT_EQ(ref::bits(kNegLog2e), 0xBFB8AA3Bu);
    // The CPU's power of two against the correctly rounded one, over every 61st float of
    // the arguments the weights take, [-160, 0], subnormal results included.
    int64_t worst = 0;
    const uint32_t last = ref::bits(-160.0f);
    // For negative floats the bit pattern grows with the magnitude, so counting up from 0x80000000
    // (-0) walks in order down to -160, in about 18.5 million samples.
    for (uint32_t b = 0x80000000u; b <= last; b += 61) {
        float a;
        std::memcpy(&a, &b, sizeof a);
        const float exact = static_cast<float>(std::exp2(static_cast<double>(a)));
        // Both results are non-negative, so the difference of their bit patterns counts the
        // representable steps between them, across the subnormal range too. Widening to 64 bits
        // keeps the subtraction signed.
        worst = std::max(worst, std::abs(int64_t{ref::bits(tv_exp2_approx(a))} - int64_t{ref::bits(exact)}));
    }
    std::printf("largest difference of the CPU exp2 from the correctly rounded one: %lld ulp\n",
                static_cast<long long>(worst));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(tv_exp2_approx(-0.0f), 1.0f);
    EXPECT_EQ(tv_exp2_approx(-1.0f), 0.5f);
    EXPECT_EQ(tv_exp2_approx(-149.0f), 0x1p-149f);
    // Compared as bits because a float comparison would also accept -0.
    EXPECT_EQ(ref::bits(tv_exp2_approx(-INFINITY)), 0u);
    EXPECT_TRUE(std::isnan(tv_exp2_approx(NAN)));
}

TEST(WeightedGradient, CentreSpikeDeltaOne)
{
    ref::Volume u{5, 5, 5, std::vector<float>(125, 0.0f)};
    u.at(2, 2, 2) = 1.0f;
    const ref::Volume g{5, 5, 5, weighted_gradient(u, 1.0f)};
    // Each nonzero difference is 1 in size, with weight w = exp(-1). A voxel with one such
    // difference contributes w / sqrt(w) = exp(-0.5), about 0.607.
    const double s = std::exp(-0.5);
    // The centre's own term has three differences and gives 3w / sqrt(3w) = sqrt(3) * s; the three
    // voxels after it add s each, about 2.870 in all.
    EXPECT_NEAR(g.at(2, 2, 2), (3 + std::sqrt(3.0)) * s, 1e-5);
    for (auto [x, y, z] : {std::array<int, 3>{3, 2, 2}, {2, 3, 2}, {2, 2, 3}})
        EXPECT_NEAR(g.at(x, y, z), -s, 1e-6);
    // The voxels before the centre appear only in the centre's term, under its root of three
    // differences, hence the division by sqrt(3).
    for (auto [x, y, z] : {std::array<int, 3>{1, 2, 2}, {2, 1, 2}, {2, 2, 1}})
        EXPECT_NEAR(g.at(x, y, z), -s / std::sqrt(3.0), 1e-6);
    int nonzero = 0;
    for (float x : g.v)
        nonzero += x != 0.0f;
    EXPECT_EQ(nonzero, 7);
    EXPECT_EQ(ref::first_mismatch(g.v, ref::gradient(u, edge_weight, 1.0f, false)), -1);
}

// A budget that splits the rows into columns: each column's weights start at its own first
// voxel, on the unit grid and on others.
TEST(WeightedGradient, ChunksOfColumnsGiveTheSameBits)
{
    const ref::Volume u = ref::random_volume(700, 4, 3, 21, 0.05f);
    // Scaled by the thread count, so that each thread's share is 1900 floats on any machine.
    const int64_t budget = omp_get_max_threads() * 19 * 100;
    EXPECT_EQ(ref::first_mismatch(weighted_gradient(u, 0.02f, budget), ref::gradient(u, edge_weight, 0.02f, false)),
              -1);
    EXPECT_EQ(ref::first_mismatch(weighted_gradient(u, 0.02f, budget, Spacing{2.0f, 1.0f, 0.5f}),
                                  ref::gradient(u, edge_weight, 0.02f, false, ref::Steps{2.0f, 1.0f, 0.5f})),
              -1);
}

TEST(WeightedGradient, TwoVoxelFormula)
{
    const float a = 0.25f, b = 1.5f, delta = 2.0f;
    const ref::Volume u{2, 1, 1, {a, b}};
    const std::vector<float> g = weighted_gradient(u, delta);
    const float d = b - a, w = edge_weight(d, delta);
    // Here d = 1.25, w is about 0.677 and the value about 0.823. The grouping d * (d * w) matters,
    // since the results are compared as bits.
    const float value = (d * w) / (std::sqrt(d * (d * w)) + 1e-8f);
    EXPECT_EQ(ref::bits(g[0]), ref::bits(-value));
    EXPECT_EQ(ref::bits(g[1]), ref::bits(value));
}

TEST(AwPocsTv, MatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int steps;
        float delta;
    };
    for (const Case& c :
         {Case{10, 10, 10, 3, 0.5f}, Case{1025, 1, 1, 2, 0.3f}, Case{7, 13, 21, 4, 1.0f}, Case{1, 40, 30, 2, 0.5f},
          Case{40, 30, 1, 2, 0.5f}, Case{1, 1, 1, 2, 0.5f}, Case{129, 97, 85, 1, 0.4f}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.ny * 5 + c.nz));
        const ref::Volume expected = ref::descent(img, 0.75f, c.steps, edge_weight, c.delta);
        for (const Driver& driver : kDrivers) {
            EXPECT_EQ(ref::first_mismatch(run_aw_pocs_tv(driver, img, 0.75f, c.steps, c.delta).v, expected.v), -1)
                << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz;
        }
    }
}

// On a grid of steps (2, 1, 0.5) the weights are those of the differences over their steps.
TEST(AwPocsTv, SpacedGridMatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int steps;
        float delta;
    };
    const ref::Steps h{2.0f, 1.0f, 0.5f};
    for (const Case& c : {Case{10, 10, 10, 3, 0.5f}, Case{1025, 1, 1, 2, 0.3f}, Case{7, 13, 21, 4, 1.0f},
                          Case{40, 30, 1, 2, 0.5f}, Case{1, 1, 1, 2, 0.5f}, Case{67, 45, 9, 2, 0.4f}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.ny * 3 + c.nz));
        const ref::Volume expected = ref::descent(img, 0.75f, c.steps, edge_weight, c.delta, h);
        for (const Driver& driver : kDrivers) {
            const ref::Volume out = run_aw_pocs_tv(driver, img, 0.75f, c.steps, c.delta, {h.x, h.y, h.z});
            EXPECT_EQ(ref::first_mismatch(out.v, expected.v), -1)
                << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz;
        }
    }
}

// delta = +-Inf weighs every difference by exactly 1: the result of the unweighted descent.
TEST(AwPocsTv, InfiniteDeltaIsUnweightedAndSignDoesNotMatter)
{
    const ref::Volume img = ref::random_volume(13, 11, 9, 21);
    ref::Volume plain{13, 11, 9, std::vector<float>(img.v.size())};
    const int64_t size[3] = {13, 11, 9};
    pocs_tv_cpu(img.v.data(), plain.v.data(), 0.5f, tvreg::kUnitSpacing.data(), size, 4);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        // Any finite difference over an infinite delta is a zero, and the power of two of -0 is
        // exactly 1, so bit equality can be asked for.
        EXPECT_EQ(ref::first_mismatch(run_aw_pocs_tv(d, img, 0.5f, 4, INFINITY).v, plain.v), -1);
        EXPECT_EQ(ref::first_mismatch(run_aw_pocs_tv(d, img, 0.5f, 4, -INFINITY).v, plain.v), -1);
        EXPECT_EQ(
            ref::first_mismatch(run_aw_pocs_tv(d, img, 0.5f, 4, -0.3f).v, run_aw_pocs_tv(d, img, 0.5f, 4, 0.3f).v), -1);
    }
}

TEST(AwPocsTv, UnchangedVolumes)
{
    const ref::Volume noisy = ref::random_volume(6, 5, 4, 17);
    const ref::Volume flat{6, 5, 4, std::vector<float>(120, 0.02f)};
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        // The output buffer starts as zeros, so with no steps to run the driver must still copy
        // the image into it.
        EXPECT_EQ(ref::first_mismatch(run_aw_pocs_tv(d, noisy, 1.0f, 0, 0.5f).v, noisy.v), -1);
        EXPECT_EQ(ref::first_mismatch(run_aw_pocs_tv(d, noisy, 1.0f, -3, 0.5f).v, noisy.v), -1);
        // All differences are zero, so the gradient and its norm are zero too, and five steps must
        // neither move the volume nor bring in NaN.
        EXPECT_EQ(ref::first_mismatch(run_aw_pocs_tv(d, flat, 1.0f, 5, 0.5f).v, flat.v), -1);
    }
}
