// The index arithmetic of volumes of 2^31 voxels and more, which every platform handles
// with 64-bit extents and indices; checked without allocating such a volume.
#include <gtest/gtest.h>

#include <cstdint>

#include "cpu/cpu_gradient.h"
#include "dist/slabs.h"
#include "math/reduction.h"
#include "math/tv_platform.h"

using namespace tvreg::detail;

TEST(Index, VolumesOfMoreThan2To31VoxelsIndexWithoutOverflow)
{
    const Extents e{1 << 20, 1 << 10, 5};  // 5 * 2^30 voxels
    EXPECT_EQ(voxel_count(e), int64_t{5} << 30);
    EXPECT_EQ(plane_stride(e), int64_t{1} << 30);
    EXPECT_EQ(voxel_index(3, 2, 4, e), (int64_t{4} << 30) + (int64_t{2} << 20) + 3);
    EXPECT_EQ(voxel_index(e.nx - 1, e.ny - 1, e.nz - 1, e), voxel_count(e) - 1);
    EXPECT_EQ(reduction_blocks(voxel_count(e)), int64_t{5} << 20);
    // Block counts round up: 5 * 2^30 voxels make 5 * 2^20 blocks of 1024, and a single voxel more
    // opens another block, which the sum must not lose.
    EXPECT_EQ(reduction_blocks(voxel_count(e) + 1), (int64_t{5} << 20) + 1);
    const CountedBlocks part{int64_t{3} << 30, 7, int64_t{1} << 30, voxel_count(e)};
    EXPECT_EQ(part.first_block(), (int64_t{3} << 20) + 1);
}

TEST(Index, SlabsOfManyPlanesSplitEvenly)
{
    const int64_t nz = (int64_t{1} << 31) + 7;
    int64_t next = 0;
    for (int rank = 0; rank < 8; ++rank) {
        const Slab s = slab_of(rank, 8, nz);
        EXPECT_EQ(s.z_begin, next);
        // 2^31 + 7 planes over 8 ranks leave a remainder of 7, which goes one plane each to ranks
        // 0 to 6; rank 7 gets 2^28.
        EXPECT_EQ(s.planes(), (int64_t{1} << 28) + (rank < 7 ? 1 : 0));
        next = s.z_end;
    }
    EXPECT_EQ(next, nz);
    EXPECT_EQ(process_slab(9, 12, 9).planes(), 0) << "more processes than planes";
    // With 9 planes for 12 processes, rank 8 holds the last plane and rank 9 is the first with an
    // empty slab.
    EXPECT_EQ(process_slab(8, 12, 9).planes(), 1);
}
