// Volumes holding NaN or infinite voxels are refused by every module before any work, with
// the count and the first position in memory order; the largest finite values and
// subnormals are not.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <functional>
#include <limits>
#include <vector>

#include "tvreg/tvreg.h"
#include "core/overflow_bounds.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_scan.h"

using namespace tvreg::detail;

namespace {

using Module = std::function<void(tvreg::VolumeView, float*)>;

// The table is a function-local static, so the returned reference stays valid for the whole run.
// Each entry wraps its module behind one signature with valid parameters, which leaves the voxels
// as the one reason to refuse. Two iterations are enough, as the calls are expected to throw.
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

// One way of spoiling an otherwise constant volume. The indices must be distinct, because the
// expected count is taken from the size of the list.
struct Case {
    std::vector<int64_t> bad;  // linear indices set to a non-finite value, in any order
    float value;
};

// 61 x 37 x 29 voxels: enough for several threads of the scan, and odd extents.
constexpr int64_t kNx = 61;
constexpr int64_t kNy = 37;
constexpr int64_t kNz = 29;
constexpr int64_t kN = kNx * kNy * kNz;

// Spoils a constant volume in several places, runs every module on it with one thread and with
// four, and compares the exception's count and coordinates with values worked out from the list. A
// scan split over threads has to add up its parts' counts and keep the smallest index, whichever
// thread found it.
TEST(NonFiniteVoxels, EveryModuleRefusesThemWithTheirCountAndTheFirstPosition)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The cases cover both ends of the volume, both signs and unsorted lists. In the third, the
    // indices are 65452, 25259 and 32726, so the first position is 25259, that is x = 5, y = 7, z
    // = 11. In the fourth it is the start of the last plane, 2257 * 28 = 63196.
    const std::vector<Case> cases = {
        {{0}, nan},
        {{kN - 1}, inf},
        {{kN - 1, 5 + kNx * (7 + kNy * 11), kN / 2}, -inf},
        {{kN - 2, kNx * kNy * (kNz - 1)}, -nan},
    };
    // The thread count outlives this test, so the value found here is put back at the end;
    // otherwise later tests in the same process would run with four threads.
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
            // A value that no voxel of the input holds, so that a write to the first output voxel
            // shows up. The buffer serves all the modules of a case in turn.
            std::vector<float> dst(kN, -1.0f);
            for (const auto& [name, run] : modules()) {
                try {
                    run(tvreg::VolumeView{img.data(), kNx, kNy, kNz}, dst.data());
                    // A non-fatal failure, so the remaining modules and cases still run and are
                    // reported by name.
                    ADD_FAILURE() << name << " accepted a non-finite voxel";
                } catch (const tvreg::NonFiniteVolume& e) {
                    EXPECT_EQ(e.count, static_cast<int64_t>(c.bad.size())) << name;
                    EXPECT_EQ(e.x + kNx * (e.y + kNy * e.z), first) << name;
                    // The linear index alone does not pin the coordinates down: x = 61, y = 0
                    // gives the same sum as x = 0, y = 1. The upper limits rule out such a
                    // position.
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
    // Index 1 + 4 * (2 + 3 * 1) = 21 in a volume of 4 x 3 x 2. The three coordinates differ from
    // the extents' order enough to expose swapped axes, and the single bad voxel checks the
    // singular wording.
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
    // With nothing found, the first position is the number of voxels, one past the last valid
    // index; callers have to look at the count before using it as a position.
    EXPECT_EQ(scan.first, kN);
    EXPECT_EQ(scan.largest, std::numeric_limits<float>::max());
    img[1] = std::numeric_limits<float>::infinity();
    // Both huge values must go before the second scan: the infinity replaces the negative one and
    // -2.5 the positive one. What remains is zeros and subnormals, so 2.5 shows that the sign is
    // dropped and the infinity is left out of the maximum.
    img[0] = -2.5f;
    EXPECT_EQ(scan_non_finite(img.data(), kN).largest, 2.5f) << "the largest magnitude of the finite voxels";
}

// pdsmooth's smallest lambda: every weight it accepts keeps a unit-scale volume finite, and
// the next smaller one is refused.
TEST(PdsmoothLambda, TheSmallestAcceptedWeightKeepsTheResultFinite)
{
    EXPECT_THROW(tvreg::pdsmooth_params(std::nextafter(1e-28f, 0.0f), 10), std::invalid_argument);
    // A negative weight is held to the same limit by its magnitude: 9e-29 is below 1e-28.
    EXPECT_THROW(tvreg::pdsmooth_params(-9e-29, 10), std::invalid_argument);
    const int64_t n = 9 * 8 * 7;
    std::vector<float> img(n);
    for (int64_t i = 0; i < n; ++i) {
        // A repeatable pattern in [0, 12/13]. As 7919 leaves 2 when divided by 13, the numerators
        // run 0, 2, 4, up to 12, then 1, 3 and so on, which gives small steps and sharp drops
        // between neighbours.
        img[i] = static_cast<float>((i * 7919) % 13) / 13.0f;
    }
    std::vector<float> dst(n);
    const int64_t size[3] = {9, 8, 7};
    for (const double lambda : {1e-28, -1e-28, 1e-27, 3e-20}) {
        const tvreg::SmoothParams p = tvreg::pdsmooth_params(lambda, 300);
        tvdenoising_cpu(img.data(), dst.data(), p, size);
        for (const float v : dst) {
            ASSERT_TRUE(std::isfinite(v)) << lambda;
        }
    }
}

// The bounds against overflow, on the unit grid and on others: on the volume that stresses
// each module most at its bound (a checkerboard of plus and minus that magnitude, whose
// differences are twice it) the driver stays finite, the module refuses the next float up,
// and a volume of a thousand times the bound (at most the largest float) is what the bound
// keeps out: the driver's result turns NaN or infinite, or rofsolve's gap throws rather
// than being reported.
struct Bounded {
    // Starts with the module's name, which the bound test reads back to tell rofsolve from the
    // others; the spacing follows so that a failure names its grid.
    std::string name;
    std::function<double(int64_t)> most;
    // The bare computation, which the test also runs on volumes far beyond the bound; the module
    // below is the public call that has to refuse them.
    std::function<void(const float*, float*, const int64_t*)> driver;
    std::function<void(tvreg::VolumeView, float*)> module;
};

// Hides the parameter type behind std::function, so that modules with different parameter structs
// fit in one list. The closures hold their own copies of the parameters and callables and stay
// usable after the arguments are gone.
template <class Params, class Driver, class Module>
Bounded bounded(const std::string& name, const Params& p, Driver driver, Module module)
{
    return Bounded{name + " on " + std::to_string(p.spacing[0]) + ", " + std::to_string(p.spacing[1]) + ", " +
                       std::to_string(p.spacing[2]),
                   [p](int64_t voxels) {
                       return largest_finite_magnitude(p, voxels);
                   },
                   [p, driver](const float* img, float* dst, const int64_t* size) {
                       driver(p, img, dst, size);
                   },
                   [p, module](tvreg::VolumeView v, float* dst) {
                       module(v, dst, p);
                   }};
}

// Takes the parameters by value, so the caller's copy keeps its spacing.
template <class Params>
Params on_grid(Params p, const tvreg::VoxelSpacing& spacing)
{
    p.spacing = spacing;
    return p;
}

std::vector<float> checkerboard(int64_t nx, int64_t ny, int64_t nz, float magnitude)
{
    std::vector<float> v(static_cast<size_t>(nx * ny * nz));
    for (int64_t i = 0; i < nx * ny * nz; ++i) {
        // The sign follows the parity of x + y + z, recovered from the linear index. The parity of
        // i itself would not do: on 9 x 8 x 7 voxels a plane is 72 long, so neighbours along z
        // would get the same sign. Index 80 is x = 8, y = 0, z = 1, sum 9, hence minus.
        v[static_cast<size_t>(i)] = ((i % nx + i / nx % ny + i / (nx * ny)) % 2 == 0) ? magnitude : -magnitude;
    }
    return v;
}

bool all_finite(const std::vector<float>& v)
{
    return std::all_of(v.begin(), v.end(), [](float x) {
        return std::isfinite(x);
    });
}

// The largest float at most `most`.
float float_at_most(double most)
{
    // The conversion rounds to the nearest float, which may lie above the limit: 0.1 becomes about
    // 0.1000000015, and the float below it is returned instead. Without that step a volume at the
    // bound could be refused. The limit must be within float range.
    const float f = static_cast<float>(most);
    return double{f} > most ? std::nextafter(f, 0.0f) : f;
}

// Six entries for each of three grids: one of gradstep, one of edgestep, two of pdsmooth and two
// of rofsolve. The weights must pass the modules' own parameter checks, since the test calls each
// module at its bound and expects no exception there.
std::vector<Bounded> bounded_modules()
{
    std::vector<Bounded> modules;
    for (const tvreg::VoxelSpacing& h :
         {tvreg::kUnitSpacing, tvreg::VoxelSpacing{0.5f, 1.0f, 2.0f}, tvreg::VoxelSpacing{3.0f, 1e-3f, 7.0f}}) {
        modules.push_back(bounded(
            "gradstep", on_grid(tvreg::gradstep_params(1e28, 40), h),
            [](const tvreg::DescentParams& p, const float* img, float* dst, const int64_t* size) {
                pocs_tv_cpu(img, dst, p.alpha, p.spacing.data(), size, p.ng);
            },
            [](tvreg::VolumeView v, float* dst, const tvreg::DescentParams& p) {
                tvreg::gradstep(v, dst, p);
            }));
        modules.push_back(bounded(
            "edgestep", on_grid(tvreg::edgestep_params(1e28, 40, 1e38), h),
            [](const tvreg::EdgeParams& p, const float* img, float* dst, const int64_t* size) {
                aw_pocs_tv_cpu(img, dst, p.alpha, p.spacing.data(), size, p.ng, p.delta);
            },
            [](tvreg::VolumeView v, float* dst, const tvreg::EdgeParams& p) {
                tvreg::edgestep(v, dst, p);
            }));
        for (const double lambda : {1e-20, -3.0}) {
            modules.push_back(bounded(
                "pdsmooth", on_grid(tvreg::pdsmooth_params(lambda, 300), h),
                [](const tvreg::SmoothParams& p, const float* img, float* dst, const int64_t* size) {
                    tvdenoising_cpu(img, dst, p, size);
                },
                [](tvreg::VolumeView v, float* dst, const tvreg::SmoothParams& p) {
                    tvreg::pdsmooth(v, dst, p);
                }));
        }
        // A weight of a few hundred, and one so small that the gap's squares bound it.
        for (const double lambda : {300.0, 1e-10}) {
            modules.push_back(bounded(
                "rofsolve", on_grid(tvreg::rofsolve_params(lambda, 0.0, 60), h),
                [](const tvreg::RofParams& p, const float* img, float* dst, const int64_t* size) {
                    rofsolve_cpu(img, dst, p, size);
                },
                [](tvreg::VolumeView v, float* dst, const tvreg::RofParams& p) {
                    tvreg::rofsolve(v, dst, p);
                }));
        }
    }
    return modules;
}

// Through the API, which on a GPU-only build computes nothing without a GPU.
#ifndef TV_BACKEND_CUDA
TEST(OverflowBounds, EveryModuleStaysFiniteAtItsBoundAndRefusesBeyondIt)
{
    const int64_t size[3] = {9, 8, 7};
    const int64_t n = size[0] * size[1] * size[2];
    std::vector<float> dst(static_cast<size_t>(n));
    for (const Bounded& m : bounded_modules()) {
        // The bound depends on the parameters and on the number of voxels, so it is asked for with
        // the same n that the volumes have.
        const float at_bound = float_at_most(m.most(n));
        // A bound of 1 or less would turn away ordinary unit-scale volumes. The assertion is fatal
        // and ends the test for the modules that follow as well.
        ASSERT_GT(at_bound, 1.0f) << m.name;
        const std::vector<float> bounded = checkerboard(size[0], size[1], size[2], at_bound);
        m.driver(bounded.data(), dst.data(), size);
        EXPECT_TRUE(all_finite(dst)) << m.name << " at its bound " << at_bound;
        m.module({bounded.data(), size[0], size[1], size[2]}, dst.data());
        EXPECT_TRUE(all_finite(dst)) << m.name;

        std::vector<float> beyond = bounded;
        // A single voxel, one float above the bound, must be enough for a refusal; the same volume
        // without it was accepted just before, so the bound itself is included.
        beyond[n / 2] = std::nextafter(at_bound, std::numeric_limits<float>::infinity());
        try {
            m.module({beyond.data(), size[0], size[1], size[2]}, dst.data());
            ADD_FAILURE() << m.name << " accepted " << beyond[n / 2];
        } catch (const std::invalid_argument& e) {
            // The parameter checks throw the same exception type, so the wording confirms that the
            // volume's magnitude was the reason.
            EXPECT_NE(std::string(e.what()).find(" keeps finite in single precision"), std::string::npos) << e.what();
        }

        // The cap keeps the input itself finite, so that any overflow arises in the computation. A
        // bound of 5e36, for instance, would give 5e39, beyond the largest float of about 3.4e38.
        const float far = float_at_most(std::min(1000.0 * m.most(n), double{std::numeric_limits<float>::max()}));
        const std::vector<float> overflowing = checkerboard(size[0], size[1], size[2], far);
        try {
            m.driver(overflowing.data(), dst.data(), size);
            EXPECT_FALSE(all_finite(dst)) << m.name << " stays finite at a thousand times its bound";
        } catch (const tvreg::NonFiniteResult& e) {
            EXPECT_STREQ(e.what(),
                         "rofsolve's duality gap is not a finite number: its sums overflowed single precision");
            EXPECT_EQ(m.name.substr(0, 8), "rofsolve");
        }
    }
}
#endif

// What the parameters alone must keep, with their steps: the same bounds on a volume of
// zeros, refused by every module call before it looks at the volume.
TEST(OverflowBounds, ParametersThatOverflowWhateverTheVolumeAreRefused)
{
    // Hides the namespace's struct of the same name inside this test.
    struct Case {
        const char* what;
        std::function<void()> check;
        const char* refusal;  // the start of the message; null: accepted
    };
    const tvreg::VoxelSpacing fine{1e-3f, 1.0f, 1.0f};
    const tvreg::VoxelSpacing coarse{10.0f, 10.0f, 10.0f};
    // Openings shared by the refusals whose exact limit is not compared; the other cases spell out
    // the numbers as well.
    const char* descent = "alpha times ng must be at most ";
    const char* rof = "lambda must be from ";
    // Most cases sit in pairs on either side of a limit. On the unit grid 3e35 * 100 = 3e37 is
    // accepted and 3.1e37 is not, whatever the sign, while zero steps make the product zero. With
    // a step of 1e-3 the limit drops to 3e31, which 4e29 * 100 exceeds.
    const std::vector<Case> cases = {
        {"alpha 3e35, 100 steps",
         [] {
             refuse_overflowing_params(tvreg::gradstep_params(3e35, 100));
         },
         nullptr},
        {"alpha 3.1e35, 100 steps",
         [] {
             refuse_overflowing_params(tvreg::gradstep_params(3.1e35, 100));
         },
         "alpha times ng must be at most 3e+37 in magnitude on this grid"},
        {"alpha -3.1e35, 100 steps",
         [] {
             refuse_overflowing_params(tvreg::edgestep_params(-3.1e35, 100, 0.5));
         },
         descent},
        {"alpha 3.1e35, no step",
         [] {
             refuse_overflowing_params(tvreg::gradstep_params(3.1e35, 0));
         },
         nullptr},
        {"alpha 4e29, a step of 1e-3",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::gradstep_params(4e29, 100), fine));
         },
         "alpha times ng must be at most 3e+31"},
        {"alpha 3e35, steps of 10",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::gradstep_params(3e35, 100), coarse));
         },
         nullptr},
        {"pdsmooth lambda -1e-28, every iteration count",
         [] {
             // The largest 32-bit int as the iteration count: the smallest weight still passes, so
             // this limit does not tighten with more iterations.
             refuse_overflowing_params(tvreg::pdsmooth_params(-1e-28, 2147483647.0));
         },
         nullptr},
        {"pdsmooth lambda 1e-28, a step of 1e-3",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::pdsmooth_params(1e-28, 1e9), fine));
         },
         "lambda must be at least "},
        {"pdsmooth lambda 1, a step of 1e-3",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::pdsmooth_params(1, 1e9), fine));
         },
         nullptr},
        {"rofsolve lambda 2.1e-18",
         [] {
             refuse_overflowing_params(tvreg::rofsolve_params(2.1e-18, 0.0, 10));
         },
         nullptr},
        {"rofsolve lambda 2e-18",
         [] {
             refuse_overflowing_params(tvreg::rofsolve_params(2e-18, 0.0, 10));
         },
         "lambda must be from 2.08e-18 to 2.86e+38 with these steps and max_iter"},
        {"rofsolve lambda 1e39 / 251, 1000 iterations",
         [] {
             // On the unit grid the upper limits agree with 1e39 / (1 + max_iter / 4): 1000
             // iterations give 1e39 / 251 = 3.98e36, and 10 give 1e39 / 3.5 = 2.86e38, the figures
             // in the refusals. The factor 0.999 stays just inside.
             refuse_overflowing_params(tvreg::rofsolve_params(1e39 / 251 * 0.999, 0.0, 1000));
         },
         nullptr},
        {"rofsolve lambda 1e38, 1000 iterations",
         [] {
             refuse_overflowing_params(tvreg::rofsolve_params(1e38, 0.0, 1000));
         },
         "lambda must be from 2.08e-18 to 3.98e+36 "},
        {"rofsolve lambda 1e38, 0 iterations",
         [] {
             refuse_overflowing_params(tvreg::rofsolve_params(1e38, 0.0, 0));
         },
         nullptr},
        {"rofsolve lambda 1e38, 1000 iterations, a step of 1e-3",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::rofsolve_params(1e38, 0.0, 1000), fine));
         },
         nullptr},
        {"rofsolve lambda 1.3e-19, steps of 10",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::rofsolve_params(1.3e-19, 0.0, 10), coarse));
         },
         nullptr},
        {"rofsolve lambda 1e-19, steps of 10",
         [&] {
             refuse_overflowing_params(on_grid(tvreg::rofsolve_params(1e-19, 0.0, 10), coarse));
         },
         rof},
    };
    for (const Case& c : cases) {
        std::string refusal;
        try {
            c.check();
        } catch (const std::invalid_argument& e) {
            refusal = e.what();
        }
        // The null pointer has to be told apart first, as it cannot be searched for. An accepted
        // case leaves the string empty, so an expected refusal that never came fails the
        // comparison below.
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, "") << c.what;
        } else {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.what << ": " << refusal;
        }
    }
}

