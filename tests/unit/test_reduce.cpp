#include <gtest/gtest.h>

#include <vector>

#include "cpu/cpu_reduce.h"
#include "reference.h"

// The CPU's first and second stage against the literal simulation of the GPU threads.
TEST(TwoStageSum, MatchesGpuOrderBitForBit)
{
    for (size_t n : {size_t{1}, size_t{1000}, size_t{1024}, size_t{1025}, size_t{5000}, size_t{1024 * 1024 + 77},
                     size_t{3 * 1024 * 1024 + 5}}) {
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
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
