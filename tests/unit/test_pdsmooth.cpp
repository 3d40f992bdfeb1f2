#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tvreg/tvreg.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_fields.h"
#include "cpu/pdsmooth_sweep.h"
#include "drivers.h"
#include "gpu/gpu_drivers.h"
#include "math/pd_updates.h"
#include "reference.h"

using namespace tvreg::detail;

namespace {

// The denoiser written out from its definition, one voxel at a time.
struct PdReference {
    ref::Volume u, pz, py, px;
    const ref::Volume& f;
    float lambda, dz, dy, dx;
    // The box of the primal updates and the norm of the TV.
    float lower = -INFINITY, upper = INFINITY;
    bool anisotropic = false;
    // A data weight per voxel (empty: lambda everywhere).
    std::vector<float> weights;

    PdReference(const ref::Volume& img, float lam, float sx, float sy, float sz)
        : u(img), pz(zeros(img)), py(zeros(img)), px(zeros(img)), f(img), lambda(lam), dz(sz), dy(sy), dx(sx)
    {
    }

    static ref::Volume zeros(const ref::Volume& v) { return {v.nx, v.ny, v.nz, std::vector<float>(v.v.size())}; }

    void step_u(float theta)
    {
        for (int64_t z = 0; z < u.nz; ++z)
            for (int64_t y = 0; y < u.ny; ++y)
                for (int64_t x = 0; x < u.nx; ++x) {
                    const float tz = (z > 0 ? pz.at(x, y, z) - pz.at(x, y, z - 1) : pz.at(x, y, z)) / dz;
                    const float ty = (y > 0 ? py.at(x, y, z) - py.at(x, y - 1, z) : py.at(x, y, z)) / dy;
                    const float tx = (x > 0 ? px.at(x, y, z) - px.at(x - 1, y, z) : px.at(x, y, z)) / dx;
                    const float div = ((0.0f + tz) + ty) + tx;
                    const float w = weights.empty() ? lambda : weights[static_cast<size_t>((z * u.ny + y) * u.nx + x)];
                    const float a = tv_fma(div, 1.0f / w, f.at(x, y, z));
                    u.at(x, y, z) = std::min(std::max(tv_fma(1.0f - theta, u.at(x, y, z), a * theta), lower), upper);
                }
    }

    void step_p(float tau)
    {
        for (int64_t z = 0; z < u.nz; ++z)
            for (int64_t y = 0; y < u.ny; ++y)
                for (int64_t x = 0; x < u.nx; ++x) {
                    const float c = u.at(x, y, z);
                    const float gz = z + 1 < u.nz ? (u.at(x, y, z + 1) - c) / dz : 0.0f;
                    const float gy = y + 1 < u.ny ? (u.at(x, y + 1, z) - c) / dy : 0.0f;
                    const float gx = x + 1 < u.nx ? (u.at(x + 1, y, z) - c) / dx : 0.0f;
                    const float qz = tv_fma(gz, tau, pz.at(x, y, z));
                    const float qy = tv_fma(gy, tau, py.at(x, y, z));
                    const float qx = tv_fma(gx, tau, px.at(x, y, z));
                    if (anisotropic) {
                        pz.at(x, y, z) = std::min(std::max(qz, -1.0f), 1.0f);
                        py.at(x, y, z) = std::min(std::max(qy, -1.0f), 1.0f);
                        px.at(x, y, z) = std::min(std::max(qx, -1.0f), 1.0f);
                        continue;
                    }
                    const float n = std::sqrt(tv_fma(qx, qx, tv_fma(qz, qz, qy * qy)));
                    const float m = std::isnan(n) || n < 1.0f ? 1.0f : n;
                    pz.at(x, y, z) = qz / m;
                    py.at(x, y, z) = qy / m;
                    px.at(x, y, z) = qx / m;
                }
    }

