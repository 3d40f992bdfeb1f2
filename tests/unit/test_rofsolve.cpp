#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "tvreg/tvreg.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_threads.h"
#include "cpu/rof_gap.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include "drivers.h"
#include "gpu/gpu_drivers.h"
#include "math/rof_updates.h"
#include "reference.h"

using namespace tvreg::detail;

namespace {

// rofsolve written out from its definition on the grid h, one voxel at a time, with the
// gap summed as the GPU sums it: per plane in blocks of 1024 voxels, the planes' totals
// after.
struct RofReference {
    ref::Volume u, ubar, pz, py, px;
    const ref::Volume& f;
    float lambda;
    ref::Steps h;
    float tau, sigma, gamma;
    // The box of the result and the norm of the TV.
    float lower, upper;
    bool anisotropic;
    // A data weight per voxel (empty: lambda everywhere, which is then the least of them).
    std::vector<float> weights;

    RofReference(const ref::Volume& img, float lam, ref::Steps steps = {}, float low = -INFINITY, float high = INFINITY,
                 bool l1 = false, std::vector<float> map = {})
        : u(img), ubar(img), pz(zeros(img)), py(zeros(img)), px(zeros(img)), f(img), lambda(lam), h(steps), lower(low),
          upper(high), anisotropic(l1), weights(std::move(map))
    {
        if (!weights.empty())
            lambda = *std::min_element(weights.begin(), weights.end());
        // |grad|^2 <= 4 (1/hx^2 + 1/hy^2 + 1/hz^2), 12 on the unit grid.
        const float bound = 4.0f * ((1.0f / (h.x * h.x) + 1.0f / (h.y * h.y)) + 1.0f / (h.z * h.z));
        tau = 1.0f / lambda;
        sigma = 1.0f / (bound * tau);
        gamma = lambda * 0.25f;
    }

    static ref::Volume zeros(const ref::Volume& v) { return {v.nx, v.ny, v.nz, std::vector<float>(v.v.size())}; }

    float div(int64_t x, int64_t y, int64_t z) const
    {
        const float tz = (z > 0 ? pz.at(x, y, z) - pz.at(x, y, z - 1) : pz.at(x, y, z)) / h.z;
        const float ty = (y > 0 ? py.at(x, y, z) - py.at(x, y - 1, z) : py.at(x, y, z)) / h.y;
        const float tx = (x > 0 ? px.at(x, y, z) - px.at(x - 1, y, z) : px.at(x, y, z)) / h.x;
        return ((0.0f + tz) + ty) + tx;
    }

    std::array<float, 3> grad(const ref::Volume& v, int64_t x, int64_t y, int64_t z) const
    {
        const float c = v.at(x, y, z);
        return {x + 1 < v.nx ? (v.at(x + 1, y, z) - c) / h.x : 0.0f,
                y + 1 < v.ny ? (v.at(x, y + 1, z) - c) / h.y : 0.0f,
                z + 1 < v.nz ? (v.at(x, y, z + 1) - c) / h.z : 0.0f};
    }

    void iterate()
    {
        const float tl = tau * lambda;
        const float theta = tl / (1.0f + tl);
        const float omega = 1.0f / std::sqrt(1.0f + 2.0f * gamma * tau);
        const float tau_k = tau;
        tau = tau * omega;
        sigma = sigma / omega;
        step(theta, omega, sigma, tau_k);
    }

    float weight(int64_t x, int64_t y, int64_t z) const
    {
        return weights.empty() ? lambda : weights[static_cast<size_t>((z * u.ny + y) * u.nx + x)];
    }

    // The dual field `start`: its x, y and z components one after another.
    void load_dual(const std::vector<float>& start)
    {
        const size_t n = u.v.size();
        std::copy_n(start.begin(), n, px.v.begin());
        std::copy_n(start.begin() + n, n, py.v.begin());
        std::copy_n(start.begin() + 2 * n, n, pz.v.begin());
    }

    // A warm start from `start`: the step of primal weight 1, no extrapolation and no dual
    // step, which makes u = f + div p / lambda and projects p into the unit ball.
    void start_from(const std::vector<float>& start)
    {
        load_dual(start);
        step(1.0f, 0.0f, 0.0f);
    }

    std::vector<float> dual() const
    {
        std::vector<float> p(px.v);
        p.insert(p.end(), py.v.begin(), py.v.end());
        p.insert(p.end(), pz.v.begin(), pz.v.end());
        return p;
    }

    // One iteration with the primal weight theta (with weights per voxel: tau_k w / (1 +
    // tau_k w) of each voxel's w, unless tau_k is 0), extrapolation omega and dual step.
    void step(float theta, float omega, float dual_step, float tau_k = 0.0f)
    {
        for (int64_t z = 0; z < u.nz; ++z)
            for (int64_t y = 0; y < u.ny; ++y)
                for (int64_t x = 0; x < u.nx; ++x) {
                    const float w = weight(x, y, z);
                    const float tl = tau_k * w;
                    const float th = weights.empty() || tau_k == 0.0f ? theta : tl / (1.0f + tl);
                    const float a = tv_fma(div(x, y, z), 1.0f / w, f.at(x, y, z));
                    const float next = std::min(std::max(tv_fma(1.0f - th, u.at(x, y, z), a * th), lower), upper);
                    ubar.at(x, y, z) = next + omega * (next - u.at(x, y, z));
                    u.at(x, y, z) = next;
                }
        for (int64_t z = 0; z < u.nz; ++z)
            for (int64_t y = 0; y < u.ny; ++y)
                for (int64_t x = 0; x < u.nx; ++x) {
                    const std::array<float, 3> g = grad(ubar, x, y, z);
                    const float qx = tv_fma(g[0], dual_step, px.at(x, y, z));
                    const float qy = tv_fma(g[1], dual_step, py.at(x, y, z));
                    const float qz = tv_fma(g[2], dual_step, pz.at(x, y, z));
                    if (anisotropic) {
                        px.at(x, y, z) = std::min(std::max(qx, -1.0f), 1.0f);
                        py.at(x, y, z) = std::min(std::max(qy, -1.0f), 1.0f);
                        pz.at(x, y, z) = std::min(std::max(qz, -1.0f), 1.0f);
                        continue;
                    }
                    const float n = std::sqrt(tv_fma(qx, qx, tv_fma(qz, qz, qy * qy)));
                    const float m = std::isnan(n) || n < 1.0f ? 1.0f : n;
                    px.at(x, y, z) = qx / m;
                    py.at(x, y, z) = qy / m;
                    pz.at(x, y, z) = qz / m;
                }
    }

