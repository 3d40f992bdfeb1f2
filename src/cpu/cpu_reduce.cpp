#include "cpu/cpu_reduce.h"

#include <algorithm>

#include "cpu/cpu_isa.h"
#include "math/tv_math.h"

namespace tvreg::detail {

TV_CPU_CLONES float block_tree_total(float* s)
{
    for (int64_t h = kReduceBlock / 2; h >= 64; h /= 2) {
        for (int64_t t = 0; t < h; ++t) {
            s[t] = s[t] + s[t + h];
        }
    }
    float v[32];
    for (int t = 0; t < 32; ++t) {
        v[t] = s[t] + s[t + 32];
    }
    // Lane 0's total only depends on lanes below each offset; lane t reads lane t + offset
    // before that lane is updated in the same round, as a shuffle does.
    for (int offset = 16; offset >= 1; offset /= 2) {
        for (int t = 0; t < offset; ++t) {
            v[t] = v[t] + v[t + offset];
        }
    }
    return v[0];
}

// Built for each instruction set: the sweeps call it for the blocks that straddle two of
// their chunks, outside the code built for AVX2, where a fused multiply-add of the
// baseline is a library call.
TV_CPU_CLONES float block_sum_of_squares(const float* g, int64_t count)
{
    float squares[kReduceBlock];
    for (int64_t i = 0; i < count; ++i) {
        squares[i] = tv_fma(g[i], g[i], 0.0f);
    }
    std::fill(squares + count, squares + kReduceBlock, 0.0f);
    return block_tree_total(squares);
}

float total_of_block_totals(const float* block_totals, int64_t blocks)
{
    if (blocks <= 1) {
        return block_totals[0];
    }
    float s[kReduceBlock];
    for (int64_t t = 0; t < kReduceBlock; ++t) {
        float acc = 0.0f;
        for (int64_t i = t; i < blocks; i += kReduceBlock) {
            acc = acc + block_totals[i];
        }
        s[t] = acc;
    }
    return block_tree_total(s);
}

}  // namespace tvreg::detail
