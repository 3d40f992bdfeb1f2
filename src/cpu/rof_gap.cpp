#include "cpu/rof_gap.h"

#include <algorithm>
#include <vector>

#include "cpu/cpu_isa.h"
#include "cpu/cpu_reduce.h"
#include "math/reduction.h"

namespace tvreg::detail {

namespace {

// The terms of a voxel of the fields at (u, p) as they are.
struct TermsAsTheyAre {
    template <class Steps, class Anisotropic, class WithMap>
    TV_CPU_INLINE RofTerms operator()(const PdFields& a, int64_t idx, Neighbours below, Neighbours above, Steps h,
                                      Anisotropic anisotropic, WithMap with_map) const
    {
        return rof_terms_voxel(a, idx, below, above, h, anisotropic, with_map);
    }
};

// The terms of a voxel at a cold start (u = f, p = 0), from u alone.
struct TermsAtColdStart {
    template <class Steps, class Anisotropic, class WithMap>
    TV_CPU_INLINE RofTerms operator()(const PdFields& a, int64_t idx, Neighbours, Neighbours above, Steps h,
                                      Anisotropic anisotropic, WithMap with_map) const
    {
        return rof_start_terms_voxel(a, idx, above, h, anisotropic, with_map);
    }
};

// The terms of the voxels x0 ... x1 - 1 of a row into gap and energy from their start: the
// row's first and last voxel by themselves, the others in vectors, whose loop holds one norm
// and one form of the weight. The fields are copied, so that the compiler knows the stores
// of the terms leave the scalar weight and the bounds as they are: read once, and the
// weight's reciprocal formed once, instead of in every vector.
template <bool BelowZ, bool BelowY, bool AboveZ, bool AboveY, class Terms, class Steps>
TV_CPU_INLINE void segment_terms(const PdFields& fields, Terms terms, Steps h, int64_t row, int64_t x0, int64_t x1,
                                 float* gap, float* energy)
{
    const PdFields a = fields;
    const int64_t nx = a.e.nx;
    auto at = [&](int64_t x, bool below_x, bool above_x, auto anisotropic, auto with_map) TV_CPU_INLINE_LAMBDA {
        const RofTerms t = terms(a, row + x, Neighbours{below_x, BelowY, BelowZ}, Neighbours{above_x, AboveY, AboveZ},
                                 h, anisotropic, with_map);
        gap[x - x0] = t.gap;
        energy[x - x0] = t.energy;
    };
    const bool anisotropic = a.problem.anisotropic;
    const bool with_map = a.lambda_map != nullptr;
    int64_t begin = x0;
    if (begin == 0) {
        at(0, false, nx > 1, anisotropic, with_map);
        begin = 1;
    }
    const bool with_last = x1 == nx && nx - 1 >= begin;
    const int64_t end = with_last ? nx - 1 : x1;
    with_flags(anisotropic, with_map, [&](auto norm, auto map) TV_CPU_INLINE_LAMBDA {
#pragma omp simd
        for (int64_t x = begin; x < end; ++x) {
            at(x, true, true, norm, map);
        }
    });
    if (with_last) {
        at(nx - 1, true, false, anisotropic, with_map);
    }
}

// The terms of the voxels j_begin ... j_end - 1 of plane z (in-plane indices), into gap
// and energy from their start.
template <class Terms, class Steps>
TV_CPU_INLINE void block_terms(const PdFields& a, Terms terms, Steps h, int64_t z, int64_t j_begin, int64_t j_end,
                               float* gap, float* energy)
{
    const Extents& e = a.e;
    for (int64_t j = j_begin; j < j_end;) {
        const int64_t y = j / e.nx;
        const int64_t x0 = j % e.nx;
        const int64_t x1 = std::min(e.nx, x0 + (j_end - j));
        float* g = gap + (j - j_begin);
        float* en = energy + (j - j_begin);
        with_flags(z > 0, y > 0, [&](auto below_z, auto below_y) TV_CPU_INLINE_LAMBDA {
            with_flags(z + 1 < e.nz, y + 1 < e.ny, [&](auto above_z, auto above_y) TV_CPU_INLINE_LAMBDA {
                segment_terms<decltype(below_z)::value, decltype(below_y)::value, decltype(above_z)::value,
                              decltype(above_y)::value>(a, terms, h, voxel_index(0, y, z, e), x0, x1, g, en);
            });
        });
        j += x1 - x0;
    }
}

// A thread's scratch for the gap of its planes: one reduction block's terms, and the block
// totals of a plane. On the heap, since OpenMP's threads may have stacks of 16 KB.
struct PlaneScratch {
    explicit PlaneScratch(int64_t blocks)
        : gap(kReduceBlock), energy(kReduceBlock), gap_blocks(blocks), energy_blocks(blocks)
    {
    }