    // Totals summed by one block of lanes, or taken as they are when there is one.
    static float sum_of_totals(const std::vector<float>& totals)
    {
        return totals.size() <= 1 ? totals[0] : ref::gpu_block(totals, 0, 1, false);
    }

    // A plane's values in blocks of 1024, then the blocks' totals.
    static float plane_total(const std::vector<float>& values)
    {
        const uint64_t blocks = (values.size() + 1023) / 1024;
        std::vector<float> partial(blocks);
        for (uint64_t b = 0; b < blocks; ++b)
            partial[b] = ref::gpu_block(values, b, blocks, false);
        return sum_of_totals(partial);
    }

    float relative_gap() const
    {
        std::vector<float> gap_planes, energy_planes;
        for (int64_t z = 0; z < u.nz; ++z) {
            std::vector<float> gaps, energies;
            for (int64_t y = 0; y < u.ny; ++y)
                for (int64_t x = 0; x < u.nx; ++x) {
                    const std::array<float, 3> g = grad(u, x, y, z);
                    const float length = anisotropic ? (std::fabs(g[2]) + std::fabs(g[1])) + std::fabs(g[0])
                                                     : std::sqrt(tv_fma(g[0], g[0], tv_fma(g[2], g[2], g[1] * g[1])));
                    const float dot = (g[0] * px.at(x, y, z) + g[1] * py.at(x, y, z)) + g[2] * pz.at(x, y, z);
                    const float c = u.at(x, y, z);
                    const float r = c - f.at(x, y, z);
                    const float lam = weight(x, y, z);
                    // The data term's share: lambda/2 ((u - w)^2 - (v - w)^2), v the box's point
                    // nearest to w = f + div p / lambda; infinite outside the box.
                    const float w = tv_fma(div(x, y, z), 1.0f / lam, f.at(x, y, z));
                    const float v = std::min(std::max(w, lower), upper);
                    const float data = c < lower || c > upper ? INFINITY : 0.5f * lam * ((v - c) * ((w - v) + (w - c)));
                    gaps.push_back((length - dot) + data);
                    energies.push_back(length + 0.5f * lam * (r * r));
                }
            gap_planes.push_back(plane_total(gaps));
            energy_planes.push_back(plane_total(energies));
        }
        const float gap = sum_of_totals(gap_planes);
        const float energy = sum_of_totals(energy_planes);
        return gap == 0.0f ? 0.0f : gap / energy;
    }

    tvreg::RofInfo run(float tol, int32_t max_iter)
    {
        int32_t done = 0;
        float gap = relative_gap();
        while (done < max_iter && !(tol > 0.0f && gap <= tol)) {
            for (int32_t i = 0; i < 10 && done < max_iter; ++i, ++done)
                iterate();
            gap = relative_gap();
        }
        return {done, gap};
    }
};

const auto kDrivers = TV_TEST_DRIVERS(rofsolve_cpu, rofsolve_cuda);
using Driver = NamedDriver<decltype(rofsolve_cpu)>;

struct RofRun {
    ref::Volume out;
    tvreg::RofInfo info;
};

RofRun run_rofsolve(const Driver& driver, const ref::Volume& img, const tvreg::RofParams& params,
                    tvreg::RofDual dual = {})
{
    RofRun r{{img.nx, img.ny, img.nz, std::vector<float>(img.v.size())}, {}};
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    r.info = driver.run(img.v.data(), r.out.v.data(), params, size, tvreg::run_to_the_end(), dual);
    return r;
}

// With weights per voxel (map), lambda is their least, as the API sets it for the drivers.
RofRun run_rofsolve(const Driver& driver, const ref::Volume& img, float lambda, float tol, int32_t max_iter,
                    ref::Steps h = {}, tvreg::RofDual dual = {}, const float* map = nullptr)
{
    tvreg::RofParams params{lambda, tol, max_iter, {h.x, h.y, h.z}};
    params.lambda_map = map;
    return run_rofsolve(driver, img, params, dual);
}

tvreg::TvNorm norm_of(bool anisotropic) { return anisotropic ? tvreg::TvNorm::Anisotropic : tvreg::TvNorm::Isotropic; }

// The plain primal-dual method with fixed steps (tau sigma |grad|^2 < 1, extrapolation 1),
// in double precision, on the box-constrained problem with either norm: the long run that
// the accelerated iteration's result is held against.
std::vector<double> fixed_step_minimiser(const ref::Volume& f, double lambda, ref::Steps h, double lower, double upper,
                                         bool anisotropic, int iterations)
{
    const int64_t nx = f.nx, ny = f.ny, nz = f.nz, n = nx * ny * nz;
    const double bound = 4.0 * (1.0 / (h.x * h.x) + 1.0 / (h.y * h.y) + 1.0 / (h.z * h.z));
    const double tau = 1.0 / std::sqrt(bound), sigma = 0.99 / (bound * tau);
    std::vector<double> u(f.v.begin(), f.v.end()), ubar(u),
        p[3] = {std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    const int64_t stride[3] = {1, nx, nx * ny};
    const double step[3] = {h.x, h.y, h.z};
    auto has_next = [&](int64_t i, int a) {
        const int64_t coord = a == 0 ? i % nx : a == 1 ? i / nx % ny : i / (nx * ny);
        return coord + 1 < (a == 0 ? nx : a == 1 ? ny : nz);
    };
    auto has_previous = [&](int64_t i, int a) {
        const int64_t coord = a == 0 ? i % nx : a == 1 ? i / nx % ny : i / (nx * ny);
        return coord > 0;
    };
    for (int k = 0; k < iterations; ++k) {
        for (int64_t i = 0; i < n; ++i) {
            double q[3];
            for (int a = 0; a < 3; ++a) {
                q[a] = p[a][i] + sigma * (has_next(i, a) ? (ubar[i + stride[a]] - ubar[i]) / step[a] : 0.0);
            }
            const double m = anisotropic ? 1.0 : std::max(1.0, std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]));
            for (int a = 0; a < 3; ++a) {
                p[a][i] = anisotropic ? std::min(std::max(q[a], -1.0), 1.0) : q[a] / m;
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            double div = 0.0;
            for (int a = 0; a < 3; ++a) {
                div += ((has_previous(i, a) ? p[a][i] - p[a][i - stride[a]] : p[a][i])) / step[a];
            }
            const double next =
                std::min(std::max((u[i] + tau * div + tau * lambda * f.v[i]) / (1.0 + tau * lambda), lower), upper);
            ubar[i] = 2.0 * next - u[i];
            u[i] = next;
        }
    }
    return u;
}

// The primal energy of u, summed in double.
double primal_energy(const std::vector<float>& u, const ref::Volume& f, float lambda, ref::Steps h, bool anisotropic)
{
    double energy = 0.0;
    for (int64_t z = 0; z < f.nz; ++z)
        for (int64_t y = 0; y < f.ny; ++y)
            for (int64_t x = 0; x < f.nx; ++x) {
                const int64_t i = x + f.nx * (y + f.ny * z);
                const double c = u[i];
                const double g[3] = {x + 1 < f.nx ? (u[i + 1] - c) / h.x : 0.0,
                                     y + 1 < f.ny ? (u[i + f.nx] - c) / h.y : 0.0,
                                     z + 1 < f.nz ? (u[i + f.nx * f.ny] - c) / h.z : 0.0};
                energy += anisotropic ? std::fabs(g[0]) + std::fabs(g[1]) + std::fabs(g[2])
                                      : std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
                energy += 0.5 * lambda * (c - f.v[i]) * (c - f.v[i]);
            }
    return energy;
}

}  // namespace

