// rofsolve's duality gap and primal energy on the CPU, summed in the order of the GPU's
// reduction: each plane in blocks of 1024 voxels (x fastest, the last block padded with
// zeros), each block by the tree of block_tree_total, the blocks of a plane and then the
// planes by the second stage of total_of_block_totals. A volume split into slabs of planes
// therefore sums its planes where they are and the planes' totals anywhere.
#pragma once

#include <cstdint>

#include "math/rof_updates.h"

namespace tvreg::detail {

// The gap and energy totals on the grid h of the planes [z_begin, z_end) of a's extents,
// plane z's in gap[z - z_begin] and energy[z - z_begin], on `threads` threads. The planes
// next to them are read as they are.
void rof_plane_totals(const PdFields& a, Spacing h, int64_t z_begin, int64_t z_end, float* gap, float* energy,
                      int threads);

// The same totals at a cold start, u = f and p = 0, read from u (and the map) alone: a
// fifth of the memory, with the same bits.
void rof_cold_start_plane_totals(const PdFields& a, Spacing h, int64_t z_begin, int64_t z_end, float* gap,
                                 float* energy, int threads);

// The volume's totals from its planes' totals.
RofTerms rof_total_of_planes(const float* gap, const float* energy, int64_t planes);

}  // namespace tvreg::detail