    void run(int iterations)
    {
        for (int i = 0; i < iterations; ++i) {
            const float tau = float(i) * 0.02f + 0.3f;
            const float theta = (1.0f / 6.0f - 5.0f / (float(i) + 15.0f)) * (1.0f / tau);
            step_u(theta);
            step_p(tau);
        }
    }
};

const auto kDrivers = TV_TEST_DRIVERS(tvdenoising_cpu, tvdenoising_cuda);
using Driver = NamedDriver<decltype(tvdenoising_cpu)>;

ref::Volume run_tvdenoising(const Driver& driver, const ref::Volume& img, tvreg::SmoothParams params)
{
    ref::Volume out{img.nx, img.ny, img.nz, std::vector<float>(img.v.size())};
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    driver.run(img.v.data(), out.v.data(), params, size, tvreg::run_to_the_end());
    return out;
}

ref::Volume run_tvdenoising(const Driver& driver, const ref::Volume& img, float lambda, int32_t iterations,
                            std::array<float, 3> spacing = {1.0f, 1.0f, 1.0f})
{
    return run_tvdenoising(driver, img, tvreg::SmoothParams{lambda, iterations, spacing});
}

DualVector project(float px, float py, float pz)
{
    float u[1] = {0.0f};
    float x[1] = {px}, y[1] = {py}, z[1] = {pz};
    const PdFields a{nullptr, u, x, y, z, Extents{1, 1, 1}, 1.0f};
    return update_p_voxel(a, 0.5f, 0, Neighbours{false, false, false}, Spacing{1.0f, 1.0f, 1.0f});
}

}  // namespace

TEST(Schedule, ValuesAndProductForm)
{
    EXPECT_EQ(pd_step_sizes(0).tau, 0.3f);
    EXPECT_NEAR(pd_step_sizes(0).theta, -0.5556, 1e-4);
    EXPECT_EQ(pd_step_sizes(15).theta, 0.0f);
    EXPECT_NEAR(pd_step_sizes(16).theta, 8.67e-3, 1e-5);
    EXPECT_NEAR(pd_step_sizes(99).tau, 2.28, 1e-6);
    EXPECT_NEAR(pd_step_sizes(99).theta, 5.39e-2, 1e-4);
    // theta is a product with 1/tau: the quotient form differs in the last bit here.
    for (int i : {0, 4, 7, 16}) {
        const StepSizes s = pd_step_sizes(i);
        const float quotient = (1.0f / 6.0f - 5.0f / (float(i) + 15.0f)) / s.tau;
        const int64_t ulps = int64_t{ref::bits(s.theta)} - int64_t{ref::bits(quotient)};
        EXPECT_EQ(std::abs(ulps), 1) << "i = " << i;
    }
}

TEST(UpdateP, ProjectsIntoUnitBall)
{
    const DualVector long_one = project(4.0f, 0.0f, 3.0f);
    EXPECT_EQ(long_one.z, 0.6f);
    EXPECT_EQ(long_one.y, 0.0f);
    EXPECT_EQ(long_one.x, 0.8f);
    const DualVector short_one = project(0.5f, -0.4f, 0.3f);
    EXPECT_EQ(short_one.z, 0.3f);
    EXPECT_EQ(short_one.y, -0.4f);
    EXPECT_EQ(short_one.x, 0.5f);
    const DualVector with_nan = project(4.0f, 3.0f, NAN);
    EXPECT_TRUE(std::isnan(with_nan.z));
    EXPECT_EQ(with_nan.y, 3.0f);
    EXPECT_EQ(with_nan.x, 4.0f);
}

TEST(UpdateU, FirstPlaneDivergenceIsDividedBySpacing)
{
    // Two voxels along x, spacing 2: at x = 0 the divergence is px over the step.
    const float f[2] = {0.0f, 0.0f};
    float u[2] = {0.0f, 0.0f}, zero[2] = {0.0f, 0.0f}, px[2] = {1.0f, 3.0f};
    const Spacing h{2.0f, 1.0f, 1.0f};
    // theta 1 and lambda 1: u becomes f + div.
    const PdFields pair{f, u, px, zero, zero, Extents{2, 1, 1}, 1.0f};
    EXPECT_EQ(update_u_voxel(pair, 1.0f, 0, Neighbours{false, false, false}, h), 0.5f);
    EXPECT_EQ(update_u_voxel(pair, 1.0f, 1, Neighbours{true, false, false}, h), 1.0f);
    // theta 0 leaves u as it is; with a zero dual field u becomes (1 - theta) u + theta f.
    const float f1[1] = {0.2f};
    float u1[1] = {0.7f}, z1[1] = {0.0f};
    const PdFields one{f1, u1, z1, z1, z1, Extents{1, 1, 1}, 3.0f};
    EXPECT_EQ(update_u_voxel(one, 0.0f, 0, Neighbours{false, false, false}, h), 0.7f);
    EXPECT_EQ(update_u_voxel(one, 0.25f, 0, Neighbours{false, false, false}, h), tv_fma(0.75f, 0.7f, 0.2f * 0.25f));
}

