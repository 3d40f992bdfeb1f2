// pdsmooth's and rofsolve's bounds and norm as the API takes them: bounds out of order, NaN
// or empty of finite values are refused by every call (single volumes and batches) before
// it reads the volume or writes the result, with the text the front ends show; tv_norm()
// knows the two norms and refuses other names.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"

namespace {

// Turns the outcome of a call into a string, so one EXPECT_EQ can check both a refusal and an
// acceptance. A std::invalid_argument gives its message and a normal return gives "accepted"; an
// exception of another type passes through and fails the running test. The tests below wrap each
// library call in a lambda for it and compare the whole text, so a reworded message in the library
// has to be changed here too.
std::string refusal(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(Bounds, EveryCallRefusesBoundsOutOfOrderNaNOrWithoutAFiniteValue)
{
    const char* const rule =
        "lower and upper must be numbers with lower <= upper, lower below +Inf and upper above "
        "-Inf, got ";
    // shown is the tail of the message, with the values as the library prints them: 1.0f as "1",
    // NAN as "NaN".
    struct Case {
        float lower, upper;
        const char* shown;
    };
    // 24 voxels fit both views: 4x3x2 as one volume, and 4x3x1 times 2 volumes as a batch.
    const std::vector<float> img(24, 0.5f);
    const tvreg::VolumeView v{img.data(), 4, 3, 2};
    const tvreg::BatchView batch{img.data(), 4, 3, 1, 2};
    // The equal infinities satisfy lower <= upper, so only the rule's other two clauses refuse
    // them. NaN compares false with everything, so a test for lower > upper alone would miss it.
    for (const Case& c :
         {Case{1.0f, 0.5f, "lower = 1 and upper = 0.5"}, Case{NAN, 1.0f, "lower = NaN and upper = 1"},
          Case{0.0f, NAN, "lower = 0 and upper = NaN"}, Case{INFINITY, INFINITY, "lower = Inf and upper = Inf"},
          Case{-INFINITY, -INFINITY, "lower = -Inf and upper = -Inf"}}) {
        SCOPED_TRACE(c.shown);
        auto pdsmooth = tvreg::pdsmooth_params(4.0, 2);
        auto rofsolve = tvreg::rofsolve_params(4.0, 0.0, 2);
        pdsmooth.lower = rofsolve.lower = c.lower;
        pdsmooth.upper = rofsolve.upper = c.upper;
        // The result starts at -7, a value unlike the 0.5 of the input, so a write before the
        // refusal shows up.
        std::vector<float> dst(24, -7.0f);
        // The lambdas capture by reference, so they must run within this pass of the loop.
        const std::vector<std::function<void()>> calls = {[&] {
                                                              tvreg::pdsmooth(v, dst.data(), pdsmooth);
                                                          },
                                                          [&] {
                                                              tvreg::rofsolve(v, dst.data(), rofsolve);
                                                          },
                                                          [&] {
                                                              tvreg::pdsmooth(batch, dst.data(), pdsmooth);
                                                          },
                                                          [&] {
                                                              tvreg::rofsolve(batch, dst.data(), rofsolve);
                                                          }};
        for (const auto& call : calls) {
            EXPECT_EQ(refusal(call), std::string(rule) + c.shown);
            EXPECT_EQ(dst, std::vector<float>(24, -7.0f));
        }
        EXPECT_EQ(refusal([&] {
                      tvreg::check_bounds(c.lower, c.upper);
                  }),
                  std::string(rule) + c.shown);
    }
    // One value, and each bound alone, are boxes.
    for (const auto& [lower, upper] : {std::pair{0.5f, 0.5f}, std::pair{-INFINITY, 0.0f}, std::pair{0.0f, INFINITY}}) {
        // Equal bounds are accepted because the rule is <=, not <.
        EXPECT_EQ(refusal([&] {
                      tvreg::check_bounds(lower, upper);
                  }),
                  "accepted");
    }
}

TEST(Bounds, TheNormsHaveTheirNamesAndOthersAreRefused)
{
    EXPECT_EQ(tvreg::tv_norm("isotropic"), tvreg::TvNorm::Isotropic);
    EXPECT_EQ(tvreg::tv_norm("anisotropic"), tvreg::TvNorm::Anisotropic);
    // "Anisotropic" differs from an accepted name only in its capital, so matching must stay
    // case-sensitive.
    for (const char* name : {"l1", "Anisotropic", ""}) {
        EXPECT_EQ(refusal([&] {
                      tvreg::tv_norm(name);
                  }),
                  std::string("norm must be 'isotropic' or 'anisotropic', got '") + name + "'");
    }
}

}  // namespace
