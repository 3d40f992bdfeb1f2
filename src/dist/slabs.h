// The buffers of the processes' z-slabs and the split of a volume over processes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "math/slabs.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// Floats of the buffer a process hands the slab drivers: its own planes with room for one
// more plane on each side, where the drivers keep their neighbours' planes. The own planes
// start one plane in.
inline int64_t slab_buffer_floats(const Extents& whole, const Slab& own)
{
    return (own.planes() + 2) * plane_stride(whole);
}

inline float* own_planes_in(float* buffer, const Extents& whole) { return buffer + plane_stride(whole); }

// The slab of process `rank` of `ranks` when only the first nz of them hold planes (one at
// least each) and the others none.
inline Slab process_slab(int rank, int ranks, int64_t nz)
{
    const int holders = static_cast<int>(std::min<int64_t>(ranks, nz));
    return rank < holders ? slab_of(rank, holders, nz) : Slab{nz, nz};
}

}  // namespace tvreg::detail