// Every way into a module checks them: a single volume, a batch and an empty volume, before
// anything is read or written.
TEST(OverflowBounds, EveryCallRefusesThemBeforeAnyWork)
{
    // Valid when built, but refused on use: 1e38 is above the 3.98e36 allowed for 1000 iterations
    // on the unit grid.
    const tvreg::RofParams p = tvreg::rofsolve_params(1e38, 0.0, 1000);
    std::vector<float> img(2 * 3 * 4 * 2, 0.5f);
    std::vector<float> dst(img.size(), -1.0f);
    EXPECT_THROW(tvreg::rofsolve({img.data(), 2, 3, 4}, dst.data(), p), std::invalid_argument);
    // No voxels at all, so the refusal can come from the parameters alone.
    EXPECT_THROW(tvreg::rofsolve({img.data(), 2, 0, 4}, dst.data(), p), std::invalid_argument);
    EXPECT_THROW(tvreg::rofsolve(tvreg::BatchView{img.data(), 2, 3, 4, 2}, dst.data(), p), std::invalid_argument);
    // A batch whose second volume is beyond pdsmooth's bound: the first is not smoothed.
    img[img.size() - 1] = 1e37f;
    try {
        // The buffer holds two volumes of 24 voxels and the large value is the last of the 48, in
        // the second volume. All volumes must therefore be examined before the first is smoothed.
        tvreg::pdsmooth(tvreg::BatchView{img.data(), 2, 3, 4, 2}, dst.data(), tvreg::pdsmooth_params(15, 10));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "the volume's largest magnitude, 1e+37, is beyond 5e+36, the most pdsmooth keeps finite "
                     "in single precision with these parameters");
    }
    // The output is shared by the four calls and never reset, so this one check covers them all.
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) {
        return v == -1.0f;
    }));
}

}  // namespace
