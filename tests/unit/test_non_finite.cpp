// Volumes holding NaN or infinite voxels are refused by every module before any work, with
// the count and the first position in memory order; the largest finite values and
// subnormals are not.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tvreg/tvreg.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_scan.h"

using namespace tvreg::detail;

namespace {

using Module = std::function<void(tvreg::VolumeView, float*)>;

const std::vector<std::pair<const char*, Module>>& modules()
{
    static const std::vector<std::pair<const char*, Module>> all = {
        {"gradstep",
         [](tvreg::VolumeView v, float* d) {
             tvreg::gradstep(v, d, tvreg::gradstep_params(0.5, 2));
         }},
        {"edgestep",
         [](tvreg::VolumeView v, float* d) {
             tvreg::edgestep(v, d, tvreg::edgestep_params(0.5, 2, 0.3));
         }},
        {"pdsmooth",
         [](tvreg::VolumeView v, float* d) {
             tvreg::pdsmooth(v, d, tvreg::pdsmooth_params(4.0, 2));
         }},
        {"rofsolve",
         [](tvreg::VolumeView v, float* d) {
             tvreg::rofsolve(v, d, tvreg::rofsolve_params(4.0, 0.0, 2));
         }},
    };
    return all;
}

struct Case {
    std::vector<int64_t> bad;  // linear indices set to a non-finite value, in any order
    float value;
};

// 61 x 37 x 29 voxels: enough for several threads of the scan, and odd extents.
constexpr int64_t kNx = 61;
constexpr int64_t kNy = 37;
constexpr int64_t kNz = 29;
constexpr int64_t kN = kNx * kNy * kNz;

TEST(NonFiniteVoxels, EveryModuleRefusesThemWithTheirCountAndTheFirstPosition)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {{0}, nan},
        {{kN - 1}, inf},
        {{kN - 1, 5 + kNx * (7 + kNy * 11), kN / 2}, -inf},
        {{kN - 2, kNx * kNy * (kNz - 1)}, -nan},
    };
    const int default_threads = omp_get_max_threads();
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        for (const Case& c : cases) {
            std::vector<float> img(kN, 0.25f);
            for (const int64_t i : c.bad) {
                img[i] = c.value;
            }
            int64_t first = kN;
            for (const int64_t i : c.bad) {
                first = std::min(first, i);
            }
            std::vector<float> dst(kN, -1.0f);
            for (const auto& [name, run] : modules()) {
                try {
                    run(tvreg::VolumeView{img.data(), kNx, kNy, kNz}, dst.data());
                    ADD_FAILURE() << name << " accepted a non-finite voxel";
                } catch (const tvreg::NonFiniteVolume& e) {
                    EXPECT_EQ(e.count, static_cast<int64_t>(c.bad.size())) << name;
                    EXPECT_EQ(e.x + kNx * (e.y + kNy * e.z), first) << name;
                    EXPECT_TRUE(e.x < kNx && e.y < kNy && e.z < kNz) << name;
                }
                EXPECT_EQ(dst[0], -1.0f) << name << ": nothing is written before the refusal";
            }
        }
    }
    omp_set_num_threads(default_threads);
}

TEST(NonFiniteVoxels, TheMessageGivesThePositionCountedFromZero)
{
    std::vector<float> img(4 * 3 * 2, 1.0f);
    img[1 + 4 * (2 + 3 * 1)] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> dst(img.size());
    try {
        tvreg::gradstep({img.data(), 4, 3, 2}, dst.data(), tvreg::gradstep_params(1.0, 1));
        FAIL() << "accepted";
    } catch (const tvreg::NonFiniteVolume& e) {
        EXPECT_STREQ(e.what(),
                     "the volume holds 1 NaN or infinite voxel, the first at x = 1, y = 2, z = 1 (counted from 0)");
    }
}

TEST(NonFiniteVoxels, TheLargestFiniteValuesAndSubnormalsAreNotCounted)
{
    std::vector<float> img(kN, 0.0f);
    img[0] = std::numeric_limits<float>::max();
    img[1] = -std::numeric_limits<float>::max();
    img[kN - 1] = std::numeric_limits<float>::denorm_min();
    img[kN / 2] = -std::numeric_limits<float>::denorm_min();
    const NonFiniteScan scan = scan_non_finite(img.data(), kN);
    EXPECT_EQ(scan.count, 0);
    EXPECT_EQ(scan.first, kN);
}

// pdsmooth's smallest lambda: every weight it accepts keeps a unit-scale volume finite, and
// the next smaller one is refused.
TEST(PdsmoothLambda, TheSmallestAcceptedWeightKeepsTheResultFinite)
{
    EXPECT_THROW(tvreg::pdsmooth_params(std::nextafter(1e-28f, 0.0f), 10), std::invalid_argument);
    EXPECT_THROW(tvreg::pdsmooth_params(-9e-29, 10), std::invalid_argument);
    const int64_t n = 9 * 8 * 7;
    std::vector<float> img(n);
    for (int64_t i = 0; i < n; ++i) {
        img[i] = static_cast<float>((i * 7919) % 13) / 13.0f;
    }
    std::vector<float> dst(n);
    const int64_t size[3] = {9, 8, 7};
    const float spacing[3] = {1.0f, 1.0f, 1.0f};
    for (const double lambda : {1e-28, -1e-28, 1e-27, 3e-20}) {
        const tvreg::SmoothParams p = tvreg::pdsmooth_params(lambda, 300);
        tvdenoising_cpu(img.data(), dst.data(), p.lambda, spacing, size, p.ng);
        for (const float v : dst) {
            ASSERT_TRUE(std::isfinite(v)) << lambda;
        }
    }
}

}  // namespace
