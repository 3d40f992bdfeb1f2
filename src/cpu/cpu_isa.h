// Instruction sets of the CPU backend. Hot loops are built three times, for AVX-512
// (x86-64-v4), for AVX2 with FMA and for the x86-64 baseline, and the loader picks the
// widest the processor runs; all give the same bits, since every operation is the IEEE one
// (the baseline calls fmaf for a fused multiply-add). The 512-bit build pays most where
// the divider is as wide as its vectors (AMD's Zen 5: 16 correctly rounded quotients in
// the time of 8 with AVX2), since divisions and square roots are much of the gradient
// sweeps' work. A clone's callees are inlined into it so that they are built for its
// instruction set too; so are the bodies handed to the loops below (TV_CPU_INLINE_LAMBDA).
#pragma once

#include <cstdint>
#include <type_traits>

#include "math/tv_platform.h"

namespace tvreg::detail {

// Clones need the loader's indirect functions, which ELF systems have and Windows does not:
// there the baseline is built alone (-DTV_NATIVE=ON builds for the building machine).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define TV_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TV_CPU_CLONES
#endif

// Floats in AVX2's vectors: the whole vectors of a row's loops. The AVX-512 build runs them
// as 16 lanes with an 8-lane remainder.
constexpr int64_t kVectorLanes = 8;

constexpr int64_t kFloatsPerCacheLine = 16;

// A hint that the cache line at p will be read soon; it changes no value.
TV_CPU_INLINE void prefetch_for_reading(const float* p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p, 0, 3);
#else
    (void)p;
#endif
}

// body(x) for every x in [begin, end), in whole vectors: what is left over after them is
// covered by one more vector that overlaps the last one. Each voxel of a scalar remainder
// costs about as much as a whole vector, so the seven left over by a 255-voxel row would
// take a fifth of the row's time. body must store the same values when it runs twice for
// one x.
template <class Body>
TV_CPU_INLINE void for_each_in_whole_vectors(int64_t begin, int64_t end, Body body)
{
    const int64_t count = end - begin;
    if (count < kVectorLanes) {
#pragma omp simd
        for (int64_t x = begin; x < end; ++x) {
            body(x);
        }
        return;
    }
    const int64_t whole_end = begin + count / kVectorLanes * kVectorLanes;
#pragma omp simd
    for (int64_t x = begin; x < whole_end; ++x) {
        body(x);
    }
    if (whole_end < end) {
        const int64_t tail = end - kVectorLanes;
#pragma omp simd
        for (int64_t i = 0; i < kVectorLanes; ++i) {
            body(tail + i);
        }
    }
}

// f(has_a, has_b) with std::true_type or std::false_type for each of the flags a and b, so
// that a loop over a row is compiled once for each combination of the volume's boundaries
// it touches and carries no branch for them.
template <class F>
TV_CPU_INLINE void with_flags(bool a, bool b, F f)
{
    using Yes = std::true_type;
    using No = std::false_type;
    if (a && b) {
        f(Yes{}, Yes{});
    } else if (a) {
        f(Yes{}, No{});
    } else if (b) {
        f(No{}, Yes{});
    } else {
        f(No{}, No{});
    }
}

}  // namespace tvreg::detail