// Sizes of one voxel along an axis, of one voxel in all, planes of one block and of several
// (the last one partly filled), odd and even counts (the paired sweep's two paths), and
// runs that stop at the tolerance and at max_iter.
TEST(Rofsolve, MatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        float lambda, tol;
        int32_t max_iter;
    };
    for (const Case& c :
         {Case{10, 10, 10, 4.0f, 0.0f, 23}, Case{7, 13, 21, 2.0f, 1e-2f, 200}, Case{1, 23, 17, 8.0f, 0.0f, 15},
          Case{23, 1, 17, 1.0f, 0.0f, 12}, Case{23, 17, 1, 3.0f, 0.0f, 11}, Case{1, 1, 1, 3.0f, 0.0f, 4},
          Case{101, 67, 5, 6.0f, 0.0f, 20}, Case{1025, 3, 4, 5.0f, 0.0f, 10}, Case{9, 8, 11, 2.0f, 0.0f, 0}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 17 * c.nz));
        RofReference expected(img, c.lambda);
        const tvreg::RofInfo info = expected.run(c.tol, c.max_iter);
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(::testing::Message() << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz);
            const RofRun r = run_rofsolve(driver, img, c.lambda, c.tol, c.max_iter);
            EXPECT_EQ(ref::first_mismatch(r.out.v, expected.u.v), -1);
            EXPECT_EQ(r.info.iterations, info.iterations);
            EXPECT_EQ(ref::bits(r.info.gap), ref::bits(info.gap));
        }
    }
}

// On a grid of steps (2, 1, 0.5): the step bound, the iterations' differences and the gap's.
TEST(Rofsolve, SpacedGridMatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        float lambda, tol;
        int32_t max_iter;
    };
    const ref::Steps h{2.0f, 1.0f, 0.5f};
    for (const Case& c :
         {Case{10, 10, 10, 4.0f, 0.0f, 23}, Case{7, 13, 21, 2.0f, 1e-2f, 200}, Case{1, 23, 17, 8.0f, 0.0f, 15},
          Case{23, 17, 1, 3.0f, 0.0f, 11}, Case{1025, 3, 4, 5.0f, 0.0f, 10}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 5 * c.nz));
        RofReference expected(img, c.lambda, h);
        const tvreg::RofInfo info = expected.run(c.tol, c.max_iter);
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(::testing::Message() << driver.name << " " << c.nx << "x" << c.ny << "x" << c.nz);
            const RofRun r = run_rofsolve(driver, img, c.lambda, c.tol, c.max_iter, h);
            EXPECT_EQ(ref::first_mismatch(r.out.v, expected.u.v), -1);
            EXPECT_EQ(r.info.iterations, info.iterations);
            EXPECT_EQ(ref::bits(r.info.gap), ref::bits(info.gap));
        }
    }
}