// The divergence is the negative adjoint of the forward-difference gradient on any grid:
// sum(grad u . p) = -sum(u div p) for every u and every p that is zero on the last plane of
// its axis (as the iterations keep it), which makes the iterations' fixed point the
// minimiser of that grid's TV problem.
TEST(UpdateU, DivergenceIsTheNegativeAdjointOfTheGradient)
{
    const int64_t nx = 5, ny = 4, nz = 3;
    const Extents e{nx, ny, nz};
    const ref::Volume u = ref::random_volume(nx, ny, nz, 3);
    ref::Volume px = ref::random_volume(nx, ny, nz, 4), py = ref::random_volume(nx, ny, nz, 5),
                pz = ref::random_volume(nx, ny, nz, 6);
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                px.at(x, y, z) = x + 1 < nx ? px.at(x, y, z) : 0.0f;
                py.at(x, y, z) = y + 1 < ny ? py.at(x, y, z) : 0.0f;
                pz.at(x, y, z) = z + 1 < nz ? pz.at(x, y, z) : 0.0f;
            }
    const Spacing h{2.0f, 1.0f, 0.5f};
    std::vector<float> zero(u.v.size(), 0.0f), ucopy(u.v);
    // theta 1, lambda 1 and f = 0: the primal update is the divergence itself.
    const PdFields a{zero.data(), ucopy.data(), px.v.data(), py.v.data(), pz.v.data(), e, 1.0f};
    double grad_dot_p = 0, u_dot_div = 0;
    for (int64_t z = 0; z < nz; ++z)
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t x = 0; x < nx; ++x) {
                const int64_t i = voxel_index(x, y, z, e);
                const double c = u.v[i];
                const double gx = x + 1 < nx ? (u.at(x + 1, y, z) - c) / h.dx : 0.0;
                const double gy = y + 1 < ny ? (u.at(x, y + 1, z) - c) / h.dy : 0.0;
                const double gz = z + 1 < nz ? (u.at(x, y, z + 1) - c) / h.dz : 0.0;
                grad_dot_p += gx * px.v[i] + gy * py.v[i] + gz * pz.v[i];
                u_dot_div += c * update_u_voxel(a, 1.0f, i, Neighbours{x > 0, y > 0, z > 0}, h);
            }
    EXPECT_NEAR(grad_dot_p, -u_dot_div, 1e-5 * (std::fabs(grad_dot_p) + 1.0));
    EXPECT_GT(std::fabs(grad_dot_p), 1.0);
}

TEST(Tvdenoising, MatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int iterations;
        float lambda;
        std::array<float, 3> spacing;
    };
    for (const Case& c : {Case{10, 10, 10, 20, 15.0f, {1, 1, 1}}, Case{7, 13, 21, 18, 4.0f, {1, 1, 1}},
                          Case{1, 23, 17, 5, 15.0f, {1, 1, 1}}, Case{23, 1, 17, 5, 0.5f, {1, 1, 1}},
                          Case{23, 17, 1, 5, 15.0f, {1, 1, 1}}, Case{1, 1, 1, 3, 15.0f, {1, 1, 1}},
                          Case{9, 8, 11, 6, 2.0f, {2.0f, 0.5f, 3.0f}}, Case{10, 10, 10, 20, 15.0f, {2.0f, 1.0f, 0.5f}},
                          Case{1, 23, 17, 5, 4.0f, {2.0f, 1.0f, 0.5f}}, Case{23, 17, 1, 5, 4.0f, {2.0f, 1.0f, 0.5f}},
                          Case{101, 67, 33, 2, 15.0f, {1, 1, 1}}, Case{1025, 40, 21, 3, 15.0f, {1, 1, 1}}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 31 * c.nz));
        PdReference expected(img, c.lambda, c.spacing[0], c.spacing[1], c.spacing[2]);
        expected.run(c.iterations);
        for (const Driver& driver : kDrivers) {
            const ref::Volume out = run_tvdenoising(driver, img, c.lambda, c.iterations, c.spacing);
            EXPECT_EQ(ref::first_mismatch(out.v, expected.u.v), -1)
                << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz;
        }
    }
}

