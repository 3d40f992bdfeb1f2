// Instruction sets of the CPU backend. Hot loops are built twice, for AVX2 with FMA and
// for the x86-64 baseline, and the loader picks the one the processor runs; both give the
// same bits, since every operation is the IEEE one (the baseline calls fmaf for a fused
// multiply-add). A clone's callees are inlined into it so that they are built for its
// instruction set too.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TV_CPU_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define TV_CPU_INLINE __attribute__((always_inline)) inline
#else
#define TV_CPU_CLONES
#define TV_CPU_INLINE inline
#endif