// Bounds that cut the volume from below, above or both (one value among them), and the
// anisotropic TV, alone and together: the iterations and the gap of the box-constrained
// problem, on shapes of one voxel along an axis, planes of several reduction blocks, odd
// and even counts and a spaced grid; runs that stop at the tolerance, and one of no
// iterations, whose start (the input, outside the box) has an infinite gap.
TEST(Rofsolve, BoundsAndAnisotropicNormMatchReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        float tol;
        int32_t max_iter;
        float lower, upper;
        bool anisotropic;
        ref::Steps h;
    };
    const float inf = INFINITY;
    for (const Case& c :
         {Case{10, 10, 10, 0.0f, 23, 0.0f, inf, false, {}}, Case{7, 13, 21, 1e-2f, 200, -inf, 0.2f, false, {}},
          Case{1, 23, 17, 0.0f, 15, -0.3f, 0.4f, true, {}}, Case{23, 1, 17, 1e-2f, 300, -inf, inf, true, {}},
          Case{23, 17, 1, 0.0f, 11, 0.25f, 0.25f, false, {}}, Case{1, 1, 1, 0.0f, 4, -0.1f, 0.1f, true, {}},
          Case{1025, 3, 4, 0.0f, 10, -0.5f, 0.5f, true, {}}, Case{9, 8, 11, 0.0f, 0, 0.0f, inf, false, {}},
          Case{9, 8, 11, 0.0f, 21, -0.2f, inf, true, {2.0f, 1.0f, 0.5f}}}) {
        SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << " [" << c.lower << ", " << c.upper
                                          << "]" << (c.anisotropic ? " anisotropic" : ""));
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 3 * c.nz));
        RofReference expected(img, 4.0f, c.h, c.lower, c.upper, c.anisotropic);
        const tvreg::RofInfo info = expected.run(c.tol, c.max_iter);
        const tvreg::RofParams params{
            4.0f, c.tol, c.max_iter, {c.h.x, c.h.y, c.h.z}, c.lower, c.upper, norm_of(c.anisotropic)};
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(driver.name);
            const RofRun r = run_rofsolve(driver, img, params);
            EXPECT_EQ(ref::first_mismatch(r.out.v, expected.u.v), -1);
            EXPECT_EQ(r.info.iterations, info.iterations);
            EXPECT_EQ(ref::bits(r.info.gap), ref::bits(info.gap));
            if (c.max_iter == 0) {
                EXPECT_EQ(r.info.gap, inf);
            } else {
                EXPECT_GE(*std::min_element(r.out.v.begin(), r.out.v.end()), c.lower);
                EXPECT_LE(*std::max_element(r.out.v.begin(), r.out.v.end()), c.upper);
            }
        }
    }
}

// With bounds and with the anisotropic TV the run stops at its tolerance, and the gap keeps
// its meaning: the result lies within sqrt(2 gap / lambda) (the gap taken absolute) of the
// constrained minimiser, which a long run of the plain fixed-step method in double
// precision approaches. The bounds move the minimiser much further than that.
TEST(Rofsolve, BoundsAndAnisotropicNormReachTheirToleranceAtTheConstrainedMinimiser)
{
    struct Case {
        float lower, upper;
        bool anisotropic;
        ref::Steps h;
    };
    const ref::Volume img = ref::random_volume(8, 7, 6, 21, 0.5f);
    const float lambda = 20.0f, tol = 1e-5f;
    const float inf = INFINITY;
    for (const Case& c : {Case{0.0f, inf, false, {}}, Case{-0.1f, 0.15f, false, {2.0f, 1.0f, 0.5f}},
                          Case{-inf, inf, true, {}}, Case{-0.2f, 0.05f, true, {}}}) {
        SCOPED_TRACE(::testing::Message()
                     << "[" << c.lower << ", " << c.upper << "]" << (c.anisotropic ? " anisotropic" : ""));
        const std::vector<double> minimiser =
            fixed_step_minimiser(img, lambda, c.h, c.lower, c.upper, c.anisotropic, 20000);
        const std::vector<double> free = fixed_step_minimiser(img, lambda, c.h, -inf, inf, false, 20000);
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(driver.name);
            const RofRun r = run_rofsolve(
                driver, img,
                tvreg::RofParams{lambda, tol, 5000, {c.h.x, c.h.y, c.h.z}, c.lower, c.upper, norm_of(c.anisotropic)});
            EXPECT_LE(r.info.gap, tol);
            EXPECT_LT(r.info.iterations, 5000);
            const double gap = double(r.info.gap) * primal_energy(r.out.v, img, lambda, c.h, c.anisotropic);
            double to_minimiser = 0, to_free = 0;
            for (size_t i = 0; i < img.v.size(); ++i) {
                to_minimiser += (r.out.v[i] - minimiser[i]) * (r.out.v[i] - minimiser[i]);
                to_free += (r.out.v[i] - free[i]) * (r.out.v[i] - free[i]);
            }
            const double certified = std::sqrt(2.0 * gap / lambda);
            std::printf("%s: distance %.2e to the minimiser, certified %.2e, %d iterations\n", driver.name,
                        std::sqrt(to_minimiser), certified, r.info.iterations);
            EXPECT_LE(std::sqrt(to_minimiser), certified * 1.01 + 1e-6);
            EXPECT_GT(std::sqrt(to_free), 10 * certified);
        }
    }
}

// rofsolve and a long pdsmooth run solve the same problem on a grid of steps (2, 1, 0.5):
// the pdsmooth run approaches the minimiser rofsolve reaches to a gap of 1e-6, much closer
// than either lies to the unit grid's minimiser.
TEST(Rofsolve, SpacedGridReachesTheMinimiserPdsmoothApproaches)
{
    const ref::Volume img = ref::random_volume(12, 10, 8, 9, 0.5f);
    const ref::Steps h{2.0f, 1.0f, 0.5f};
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    const float lambda = 6.0f;
    for (const Driver& driver : kDrivers) {
        SCOPED_TRACE(driver.name);
        const RofRun spaced = run_rofsolve(driver, img, lambda, 1e-6f, 20000, h);
        const RofRun unit = run_rofsolve(driver, img, lambda, 1e-6f, 20000);
        EXPECT_LE(spaced.info.gap, 1e-6f);
        std::vector<float> smoothed(img.v.size());
        tvdenoising_cpu(img.v.data(), smoothed.data(), tvreg::SmoothParams{lambda, 4000, {h.x, h.y, h.z}}, size);
        double to_pdsmooth = 0, to_unit = 0;
        for (size_t i = 0; i < img.v.size(); ++i) {
            to_pdsmooth = std::max(to_pdsmooth, std::fabs(double(spaced.out.v[i]) - smoothed[i]));
            to_unit = std::max(to_unit, std::fabs(double(spaced.out.v[i]) - unit.out.v[i]));
        }
        std::printf("%s: largest difference to pdsmooth %.2e, to the unit grid's minimiser %.2e\n", driver.name,
                    to_pdsmooth, to_unit);
        EXPECT_LT(to_pdsmooth, 2e-3);
        EXPECT_GT(to_unit, 50 * to_pdsmooth);
    }
}