// The single-volume sweep of several iterations at a time, called on 1, 2, 3, 8 and 15
// threads (each call on a thread of its own, whose team starts at the threads it is given):
// a volume thinner than a block's iterations, slabs that the planes do not fill evenly and
// slabs of one plane (which hold a block to fewer iterations), one plane, rows swept in bands
// (a wide volume), counts that end in a shorter block, and the bounds, the anisotropic norm,
// a weight per voxel and a grid of steps; and a run stopped by its control after a block,
// whose result is that of the iterations it reported.
TEST(Tvdenoising, BlockedSweepMatchesReferenceOnEveryThreadCount)
{
    struct Case {
        int64_t nx, ny, nz;
        int iterations;
        float lower, upper;
        bool anisotropic, weights;
        std::array<float, 3> spacing;
    };
    const float inf = INFINITY;
    // The table reaches the sweep's branches: more iterations per block than planes, and bands.
    EXPECT_GT(sweep_block(Extents{9, 7, 3}, 5, 1).iterations, 3);
    EXPECT_LT(sweep_block(Extents{2049, 24, 5}, 5, 1).band_rows, 24);
    EXPECT_LT(sweep_block(Extents{2049, 24, 5}, 5, 15).band_rows, 24);
    struct StopAfter final : tvreg::RunControl {
        explicit StopAfter(int32_t n) : least(n) {}
        bool proceed(int32_t done, int32_t) override
        {
            told = done;
            return done < least;
        }
        int32_t least;
        int32_t told = 0;
    };
    for (const Case& c : {Case{9, 7, 3, 23, -inf, inf, false, false, {1, 1, 1}},
                          Case{13, 9, 16, 17, -0.2f, 0.6f, false, false, {1, 1, 1}},
                          Case{6, 5, 47, 12, -inf, inf, true, true, {1, 1, 1}},
                          Case{23, 17, 1, 23, -inf, 0.3f, false, true, {2.0f, 1.0f, 0.5f}},
                          Case{2049, 24, 5, 9, -inf, inf, true, false, {1, 1, 1}},
                          Case{11, 6, 40, 13, -0.4f, 0.5f, true, true, {2.0f, 0.5f, 3.0f}}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.ny + 7 * c.nz));
        const size_t n = img.v.size();
        std::vector<float> map;
        if (c.weights) {
            const ref::Volume w = ref::random_volume(c.nx, c.ny, c.nz, 5u, 3.0f);
            for (float v : w.v) {
                map.push_back(2.0f + std::fabs(v));
            }
        }
        std::map<int, std::vector<float>> references;  // by iterations
        auto reference = [&](int iterations) -> const std::vector<float>& {
            if (references.count(iterations) == 0) {
                PdReference expected(img, 4.0f, c.spacing[0], c.spacing[1], c.spacing[2]);
                expected.lower = c.lower;
                expected.upper = c.upper;
                expected.anisotropic = c.anisotropic;
                expected.weights = map;
                expected.run(iterations);
                references[iterations] = expected.u.v;
            }
            return references[iterations];
        };
        // The iterations on `threads` threads, u after them, and whether control stopped them.
        auto sweep = [&](int threads, tvreg::RunControl& control, bool& stopped) {
            std::vector<float> u(img.v), px(n), py(n), pz(n);
            const PdFields a{img.v.data(),
                             u.data(),
                             px.data(),
                             py.data(),
                             pz.data(),
                             Extents{c.nx, c.ny, c.nz},
                             4.0f,
                             TvProblem{c.lower, c.upper, c.anisotropic},
                             map.empty() ? nullptr : map.data()};
            std::thread([&] {
                try {
                    pd_slab_iterations(a, 0, c.nz, spacing_from(c.spacing.data()), c.iterations, threads, control,
                                       nullptr);
                    stopped = false;
                } catch (const tvreg::Stopped&) {
                    stopped = true;
                }
            }).join();
            return u;
        };
        const std::vector<float>& expected = reference(c.iterations);
        for (int threads : {1, 2, 3, 8, 15}) {
            SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << ", " << threads << " threads");
            bool stopped = true;
            EXPECT_EQ(ref::first_mismatch(sweep(threads, tvreg::run_to_the_end(), stopped), expected), -1);
            EXPECT_FALSE(stopped);
            StopAfter control(c.iterations / 2);
            const std::vector<float> partial = sweep(threads, control, stopped);
            EXPECT_TRUE(stopped);
            EXPECT_GE(control.told, c.iterations / 2);
            EXPECT_LT(control.told, c.iterations);
            EXPECT_EQ(ref::first_mismatch(partial, reference(control.told)), -1) << control.told << " iterations";
        }
    }
}