    std::vector<float> gap;
    std::vector<float> energy;
    std::vector<float> gap_blocks;
    std::vector<float> energy_blocks;
};

template <class Terms, class Steps>
TV_CPU_INLINE RofTerms plane_totals(const PdFields& a, Terms terms, Steps h, int64_t z, PlaneScratch& scratch)
{
    const int64_t voxels = plane_stride(a.e);
    const int64_t blocks = reduction_blocks(voxels);
    float* gap = scratch.gap.data();
    float* energy = scratch.energy.data();
    float* gap_blocks = scratch.gap_blocks.data();
    float* energy_blocks = scratch.energy_blocks.data();
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t begin = b * kReduceBlock;
        const int64_t end = std::min(begin + kReduceBlock, voxels);
        block_terms(a, terms, h, z, begin, end, gap, energy);
        std::fill(gap + (end - begin), gap + kReduceBlock, 0.0f);
        std::fill(energy + (end - begin), energy + kReduceBlock, 0.0f);
        gap_blocks[b] = block_tree_total(gap);
        energy_blocks[b] = block_tree_total(energy);
    }
    return RofTerms{total_of_block_totals(gap_blocks, blocks), total_of_block_totals(energy_blocks, blocks)};
}

TV_CPU_CLONES RofTerms plane_totals_unit(const PdFields& a, int64_t z, PlaneScratch& scratch)
{
    return plane_totals(a, TermsAsTheyAre{}, UnitSpacing{}, z, scratch);
}

TV_CPU_CLONES RofTerms plane_totals_spaced(const PdFields& a, Spacing h, int64_t z, PlaneScratch& scratch)
{
    return plane_totals(a, TermsAsTheyAre{}, h, z, scratch);
}

TV_CPU_CLONES RofTerms cold_start_plane_totals_unit(const PdFields& a, int64_t z, PlaneScratch& scratch)
{
    return plane_totals(a, TermsAtColdStart{}, UnitSpacing{}, z, scratch);
}

TV_CPU_CLONES RofTerms cold_start_plane_totals_spaced(const PdFields& a, Spacing h, int64_t z, PlaneScratch& scratch)
{
    return plane_totals(a, TermsAtColdStart{}, h, z, scratch);
}

// The totals of planes [z_begin, z_end) with unit(a, z, scratch) on the unit grid and
// spaced(a, h, z, scratch) on others.
template <class Unit, class Spaced>
void plane_totals_of(const PdFields& a, Unit unit, Spaced spaced, Spacing h, int64_t z_begin, int64_t z_end, float* gap,
                     float* energy, int threads)
{
    const bool is_unit = h.is_unit();
    const int64_t blocks = reduction_blocks(plane_stride(a.e));
#pragma omp parallel num_threads(threads)
    {
        PlaneScratch scratch(blocks);
#pragma omp for schedule(static)
        for (int64_t z = z_begin; z < z_end; ++z) {
            const RofTerms t = is_unit ? unit(a, z, scratch) : spaced(a, h, z, scratch);
            gap[z - z_begin] = t.gap;
            energy[z - z_begin] = t.energy;
        }
    }
}

}  // namespace

void rof_plane_totals(const PdFields& a, Spacing h, int64_t z_begin, int64_t z_end, float* gap, float* energy,
                      int threads)
{
    plane_totals_of(a, plane_totals_unit, plane_totals_spaced, h, z_begin, z_end, gap, energy, threads);
}

void rof_cold_start_plane_totals(const PdFields& a, Spacing h, int64_t z_begin, int64_t z_end, float* gap,
                                 float* energy, int threads)
{
    plane_totals_of(a, cold_start_plane_totals_unit, cold_start_plane_totals_spaced, h, z_begin, z_end, gap, energy,
                    threads);
}

RofTerms rof_total_of_planes(const float* gap, const float* energy, int64_t planes)
{
    return RofTerms{total_of_block_totals(gap, planes), total_of_block_totals(energy, planes)};
}

}  // namespace tvreg::detail