// The minimiser is known for a step along one axis a of a grid with steps h: each side of
// the step stays flat and moves towards the other by 1 / (lambda h_a m), m the planes on
// its side (the derivative of the TV, |jump| / h_a per voxel of a plane, spread over the
// side's m planes). rofsolve reaches it, and so does a long pdsmooth run.
TEST(Rofsolve, SpacedGridMovesAStepByTheExactAmount)
{
    const ref::Steps h{2.0f, 1.0f, 0.5f};
    const float lambda = 8.0f;
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(::testing::Message() << "step along axis " << axis);
        ref::Volume img{6, 5, 4, std::vector<float>(120)};
        const int64_t n[3] = {6, 5, 4};
        const int64_t k = n[axis] / 2;
        for (int64_t z = 0; z < 4; ++z)
            for (int64_t y = 0; y < 5; ++y)
                for (int64_t x = 0; x < 6; ++x)
                    img.at(x, y, z) = (axis == 0 ? x : axis == 1 ? y : z) < k ? 0.0f : 1.0f;
        const float step = axis == 0 ? h.x : axis == 1 ? h.y : h.z;
        const double low = 1.0 / (lambda * step * k), high = 1.0 - 1.0 / (lambda * step * (n[axis] - k));
        const int64_t size[3] = {6, 5, 4};
        std::vector<float> smoothed(img.v.size());
        tvdenoising_cpu(img.v.data(), smoothed.data(), tvreg::SmoothParams{lambda, 4000, {h.x, h.y, h.z}}, size);
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(driver.name);
            const RofRun r = run_rofsolve(driver, img, lambda, 1e-7f, 20000, h);
            for (size_t i = 0; i < img.v.size(); ++i) {
                const double expected = img.v[i] == 0.0f ? low : high;
                EXPECT_NEAR(r.out.v[i], expected, 1e-4) << "voxel " << i;
                EXPECT_NEAR(smoothed[i], expected, 1e-3) << "pdsmooth, voxel " << i;
            }
        }
    }
}

// The certificate: it falls as O(1/k^2) and, once below the tolerance, the run stops at the
// first evaluation that sees it; tol 0 never stops early; a flat volume is its own minimiser.
TEST(Rofsolve, StopsAtTheToleranceAndFlatVolumesAreSolved)
{
    const ref::Volume img = ref::random_volume(12, 11, 10, 3, 0.01f);
    for (const Driver& driver : kDrivers) {
        SCOPED_TRACE(driver.name);
        EXPECT_EQ(run_rofsolve(driver, img, 50.0f, 0.0f, 0).info.gap, 1.0f);
        const float at_20 = run_rofsolve(driver, img, 50.0f, 0.0f, 20).info.gap;
        const float at_200 = run_rofsolve(driver, img, 50.0f, 0.0f, 200).info.gap;
        EXPECT_GT(at_20, 0.0f);
        EXPECT_LT(at_200, at_20 / 30.0f);
        const RofRun stopped = run_rofsolve(driver, img, 50.0f, at_200, 1000);
        EXPECT_EQ(stopped.info.iterations, 200);
        EXPECT_EQ(stopped.info.gap, at_200);
        EXPECT_GT(run_rofsolve(driver, img, 50.0f, 0.0f, 190).info.gap, at_200);

        // Near the minimiser the gap's rounding takes it to 0 and below (here from about 400
        // iterations on): tol 0 still runs every iteration.
        const ref::Volume tiny = ref::random_volume(6, 5, 4, 3);
        EXPECT_EQ(run_rofsolve(driver, tiny, 15.0f, 0.0f, 1600).info.iterations, 1600);

        const ref::Volume flat{5, 4, 3, std::vector<float>(60, 0.25f)};
        const RofRun solved = run_rofsolve(driver, flat, 50.0f, 1e-4f, 100);
        EXPECT_EQ(solved.info.iterations, 0);
        EXPECT_EQ(solved.info.gap, 0.0f);
        EXPECT_EQ(ref::first_mismatch(solved.out.v, flat.v), -1);
    }
}