// Through the API, which on a GPU-only build computes nothing without a GPU.
#ifndef TV_BACKEND_CUDA
// A data weight per voxel: a constant array gives the scalar's bits, and weights of either
// sign (pdsmooth keeps a negative one) give the reference's, through the drivers and the
// API; weights the scalar's rule refuses are refused, among them one near 0 between a
// negative least and a positive largest entry.
TEST(Tvdenoising, WeightPerVoxelMatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int iterations;
        float lambda;
    };
    for (const Case& c : {Case{10, 10, 10, 20, 15.0f}, Case{7, 13, 21, 9, 4.0f}, Case{1, 23, 17, 5, 15.0f},
                          Case{23, 17, 1, 6, 2.0f}, Case{1025, 4, 3, 3, 15.0f}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 7 * c.nz));
        const std::vector<float> constant(img.v.size(), c.lambda);
        std::vector<float> map = ref::random_volume(c.nx, c.ny, c.nz, 4, c.lambda).v;
        for (float& w : map)
            w += w < 0.0f ? -0.5f * c.lambda : 0.5f * c.lambda;
        PdReference expected(img, c.lambda, 1.0f, 1.0f, 1.0f);
        expected.weights = map;
        expected.run(c.iterations);
        tvreg::SmoothParams p{c.lambda, c.iterations};
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(::testing::Message() << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz);
            p.lambda_map = constant.data();
            EXPECT_EQ(ref::first_mismatch(run_tvdenoising(driver, img, p).v,
                                          run_tvdenoising(driver, img, c.lambda, c.iterations).v),
                      -1);
            p.lambda_map = map.data();
            EXPECT_EQ(ref::first_mismatch(run_tvdenoising(driver, img, p).v, expected.u.v), -1);
        }
        std::vector<float> out(img.v.size());
        tvreg::pdsmooth(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, out.data(), p);
        EXPECT_EQ(ref::first_mismatch(out, expected.u.v), -1) << "API";
    }
    const ref::Volume img = ref::random_volume(5, 4, 3, 2);
    for (const float bad : {std::nanf(""), INFINITY, 0.0f, 1e-30f}) {
        std::vector<float> map(img.v.size(), 10.0f), out(img.v.size(), 7.0f);
        map[0] = -10.0f;
        map[31] = bad;
        tvreg::SmoothParams p = tvreg::pdsmooth_params(10.0, 10);
        p.lambda_map = map.data();
        EXPECT_THROW(tvreg::pdsmooth(tvreg::VolumeView{img.v.data(), 5, 4, 3}, out.data(), p), std::invalid_argument)
            << bad;
        EXPECT_EQ(out[0], 7.0f);
    }
}
#endif

