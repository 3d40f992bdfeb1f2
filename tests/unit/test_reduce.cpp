#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cpu/cpu_reduce.h"
#include "math/tv_math.h"
#include "reference.h"

using namespace tvreg::detail;

// The CPU's first and second stage against the literal simulation of the GPU threads.
TEST(TwoStageSum, MatchesGpuOrderBitForBit)
{
    for (size_t n : {size_t{1}, size_t{1000}, size_t{1024}, size_t{1025}, size_t{5000}, size_t{1024 * 1024 + 77},
                     size_t{3 * 1024 * 1024 + 5}}) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
        std::vector<float> v(n);
        for (float& x : v)
            x = dist(rng);
        const int64_t blocks = reduction_blocks(static_cast<int64_t>(n));
        std::vector<float> totals(blocks);
        for (int64_t b = 0; b < blocks; ++b) {
            float squares[kReduceBlock] = {};
            for (int64_t i = b * kReduceBlock; i < std::min<int64_t>(n, (b + 1) * kReduceBlock); ++i)
                squares[i - b * kReduceBlock] = v[i] * v[i];
            totals[b] = block_tree_total(squares);
        }
        EXPECT_EQ(ref::bits(total_of_block_totals(totals.data(), blocks)), ref::bits(ref::gpu_sum_of_squares(v)))
            << "n = " << n;
    }
}

TEST(TwoStageSum, OverflowGivesInfinity)
{
    std::vector<float> totals(3000, 3e38f);
    EXPECT_EQ(total_of_block_totals(totals.data(), 3000), INFINITY);
}

// The fused multiply-add every backend relies on rounds once, on every platform (the C
// runtime's is not used where it is wrong).
TEST(Fma, RoundsOnce)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < 200000; ++i) {
        const float a = dist(rng), b = dist(rng), c = dist(rng);
        ASSERT_EQ(ref::bits(tv_fma(a, a, 0.0f)), ref::bits(a * a)) << a;  // a * a rounds once too
        // When a * b + c is exact in double, rounding it to float is the one rounding.
        const double p = static_cast<double>(a) * b;
        const double s = p + c;
        if (s - p == c && s - c == p) {
            ASSERT_EQ(ref::bits(tv_fma(a, b, c)), ref::bits(static_cast<float>(s))) << a << " " << b << " " << c;
        }
    }
    // (1 + 2^-23)(1 - 2^-24) + 2^-47 + 2^-70 = 1 + 2^-24 + 2^-70, just above the midpoint of 1
    // and 1 + 2^-23; rounded to double first it would be the midpoint, and then 1.
    EXPECT_EQ(tv_fma(1.0f + 0x1p-23f, 1.0f - 0x1p-24f, 0x1p-47f + 0x1p-70f), 1.0f + 0x1p-23f);
    EXPECT_EQ(tv_fma(1.0f + 0x1p-23f, 1.0f - 0x1p-24f, -(0x1p-47f + 0x1p-70f)), 1.0f);
    EXPECT_EQ(tv_fma(0x1p-75f, 0x1p-75f, 0x1p-149f), 0x1p-148f) << "subnormal: 1.5 units to even";
    EXPECT_EQ(tv_fma(0x1p-75f, 0x1p-76f, 0x1p-149f), 0x1p-149f) << "subnormal: 1.25 units";
    EXPECT_TRUE(std::isinf(tv_fma(3e38f, 10.0f, 0.0f)));
    EXPECT_TRUE(std::isnan(tv_fma(INFINITY, 0.0f, 1.0f)));
}