// The start's gap read from u alone gives every plane's totals with the bits of the full
// terms at u = f and p = 0: on shapes of one voxel along an axis and planes of several
// blocks (the last partly filled), both norms, a spaced grid, a weight per voxel, bounds
// that cut the volume and that hold it, and values with signed zeros and differences
// whose squares underflow.
TEST(Rofsolve, ColdStartGapReadsUAloneWithTheBitsOfTheFullTerms)
{
    struct Case {
        int64_t nx, ny, nz;
        float lower, upper;
        bool anisotropic, with_map;
        Spacing h;
    };
    const float inf = INFINITY;
    const Spacing unit{1.0f, 1.0f, 1.0f};
    for (const Case& c :
         {Case{10, 10, 10, -inf, inf, false, false, unit}, Case{1025, 3, 4, -inf, inf, true, false, unit},
          Case{1, 23, 17, -inf, inf, false, true, {2.0f, 1.0f, 0.5f}}, Case{23, 17, 1, -0.3f, inf, false, false, unit},
          Case{37, 29, 3, -inf, 0.4f, true, true, {0.5f, 3.0f, 1.0f}}, Case{1, 1, 1, -1.0f, 1.0f, false, false, unit},
          Case{33, 31, 2, -1.0f, 1.0f, false, true, unit}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.nx << "x" << c.ny << "x" << c.nz << " [" << c.lower << ", " << c.upper << "]"
                     << (c.anisotropic ? " anisotropic" : "") << (c.with_map ? " map" : ""));
        ref::Volume f = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 7 * c.ny));
        const int64_t n = static_cast<int64_t>(f.v.size());
        for (int64_t i = 0; i < n; i += 5) {
            f.v[i] = i % 2 == 0 ? -0.0f : 1e-30f * f.v[i];
        }
        const ref::Volume weights = ref::random_volume(c.nx, c.ny, c.nz, 5u, 3.0f);
        std::vector<float> map(weights.v.size());
        std::transform(weights.v.begin(), weights.v.end(), map.begin(), [](float w) {
            return 4.0f + w;
        });
        std::vector<float> u = f.v;
        std::vector<float> p(3 * n, 0.0f);
        const PdFields fields{f.v.data(),
                              u.data(),
                              p.data(),
                              p.data() + n,
                              p.data() + 2 * n,
                              Extents{c.nx, c.ny, c.nz},
                              6.0f,
                              TvProblem{c.lower, c.upper, c.anisotropic},
                              c.with_map ? map.data() : nullptr};
        for (int threads : {1, 3}) {
            std::vector<float> gap(c.nz), energy(c.nz), cold_gap(c.nz), cold_energy(c.nz);
            rof_plane_totals(fields, c.h, 0, c.nz, gap.data(), energy.data(), threads);
            rof_cold_start_plane_totals(fields, c.h, 0, c.nz, cold_gap.data(), cold_energy.data(), threads);
            EXPECT_EQ(ref::first_mismatch(cold_gap, gap), -1);
            EXPECT_EQ(ref::first_mismatch(cold_energy, energy), -1);
            EXPECT_EQ(*std::max_element(energy.begin(), energy.end()) > 0.0f, n > 1);
            const bool cut = *std::min_element(f.v.begin(), f.v.end()) < c.lower ||
                             *std::max_element(f.v.begin(), f.v.end()) > c.upper;
            EXPECT_EQ(*std::max_element(gap.begin(), gap.end()) == inf, cut);
        }
    }
}

namespace {

// A dual field of img's shape with components uniform in [-0.8, 0.8]: vectors beyond the
// unit ball (which the start projects) and entries on the last planes (which it zeroes).
std::vector<float> random_dual(const ref::Volume& img, unsigned seed)
{
    return ref::random_volume(3 * img.nx, img.ny, img.nz, seed, 0.8f).v;
}

// A phantom as the reconstruction loops see it: a cube of 0.02 in noise of 0.002.
ref::Volume noisy_cube(int64_t n, unsigned seed)
{
    ref::Volume img = ref::random_volume(n, n, n, seed, 0.0035f);
    for (int64_t z = n / 4; z < 3 * n / 4; ++z)
        for (int64_t y = n / 4; y < 3 * n / 4; ++y)
            for (int64_t x = n / 4; x < 3 * n / 4; ++x)
                img.at(x, y, z) += 0.02f;
    return img;
}

}  // namespace

// p with the components on the last plane of their axis 0, as a start is taken.
std::vector<float> with_last_planes_zero(std::vector<float> p, const ref::Volume& img)
{
    const int64_t n = static_cast<int64_t>(img.v.size());
    for (int64_t z = 0; z < img.nz; ++z)
        for (int64_t y = 0; y < img.ny; ++y)
            for (int64_t x = 0; x < img.nx; ++x) {
                const int64_t i = (z * img.ny + y) * img.nx + x;
                p[i] = x + 1 < img.nx ? p[i] : 0.0f;
                p[n + i] = y + 1 < img.ny ? p[n + i] : 0.0f;
                p[2 * n + i] = z + 1 < img.nz ? p[2 * n + i] : 0.0f;
            }
    return p;
}

// Through the API, which on a GPU-only build computes nothing without a GPU.
#ifndef TV_BACKEND_CUDA
// A warm start from a given dual field, through the drivers and the API: the shapes of the
// cold start's table (planes of one voxel, blocks spanning planes, a stop at tol, none at
// all); the dual of the result comes back with the reference's bits.
TEST(Rofsolve, WarmStartMatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        float lambda, tol;
        int32_t max_iter;
    };
    for (const Case& c :
         {Case{10, 10, 10, 4.0f, 0.0f, 23}, Case{7, 13, 21, 2.0f, 1e-2f, 200}, Case{1, 23, 17, 8.0f, 0.0f, 15},
          Case{23, 17, 1, 3.0f, 0.0f, 11}, Case{1, 1, 1, 3.0f, 0.0f, 4}, Case{1025, 3, 4, 5.0f, 0.0f, 10},
          Case{9, 8, 11, 2.0f, 0.0f, 0}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 3 * c.nz));
        const std::vector<float> start = random_dual(img, static_cast<unsigned>(c.ny + 7));
        const std::vector<float> zeroed = with_last_planes_zero(start, img);
        RofReference expected(img, c.lambda);
        if (c.max_iter > 0) {
            expected.start_from(zeroed);
        } else {
            expected.load_dual(zeroed);
        }
        const tvreg::RofInfo info = expected.run(c.tol, c.max_iter);
        const std::string shape = std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz);
        std::vector<float> dual(3 * img.v.size());
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(::testing::Message() << driver.name << " " << shape);
            const RofRun r = run_rofsolve(driver, img, c.lambda, c.tol, c.max_iter, {}, {zeroed.data(), dual.data()});
            EXPECT_EQ(ref::first_mismatch(r.out.v, expected.u.v), -1);
            EXPECT_EQ(r.info.iterations, info.iterations);
            EXPECT_EQ(ref::bits(r.info.gap), ref::bits(info.gap));
            EXPECT_EQ(ref::first_mismatch(dual, expected.dual()), -1);
        }
        SCOPED_TRACE("API " + shape);
        std::vector<float> out(img.v.size());
        std::fill(dual.begin(), dual.end(), -1.0f);
        const tvreg::RofInfo got =
            tvreg::rofsolve(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, out.data(),
                            tvreg::RofParams{c.lambda, c.tol, c.max_iter}, tvreg::RofDual{start.data(), dual.data()});
        EXPECT_EQ(ref::first_mismatch(out, expected.u.v), -1);
        EXPECT_EQ(got.iterations, info.iterations);
        EXPECT_EQ(ref::bits(got.gap), ref::bits(info.gap));
        EXPECT_EQ(ref::first_mismatch(dual, expected.dual()), -1);
    }
}
#endif