// Bounds that cut the volume from below, above or both (and one value), and the anisotropic
// TV, alone and together, on shapes that reach the sweep's every branch (a single row, a
// single plane, odd and even iteration counts) and on a spaced grid.
TEST(Tvdenoising, BoundsAndAnisotropicNormMatchReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        int iterations;
        float lower, upper;
        bool anisotropic;
        std::array<float, 3> spacing;
    };
    const float inf = INFINITY;
    for (const Case& c :
         {Case{10, 10, 10, 20, 0.0f, inf, false, {1, 1, 1}}, Case{7, 13, 21, 17, -inf, 0.3f, false, {1, 1, 1}},
          Case{1, 23, 17, 6, -0.2f, 0.4f, true, {1, 1, 1}}, Case{23, 1, 17, 5, -inf, inf, true, {1, 1, 1}},
          Case{23, 17, 1, 5, 0.1f, 0.1f, false, {1, 1, 1}}, Case{1, 1, 1, 3, -0.5f, 0.5f, true, {1, 1, 1}},
          Case{9, 8, 11, 6, -0.3f, inf, true, {2.0f, 0.5f, 3.0f}}, Case{101, 67, 5, 2, -0.5f, 0.5f, true, {1, 1, 1}}}) {
        SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << " [" << c.lower << ", " << c.upper
                                          << "]" << (c.anisotropic ? " anisotropic" : ""));
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 7 * c.nz));
        PdReference expected(img, 4.0f, c.spacing[0], c.spacing[1], c.spacing[2]);
        expected.lower = c.lower;
        expected.upper = c.upper;
        expected.anisotropic = c.anisotropic;
        expected.run(c.iterations);
        tvreg::SmoothParams params{4.0f,      c.iterations,
                                   c.spacing, c.lower,
                                   c.upper,   c.anisotropic ? tvreg::TvNorm::Anisotropic : tvreg::TvNorm::Isotropic};
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(driver.name);
            const ref::Volume out = run_tvdenoising(driver, img, params);
            EXPECT_EQ(ref::first_mismatch(out.v, expected.u.v), -1);
            EXPECT_GE(*std::min_element(out.v.begin(), out.v.end()), c.lower);
            EXPECT_LE(*std::max_element(out.v.begin(), out.v.end()), c.upper);
        }
    }
}

TEST(UpdateP, AnisotropicNormProjectsEachComponent)
{
    float u[1] = {0.0f};
    float x[1] = {4.0f}, y[1] = {-0.4f}, z[1] = {-3.0f};
    PdFields a{nullptr, u, x, y, z, Extents{1, 1, 1}, 1.0f};
    a.problem.anisotropic = true;
    const DualVector p = update_p_voxel(a, 0.5f, 0, Neighbours{false, false, false}, Spacing{1.0f, 1.0f, 1.0f});
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, -0.4f);
    EXPECT_EQ(p.z, -1.0f);
    z[0] = NAN;
    EXPECT_TRUE(std::isnan(update_p_voxel(a, 0.5f, 0, Neighbours{false, false, false}, UnitSpacing{}).z));
}

TEST(Tvdenoising, FewIterations)
{
    const ref::Volume img = ref::random_volume(6, 5, 4, 5);
    for (const Driver& d : kDrivers) {
        SCOPED_TRACE(d.name);
        for (int32_t none : {0, -1})
            EXPECT_EQ(ref::first_mismatch(run_tvdenoising(d, img, 15.0f, none).v, img.v), -1);
        // One iteration with a zero dual field: (1 - theta_0) f + theta_0 f.
        const ref::Volume one = run_tvdenoising(d, img, 15.0f, 1);
        const float theta = pd_step_sizes(0).theta;
        for (size_t i = 0; i < img.v.size(); ++i)
            EXPECT_EQ(ref::bits(one.v[i]), ref::bits(tv_fma(1.0f - theta, img.v[i], img.v[i] * theta)));
    }
}

// The dual fields start from the storage's zeros, so storage must come zero-filled even
// where an earlier field has just been released: on small fields and on mapped ones.
TEST(FieldStorage, ZeroFilledAfterReuse)
{
    for (int64_t floats : {int64_t{1000}, int64_t{3} << 20}) {
        SCOPED_TRACE(floats);
        {
            const FieldStorage used(floats);
            std::fill(used.get(), used.get() + floats, 1.5f);
        }
        const FieldStorage fresh(floats);
        EXPECT_EQ(std::count(fresh.get(), fresh.get() + floats, 0.0f), floats);
    }
}
