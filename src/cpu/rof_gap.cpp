#include "cpu/rof_gap.h"

#include <algorithm>
#include <vector>

#include "cpu/cpu_isa.h"
#include "cpu/cpu_reduce.h"
#include "math/reduction.h"

namespace {

// The terms of the voxels j_begin ... j_end - 1 of plane z (in-plane indices), into gap
// and energy from their start.
TV_CPU_INLINE void block_terms(const PdFields& a, int64_t z, int64_t j_begin, int64_t j_end, float* gap,
                               float* energy)
{
    const Extents& e = a.e;
    int64_t x = j_begin % e.nx;
    int64_t y = j_begin / e.nx;
    for (int64_t j = j_begin; j < j_end; ++j) {
        const int64_t idx = voxel_index(x, y, z, e);
        const RofTerms t = rof_terms_voxel(a, idx, Neighbours{x > 0, y > 0, z > 0},
                                           Neighbours{x + 1 < e.nx, y + 1 < e.ny, z + 1 < e.nz});
        gap[j - j_begin] = t.gap;
        energy[j - j_begin] = t.energy;
        if (++x == e.nx) {
            x = 0;
            ++y;
        }
    }
}

TV_CPU_CLONES RofTerms plane_totals(const PdFields& a, int64_t z, float* gap_blocks, float* energy_blocks)
{
    const int64_t voxels = plane_stride(a.e);
    const int64_t blocks = reduction_blocks(voxels);
    float gap[kReduceBlock];
    float energy[kReduceBlock];
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t begin = b * kReduceBlock;
        const int64_t end = std::min(begin + kReduceBlock, voxels);
        block_terms(a, z, begin, end, gap, energy);
        std::fill(gap + (end - begin), gap + kReduceBlock, 0.0f);
        std::fill(energy + (end - begin), energy + kReduceBlock, 0.0f);
        gap_blocks[b] = block_tree_total(gap);
        energy_blocks[b] = block_tree_total(energy);
    }
    return RofTerms{total_of_block_totals(gap_blocks, blocks), total_of_block_totals(energy_blocks, blocks)};
}

}  // namespace

void rof_plane_totals(const PdFields& a, int64_t z_begin, int64_t z_end, float* gap, float* energy, int threads)
{
    const int64_t blocks = reduction_blocks(plane_stride(a.e));
#pragma omp parallel num_threads(threads)
    {
        std::vector<float> gap_blocks(blocks);
        std::vector<float> energy_blocks(blocks);
#pragma omp for schedule(static)
        for (int64_t z = z_begin; z < z_end; ++z) {
            const RofTerms t = plane_totals(a, z, gap_blocks.data(), energy_blocks.data());
            gap[z - z_begin] = t.gap;
            energy[z - z_begin] = t.energy;
        }
    }
}

RofTerms rof_total_of_planes(const float* gap, const float* energy, int64_t planes)
{
    return RofTerms{total_of_block_totals(gap, planes), total_of_block_totals(energy, planes)};
}