// The CPU's sweep of several iterations at a time on 1, 2, 3, 8 and 15 threads, each run on
// a thread of its own (whose team starts at the threads it is given), on volumes that are
// worth 15 threads: a run that stops at the tolerance (the gap every 10 iterations between
// the blocks), with bounds, the anisotropic norm and a weight per voxel, and a wide volume
// whose rows are swept in bands and whose slabs of one plane hold a block to one iteration,
// from a warm start.
TEST(Rofsolve, BlockedSweepMatchesReferenceOnEveryThreadCount)
{
    struct Case {
        int64_t nx, ny, nz;
        float tol;
        int32_t max_iter;
        float lower, upper;
        bool anisotropic, weights, warm;
    };
    const float inf = INFINITY;
    for (const Case& c : {Case{80, 80, 77, 1e-2f, 200, -0.3f, 0.8f, true, true, false},
                          Case{2049, 24, 10, 0.0f, 17, -inf, inf, false, false, true}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + c.nz));
        std::vector<float> map;
        if (c.weights) {
            const ref::Volume w = ref::random_volume(c.nx, c.ny, c.nz, 9u, 4.0f);
            for (float v : w.v) {
                map.push_back(3.0f + std::fabs(v));
            }
        }
        const std::vector<float> start = c.warm ? random_dual(img, 11u) : std::vector<float>{};
        const std::vector<float> zeroed = c.warm ? with_last_planes_zero(start, img) : start;
        RofReference expected(img, 3.0f, {}, c.lower, c.upper, c.anisotropic, map);
        if (c.warm) {
            expected.start_from(zeroed);
        }
        const tvreg::RofInfo info = expected.run(c.tol, c.max_iter);
        if (c.tol > 0.0f) {
            EXPECT_LT(info.iterations, c.max_iter);  // the case stops at the tolerance
        }
        tvreg::RofParams params{expected.lambda, c.tol, c.max_iter};
        params.lower = c.lower;
        params.upper = c.upper;
        params.norm = norm_of(c.anisotropic);
        params.lambda_map = map.empty() ? nullptr : map.data();
        for (int threads : {1, 2, 3, 8, 15}) {
            SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny << "x" << c.nz << ", " << threads << " threads");
            RofRun r;
            std::thread([&] {
                set_calling_thread_cpu_threads(threads);
                r = run_rofsolve(kDrivers[0], img, params, tvreg::RofDual{c.warm ? zeroed.data() : nullptr, nullptr});
            }).join();
            EXPECT_EQ(ref::first_mismatch(r.out.v, expected.u.v), -1);
            EXPECT_EQ(r.info.iterations, info.iterations);
            EXPECT_EQ(ref::bits(r.info.gap), ref::bits(info.gap));
        }
    }
}

// The next outer iteration of a reconstruction loop: the volume moves by a few per cent of
// its noise at every voxel. Started from the dual of the call before, rofsolve reaches the same gap in at most
// a third of the cold start's iterations, at a result within both runs' bound of the
// minimiser: lambda/2 |u - u*|^2 <= gap * energy for each.
TEST(Rofsolve, WarmStartOfAChangedVolumeTakesAThirdOfTheIterations)
{
    const ref::Volume before = noisy_cube(64, 5);
    ref::Volume after = before;
    const ref::Volume change = ref::random_volume(64, 64, 64, 6, 1e-4f);
    for (size_t i = 0; i < after.v.size(); ++i)
        after.v[i] += change.v[i];
    const float lambda = 300.0f, tol = 1e-4f;
    std::vector<float> dual(3 * before.v.size());
    // The CPU's run stands for every backend's, whose bits the tests above compare.
    for (const Driver& driver : {kDrivers.front()}) {
        SCOPED_TRACE(driver.name);
        run_rofsolve(driver, before, lambda, tol, 1000, {}, {nullptr, dual.data()});
        const RofRun cold = run_rofsolve(driver, after, lambda, tol, 1000);
        const RofRun warm = run_rofsolve(driver, after, lambda, tol, 1000, {}, {dual.data(), nullptr});
        std::printf("%s: %d iterations cold, %d warm\n", driver.name, cold.info.iterations, warm.info.iterations);
        EXPECT_LE(warm.info.gap, tol);
        EXPECT_LE(3 * warm.info.iterations, cold.info.iterations);
        double energy = 0, distance = 0;
        for (size_t i = 0; i < after.v.size(); ++i) {
            const double r = double(cold.out.v[i]) - after.v[i];
            energy += 0.5 * lambda * r * r;
            distance += std::pow(double(warm.out.v[i]) - cold.out.v[i], 2);
        }
        // The energy's TV part only adds to it, so the bound taken from the data term alone
        // is the smaller one.
        const double each = std::sqrt(2.0 * tol * 2.0 * energy / lambda);
        EXPECT_LE(std::sqrt(distance), 2.0 * each);
    }
}

