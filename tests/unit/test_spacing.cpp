// The grid steps the modules take: voxel_spacing() refuses steps that are not positive and
// finite or that leave single precision, with the text every module call gives for such
// steps in its parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"

namespace {

// Ends in "got " because the tests append the refused value and compare the whole text; any change
// of wording in the library must be repeated here.
const char* const kRule = "spacing must be positive and finite, from 1e-18 to 1e18 along each axis, got ";

// Turns the outcome of a call into text, so one comparison covers both whether it threw and what
// it said. A call that returns gives "accepted", which cannot match a message starting with kRule;
// an exception of another type passes through and fails the test.
std::string refusal(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(VoxelSpacing, RefusesStepsThatAreNotPositiveAndFiniteInSinglePrecision)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double step;
        // The value as the message prints it, after conversion to float: 1e300 overflows single
        // precision and so appears as "inf", while -0.0 keeps its sign.
        const char* shown;
    };
    for (const Case& c : {Case{0.0, "0"}, Case{-0.0, "-0"}, Case{-1.0, "-1"}, Case{inf, "inf"}, Case{-inf, "-inf"},
                          Case{std::nan(""), "nan"}, Case{1e-19, "1e-19"}, Case{2e18, "2e+18"}, Case{1e300, "inf"}}) {
        for (int axis = 0; axis < 3; ++axis) {
            // The other two axes stay at a valid 1.0, so the refusal can come only from the axis
            // under test.
            double steps[3] = {1.0, 1.0, 1.0};
            steps[axis] = c.step;
            EXPECT_EQ(refusal([&] {
                          tvreg::voxel_spacing(steps[0], steps[1], steps[2]);
                      }),
                      std::string(kRule) + c.shown)
                << "axis " << axis;
        }
    }
    // Both ends of the range are themselves accepted, and 0.1 comes back as the nearest float.
    const tvreg::VoxelSpacing widest = tvreg::voxel_spacing(1e-18, 1e18, 0.1);
    EXPECT_EQ(widest[0], 1e-18f);
    EXPECT_EQ(widest[1], 1e18f);
    EXPECT_EQ(widest[2], 0.1f);
    EXPECT_EQ(tvreg::voxel_spacing(1, 1, 1), tvreg::kUnitSpacing);
}

// Steps put into the parameters directly are checked by every module call before it reads
// the volume or writes the result.
TEST(VoxelSpacing, EveryModuleRefusesRefusedStepsInItsParameters)
{
    const std::vector<float> img(24, 0.5f);
    const tvreg::VolumeView v{img.data(), 4, 3, 2};
    // Built directly, without voxel_spacing(), so the zero step gets as far as the module calls.
    const tvreg::VoxelSpacing bad{1.0f, 0.0f, 1.0f};
    // The fill value -7 differs from the input's 0.5, so even a plain copy of the volume into dst
    // would show.
    std::vector<float> dst(24, -7.0f);
    auto gradstep = tvreg::gradstep_params(0.1, 2);
    auto edgestep = tvreg::edgestep_params(0.1, 2, 0.3);
    auto pdsmooth = tvreg::pdsmooth_params(4.0, 2);
    auto rofsolve = tvreg::rofsolve_params(4.0, 0.0, 2);
    gradstep.spacing = edgestep.spacing = pdsmooth.spacing = rofsolve.spacing = bad;
    const std::vector<std::function<void()>> calls = {[&] {
                                                          tvreg::gradstep(v, dst.data(), gradstep);
                                                      },
                                                      [&] {
                                                          tvreg::edgestep(v, dst.data(), edgestep);
                                                      },
                                                      [&] {
                                                          tvreg::pdsmooth(v, dst.data(), pdsmooth);
                                                      },
                                                      [&] {
                                                          tvreg::rofsolve(v, dst.data(), rofsolve);
                                                      }};
    for (const auto& call : calls) {
        EXPECT_EQ(refusal(call), std::string(kRule) + "0");
        // Checked after each call, so a write is pinned to the module that made it.
        EXPECT_EQ(dst, std::vector<float>(24, -7.0f));
    }
}

}  // namespace
