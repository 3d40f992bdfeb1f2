// The split of a volume into z-slabs of whole planes, as even as possible: over the
// processes of an MPI job, or over the GPUs of one process.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tvreg::detail {

// Planes [z_begin, z_end) of a volume; empty when z_begin == z_end.
struct Slab {
    int64_t z_begin;
    int64_t z_end;

    int64_t planes() const { return z_end - z_begin; }
};

// The slab of process `rank` of `ranks`: the first nz % ranks processes get one plane more.
inline Slab slab_of(int rank, int ranks, int64_t nz)
{
    const int64_t base = nz / ranks;
    const int64_t extra = nz % ranks;
    const int64_t begin = rank * base + std::min<int64_t>(rank, extra);
    return Slab{begin, begin + base + (rank < extra ? 1 : 0)};
}

}  // namespace tvreg::detail