// Through the API, which on a GPU-only build computes nothing without a GPU.
#ifndef TV_BACKEND_CUDA
// A data weight per voxel: a constant array gives the scalar's bits (through the drivers
// and the API); weights from a half to twice lambda give the reference's bits on the shapes
// of the scalar's table, on the unit grid and a spaced one.
TEST(Rofsolve, WeightPerVoxelMatchesReferenceBitForBit)
{
    struct Case {
        int64_t nx, ny, nz;
        float lambda, tol;
        int32_t max_iter;
        ref::Steps h;
    };
    for (const Case& c : {Case{10, 10, 10, 4.0f, 0.0f, 23, {}}, Case{7, 13, 21, 2.0f, 1e-2f, 200, {}},
                          Case{1, 23, 17, 8.0f, 0.0f, 15, {}}, Case{23, 17, 1, 3.0f, 0.0f, 11, {2.0f, 1.0f, 0.5f}},
                          Case{1, 1, 1, 3.0f, 0.0f, 4, {}}, Case{1025, 3, 4, 5.0f, 0.0f, 10, {}},
                          Case{9, 8, 11, 2.0f, 1e-3f, 300, {2.0f, 1.0f, 0.5f}}}) {
        const ref::Volume img = ref::random_volume(c.nx, c.ny, c.nz, static_cast<unsigned>(c.nx + 11 * c.nz));
        const std::string shape = std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz);
        std::vector<float> map(img.v.size());
        const ref::Volume spread = ref::random_volume(c.nx, c.ny, c.nz, 9, 0.75f);
        for (size_t i = 0; i < map.size(); ++i)
            map[i] = c.lambda * (1.25f + spread.v[i]);
        RofReference expected(img, c.lambda, c.h, -INFINITY, INFINITY, false, map);
        const tvreg::RofInfo info = expected.run(c.tol, c.max_iter);
        const std::vector<float> constant(img.v.size(), c.lambda);
        for (const Driver& driver : kDrivers) {
            SCOPED_TRACE(::testing::Message() << driver.name << " " << shape);
            const RofRun scalar = run_rofsolve(driver, img, c.lambda, c.tol, c.max_iter, c.h);
            const RofRun flat = run_rofsolve(driver, img, c.lambda, c.tol, c.max_iter, c.h, {}, constant.data());
            EXPECT_EQ(ref::first_mismatch(flat.out.v, scalar.out.v), -1);
            EXPECT_EQ(ref::bits(flat.info.gap), ref::bits(scalar.info.gap));
            const RofRun r = run_rofsolve(driver, img, expected.lambda, c.tol, c.max_iter, c.h, {}, map.data());
            EXPECT_EQ(ref::first_mismatch(r.out.v, expected.u.v), -1);
            EXPECT_EQ(r.info.iterations, info.iterations);
            EXPECT_EQ(ref::bits(r.info.gap), ref::bits(info.gap));
        }
        SCOPED_TRACE("API " + shape);
        std::vector<float> out(img.v.size());
        tvreg::RofParams p = tvreg::rofsolve_params(1.0, c.tol, c.max_iter);
        p.spacing = {c.h.x, c.h.y, c.h.z};
        p.lambda_map = map.data();
        const tvreg::RofInfo got =
            tvreg::rofsolve(tvreg::VolumeView{img.v.data(), img.nx, img.ny, img.nz}, out.data(), p);
        EXPECT_EQ(ref::first_mismatch(out, expected.u.v), -1);
        EXPECT_EQ(got.iterations, info.iterations);
        EXPECT_EQ(ref::bits(got.gap), ref::bits(info.gap));
    }
}
#endif

// Through the API, which on a GPU-only build computes nothing without a GPU.
#ifndef TV_BACKEND_CUDA
// With a weight per voxel rofsolve reaches its tol and the minimiser that a long run of the
// plain method with fixed steps (tau sigma |grad|^2 = 1, no acceleration) approaches: a
// weight of 40 on one half of the volume, of 2 on the other, which the latter smooths far
// more.
TEST(Rofsolve, WeightPerVoxelReachesTheMinimiserOfTheFixedStepMethod)
{
    const ref::Volume img = ref::random_volume(8, 7, 6, 12, 0.5f);
    std::vector<float> map(img.v.size());
    for (size_t i = 0; i < map.size(); ++i)
        map[i] = i % 8 < 4 ? 40.0f : 2.0f;
    RofReference fixed(img, 2.0f, {}, -INFINITY, INFINITY, false, map);
    const float tau = 0.1f, sigma = 1.0f / (12.0f * tau);
    for (int k = 0; k < 20000; ++k)
        fixed.step(0.0f, 1.0f, sigma, tau);
    tvreg::RofParams p = tvreg::rofsolve_params(1.0, 1e-6, 20000);
    p.lambda_map = map.data();
    std::vector<float> out(img.v.size());
    const tvreg::RofInfo info = tvreg::rofsolve(tvreg::VolumeView{img.v.data(), 8, 7, 6}, out.data(), p);
    EXPECT_LE(info.gap, 1e-6f);
    double largest = 0, moved_strong = 0, moved_weak = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        largest = std::max(largest, std::fabs(double(out[i]) - fixed.u.v[i]));
        (map[i] > 10.0f ? moved_strong : moved_weak) += std::fabs(double(out[i]) - img.v[i]);
    }
    EXPECT_LT(largest, 1e-3);
    EXPECT_GT(moved_weak, 5 * moved_strong);
}
#endif

// Weights the scalar's rule refuses are refused before any work: NaN, infinite, 0 and
// negative entries.
TEST(Rofsolve, WeightsPerVoxelAreCheckedAsTheScalar)
{
    const ref::Volume img = ref::random_volume(5, 4, 3, 2);
    for (const float bad : {std::nanf(""), INFINITY, 0.0f, -3.0f}) {
        std::vector<float> map(img.v.size(), 10.0f), out(img.v.size(), 7.0f);
        map[31] = bad;
        tvreg::RofParams p = tvreg::rofsolve_params(10.0, 1e-4, 10);
        p.lambda_map = map.data();
        EXPECT_THROW(tvreg::rofsolve(tvreg::VolumeView{img.v.data(), 5, 4, 3}, out.data(), p), std::invalid_argument)
            << bad;
        EXPECT_EQ(out[0], 7.0f);
    }
}
