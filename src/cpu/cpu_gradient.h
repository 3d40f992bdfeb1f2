// The TV gradient of a volume and the first stage of its norm on the CPU, in one sweep.
//
// Every voxel's centre term and the three terms it gives its backward neighbours are
// computed once, from one length, and reused; the GPU computes the same values per thread.
// Threads march through the volume in chunks of rows (of columns of rows, when rows are
// too long for the scratch): a chunk through a slab of planes at a time, keeping the terms
// of two planes of the chunk in cache. The squares of each 1024-element block are summed
// in the GPU's tree order while the block is still in cache; blocks that straddle two
// chunks are summed after the sweep.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "cpu/cpu_isa.h"
#include "cpu/cpu_reduce.h"
#include "math/reduction.h"
#include "math/tv_gradient.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// Terms of a chunk of one plane: rows y0 and on of the chunk's columns, one row every
// `stride` floats, and room for the weights of one row.
struct TermRows {
    float* centre;
    float* x;
    float* y;
    float* z;
    float* weights;  // 3 * stride floats
};

// Whole-volume scratch of the gradient sweep (its terms and weights on all threads), in
// floats: at most a sixteenth of the volume, or 4 MB for small volumes.
inline int64_t gradient_scratch_floats(int64_t voxels) { return std::max<int64_t>(voxels / 16, int64_t{1} << 20); }

// Which 1024-element blocks of the norm's first stage a sweep sums: the blocks of a whole
// volume that lie wholly in the voxels [begin, end) of the swept volume, whose voxel 0 is
// voxel `offset` of the whole one (n voxels). The total of block b goes to
// totals[b - first_block()]. A process sweeps its own planes with halo planes around them
// and counts the blocks of its own planes; a single volume counts all of its blocks.
struct CountedBlocks {
    int64_t offset;
    int64_t begin;
    int64_t end;
    int64_t n;

    static CountedBlocks all_of(int64_t voxels) { return CountedBlocks{0, 0, voxels, voxels}; }
    int64_t first_block() const { return reduction_blocks(offset + begin); }
};

// How the gradient sweep is split: chunks of `rows` rows and `width` columns (the whole
// row unless rows are too long for the scratch), slabs of planes, and the blocks to sum
// after the sweep. Made once per volume and reused by every step.
struct GradientPlan {
    Extents e;
    int threads;
    int64_t rows;
    int64_t width;
    int64_t stride;  // floats per row of terms: the chunk's columns and, if any, the next one
    int64_t row_chunks;
    int64_t segments;
    int64_t chunks;
    int64_t slabs;
    CountedBlocks counted;
    std::vector<int64_t> straddling_blocks;
    std::unique_ptr<float[]> term_storage;  // per thread 8 arrays of (rows + 1) rows, then the weights

    GradientPlan(Extents extents, int team, int64_t scratch_budget);
    GradientPlan(Extents extents, int team, int64_t scratch_budget, CountedBlocks blocks);

    int64_t storage_per_thread() const { return (8 * (rows + 1) + 3) * stride; }
    int64_t scratch_floats() const { return threads * storage_per_thread(); }

    TermRows terms(int thread, int which) const
    {
        const int64_t size = (rows + 1) * stride;
        float* own = term_storage.get() + thread * storage_per_thread();
        float* base = own + which * 4 * size;
        return TermRows{base, base + size, base + 2 * size, base + 3 * size, own + 8 * size};
    }

    // Whether each chunk covers whole rows, so that its part of a plane is one linear range.
    bool whole_rows() const { return segments == 1; }
};

inline GradientPlan::GradientPlan(Extents extents, int team, int64_t scratch_budget)
    : GradientPlan(extents, team, scratch_budget, CountedBlocks::all_of(voxel_count(extents)))
{
}

inline GradientPlan::GradientPlan(Extents extents, int team, int64_t scratch_budget, CountedBlocks blocks)
    : e(extents), threads(team), counted(blocks)
{
    // About 16384 voxels a chunk keep two planes of terms (512 KB) and the rows of u they
    // read in a core's L2 cache. Each chunk also computes the terms of the row after it,
    // so longer chunks recompute less, and each reads and writes longer runs of memory
    // per plane, which the hardware's prefetchers follow further: at 256^3 on 2 threads
    // 16384 took about 0.7 of the time of 4096 (gradstep and edgestep), which had run 5 %
    // to 15 % faster than 2048. The buffers stay within 1/32 of the volume (on 15 threads
    // at 256^3 that keeps 16 rows), except that at least 8 rows keep the recomputed row
    // cheap.
    const int64_t rows_in_cache = (16384 + e.nx - 1) / e.nx;
    const int64_t rows_in_memory = e.ny * e.nz / (256 * int64_t{threads}) - 1;
    rows = std::min<int64_t>(e.ny, std::max<int64_t>(8, std::min(rows_in_cache, rows_in_memory)));
    // A chunk's columns are counted in 32 bits by its row loops (see row_differences).
    constexpr int64_t kLongestChunkRow = int64_t{1} << 30;
    width = std::min(e.nx, kLongestChunkRow);
    stride = std::min(e.nx, width + 1);
    // Long rows in thin volumes: fewer rows a chunk, then columns of rows, until every
    // thread's terms fit its share of the scratch.
    const int64_t per_thread = scratch_budget / threads;
    if (storage_per_thread() > per_thread) {
        rows = std::max<int64_t>(1, std::min(rows, (per_thread / e.nx - 3) / 8 - 1));
    }
    if (storage_per_thread() > per_thread) {
        constexpr int64_t kMinWidth = 64;
        width = std::min(e.nx, std::max(kMinWidth, per_thread / (8 * (rows + 1) + 3) - 1));
        stride = std::min(e.nx, width + 1);
    }
    row_chunks = (e.ny + rows - 1) / rows;
    segments = (e.nx + width - 1) / width;
    chunks = row_chunks * segments;
    slabs = std::min<int64_t>(e.nz, threads);
    term_storage.reset(new float[scratch_floats()]);
    // The counted blocks that straddle the start of a chunk's linear range are summed
    // after the sweep; the ranges tile the volume, so every other counted block lies inside
    // one of them.
    const int64_t range_rows = whole_rows() ? rows : 1;
    int64_t last = -1;
    for (int64_t z = 0; z < e.nz; ++z) {
        for (int64_t y = 0; y < e.ny; y += range_rows) {
            for (int64_t x = 0; x < e.nx; x += width) {
                const int64_t start = counted.offset + voxel_index(x, y, z, e);
                const int64_t block = start / kReduceBlock;
                const int64_t block_start = block * kReduceBlock;
                const int64_t block_stop = std::min(counted.n, block_start + kReduceBlock);
                const bool inside = block_start >= counted.offset + counted.begin &&
                                    block_stop <= counted.offset + counted.end && block_start < counted.n;
                if (start % kReduceBlock != 0 && block != last && inside) {
                    straddling_blocks.push_back(block);
                    last = block;
                }
            }
        }
    }
}

// Totals of the counted blocks that lie wholly inside the linear range [begin, end) of
// the swept volume.
TV_CPU_INLINE void totals_of_blocks_inside(const float* g, int64_t begin, int64_t end, const CountedBlocks& c,
                                           float* totals)
{
    const int64_t lo = c.offset + std::max(begin, c.begin);
    const int64_t hi = c.offset + std::min(end, c.end);
    const int64_t first = c.first_block();
    for (int64_t b = reduction_blocks(lo);; ++b) {
        const int64_t start = b * kReduceBlock;
        const int64_t stop = std::min(c.n, start + kReduceBlock);
        if (start >= hi || stop > hi) {
            break;
        }
        totals[b - first] = block_sum_of_squares(g + (start - c.offset), stop - start);
    }
}

TV_CPU_INLINE void store_terms(TermRows t, int64_t i, WeightedDifferences w)
{
    t.centre[i] = centre_term(w);
    t.x[i] = forward_term(w.x, w.length);
    t.y[i] = forward_term(w.y, w.length);
    t.z[i] = forward_term(w.z, w.length);
}

// Backward differences of voxel x of a row whose loop starts at voxel first. Voxel 0 has
// none along x, and the voxel before it (the previous row's last) must be readable. x is
// compared with 0 in 32 bits, which GCC vectorises where it leaves a 64-bit compare
// scalar (1.6 times slower): a loop that starts at 0 stays within a chunk's columns, fewer
// than 2^31, and in any other every voxel has its neighbour. Whether the row has a
// backward neighbour along z and y is fixed at compile time, so that loops over x have no
// branch.
template <bool HasBelow, bool HasPrev>
TV_CPU_INLINE Differences row_differences(const float* row, const float* below, const float* prev, int64_t first,
                                          int64_t x)
{
    const float c = row[x];
    const bool has_left = (static_cast<int32_t>(x) != 0) | (first != 0);
    return Differences{backward_difference(c, row[x - 1], has_left), backward_difference(c, prev[x], HasPrev),
                       backward_difference(c, below[x], HasBelow)};
}

// The columns [x0, x_end) of a chunk's term rows; voxel x of a row has its terms at
// (the row's offset) + x - x0.
struct TermColumns {
    int64_t x0;
    int64_t x_end;
};

// Terms of voxels [first, x_end) of one row on the grid h, whose voxel x0 has offset o in
// the term rows.
template <bool HasBelow, bool HasPrev, class Weight, class Steps>
TV_CPU_INLINE void row_terms(const float* row, const float* below, const float* prev, TermColumns cols, int64_t first,
                             Weight weight, Steps h, TermRows t, int64_t o)
{
    const int64_t base = o - cols.x0;  // voxel x at base + x
    if constexpr (std::is_same_v<Weight, UnitWeight>) {
        for_each_in_whole_vectors(first, cols.x_end, [&](int64_t x) TV_CPU_INLINE_LAMBDA {
            store_terms(t, base + x,
                        weigh_on_grid(row_differences<HasBelow, HasPrev>(row, below, prev, first, x), weight, h));
        });
    } else {
        // The weights of the whole row first, then the terms. In one loop, each voxel's long
        // chain of weight operations ahead of its square root and divisions leaves too few
        // voxels in flight to keep the divider busy; apart, each loop runs at the pace of its
        // own units (15 % faster on 2 and on 15 threads).
        const int64_t width = cols.x_end - cols.x0;
        float* weight_x = t.weights;
        float* weight_y = t.weights + width;
        float* weight_z = t.weights + 2 * width;
        for_each_in_whole_vectors(first, cols.x_end, [&](int64_t x) TV_CPU_INLINE_LAMBDA {
            const Differences g = over_steps(row_differences<HasBelow, HasPrev>(row, below, prev, first, x), h);
            weight_x[x - cols.x0] = weight(g.x);
            weight_y[x - cols.x0] = weight(g.y);
            weight_z[x - cols.x0] = weight(g.z);
        });
        for_each_in_whole_vectors(first, cols.x_end, [&](int64_t x) TV_CPU_INLINE_LAMBDA {
            const Differences g = over_steps(row_differences<HasBelow, HasPrev>(row, below, prev, first, x), h);
            store_terms(t, base + x,
                        numerators_over_steps(
                            weigh_by(g, weight_x[x - cols.x0], weight_y[x - cols.x0], weight_z[x - cols.x0]), h));
        });
    }
}

// Terms of the volume's first voxel, which has no backward neighbour.
template <class Weight, class Steps>
TV_CPU_INLINE void first_voxel_terms(Weight weight, Steps h, TermRows t)
{
    store_terms(t, 0, weigh_on_grid(Differences{0.0f, 0.0f, 0.0f}, weight, h));
}

// Asks for the columns cols of a row of the next plane to be brought into cache while this
// plane is computed. A chunk's part of a plane is a short run of memory, and at each jump
// to the next plane the hardware's prefetchers start afresh: requested a plane ahead, the
// rows are in cache when the sweep reaches them (gradstep 10 % to 20 % faster at 256^3 on
// 2 threads, no slower on 15).
TV_CPU_INLINE void prefetch_row(const float* row, TermColumns cols)
{
    for (int64_t x = cols.x0; x < cols.x_end; x += kFloatsPerCacheLine) {
        prefetch_for_reading(row + x);
    }
}

// Terms of columns cols of rows [y0, y_end) of plane z on the grid h, a row every `stride`
// floats.
template <class Weight, class Steps>
TV_CPU_INLINE void compute_term_rows(const float* u, const Extents& e, int64_t z, int64_t y0, int64_t y_end,
                                     TermColumns cols, int64_t stride, Weight weight, Steps h, TermRows t)
{
    // Voxel 0 of a row is computed in the row's vectors, which read the voxel before it:
    // readable for every row but the volume's first, whose voxel 0 is computed apart.
    const bool starts_volume = cols.x0 == 0 && z == 0 && y0 == 0;
    if (starts_volume) {
        first_voxel_terms(weight, h, t);
    }
    const bool has_next = z + 1 < e.nz;
    for (int64_t y = y0; y < y_end; ++y) {
        const float* row = u + voxel_index(0, y, z, e);
        if (has_next) {
            prefetch_row(row + plane_stride(e), cols);
        }
        const float* below = z >= 1 ? row - plane_stride(e) : row;
        const float* prev = y >= 1 ? row - row_stride(e) : row;
        const int64_t o = (y - y0) * stride;
        const int64_t first = starts_volume && y == 0 ? 1 : cols.x0;
        with_flags(z >= 1, y >= 1, [&](auto has_below, auto has_prev) TV_CPU_INLINE_LAMBDA {
            row_terms<decltype(has_below)::value, decltype(has_prev)::value>(row, below, prev, cols, first, weight, h,
                                                                             t, o);
        });
    }
}

// Gradient of columns [x0, x1) of rows [y0, y1) of plane z from the terms of plane z
// (rows y0 to y1 and columns x0 to x1, the last row and column only where they exist) and
// the z terms of plane z + 1 (where it exists).
TV_CPU_INLINE void gradient_rows(float* g, const Extents& e, int64_t z, int64_t y0, int64_t y1, int64_t x0, int64_t x1,
                                 int64_t stride, TermRows cur, const float* next_z, bool has_next, float outside)
{
    const int64_t width = x1 - x0;
    // The row's last voxel has no forward neighbour along x; elsewhere the x term of the
    // next column is in the term rows.
    const bool ends_row = x1 == e.nx;
    const int64_t inner = ends_row ? width - 1 : width;
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t o = (y - y0) * stride;
        const bool has_up = y + 1 < e.ny;
        const float* centre = cur.centre + o;
        const float* from_x = cur.x + o + 1;
        const float* up_y = has_up ? cur.y + o + stride : cur.y + o;
        const float* above_z = has_next ? next_z + o : cur.z + o;
        float* out = g + voxel_index(x0, y, z, e);
        // Both neighbour rows are always readable, so the loads need no branch.
        for_each_in_whole_vectors(0, inner, [&](int64_t i) TV_CPU_INLINE_LAMBDA {
            const float from_y = up_y[i];
            const float from_z = above_z[i];
            out[i] = gradient_from_terms(centre[i], from_x[i], has_up ? from_y : outside, has_next ? from_z : outside);
        });
        if (ends_row) {
            const int64_t last = width - 1;
            out[last] = gradient_from_terms(centre[last], outside, has_up ? up_y[last] : outside,
                                            has_next ? above_z[last] : outside);
        }
    }
}

// One chunk through planes [z_begin, z_end) on the grid h: gradient and the totals of the
// blocks that lie inside its linear ranges.
template <class Weight, class Steps>
TV_CPU_INLINE void march_chunk(const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk,
                               int64_t z_begin, int64_t z_end, Weight weight, Steps h, float outside, int thread)
{
    const Extents& e = plan.e;
    const int64_t y0 = chunk / plan.segments * plan.rows;
    const int64_t y1 = std::min(e.ny, y0 + plan.rows);
    const int64_t term_end = std::min(e.ny, y1 + 1);
    const int64_t x0 = chunk % plan.segments * plan.width;
    const int64_t x1 = std::min(e.nx, x0 + plan.width);
    const TermColumns cols{x0, std::min(e.nx, x1 + 1)};
    TermRows cur = plan.terms(thread, 0);
    TermRows next = plan.terms(thread, 1);
    compute_term_rows(u, e, z_begin, y0, term_end, cols, plan.stride, weight, h, cur);
    for (int64_t z = z_begin; z < z_end; ++z) {
        const bool has_next = z + 1 < e.nz;
        if (has_next) {
            compute_term_rows(u, e, z + 1, y0, z + 1 < z_end ? term_end : y1, cols, plan.stride, weight, h, next);
        }
        gradient_rows(g, e, z, y0, y1, x0, x1, plan.stride, cur, next.z, has_next, outside);
        const int64_t begin = voxel_index(0, y0, z, e);
        if (plan.whole_rows()) {
            totals_of_blocks_inside(g, begin, begin + (y1 - y0) * e.nx, plan.counted, totals);
        } else {
            for (int64_t row = begin; row < begin + (y1 - y0) * e.nx; row += e.nx) {
                totals_of_blocks_inside(g, row + x0, row + x1, plan.counted, totals);
            }
        }
        std::swap(cur, next);
    }
}

// Gradient of u into grad, and each counted 1024-element block's sum of squares into
// totals (see CountedBlocks).
// Marching one chunk is done by march(u, grad, totals, plan, chunk, z_begin, z_end, thread).
template <class March>
void gradient_sweep(const float* u, float* grad, float* totals, const GradientPlan& plan, March march)
{
    const Extents& e = plan.e;
#pragma omp parallel num_threads(plan.threads)
    {
        const int thread = omp_get_thread_num();
#pragma omp for collapse(2) schedule(static)
        for (int64_t s = 0; s < plan.slabs; ++s) {
            for (int64_t c = 0; c < plan.chunks; ++c) {
                march(u, grad, totals, plan, c, e.nz * s / plan.slabs, e.nz * (s + 1) / plan.slabs, thread);
            }
        }
        const CountedBlocks& c = plan.counted;
        const int64_t count = static_cast<int64_t>(plan.straddling_blocks.size());
#pragma omp for schedule(static)
        for (int64_t k = 0; k < count; ++k) {
            const int64_t block = plan.straddling_blocks[k];
            const int64_t start = block * kReduceBlock;
            totals[block - c.first_block()] =
                block_sum_of_squares(grad + (start - c.offset), std::min(c.n, start + kReduceBlock) - start);
        }
    }
}

// The term of a forward neighbour outside the volume: that of a voxel whose differences
// are all zero (+0 for any usable weight).
template <class Weight>
float outside_term(Weight weight)
{
    const WeightedDifferences w = weigh(Differences{0.0f, 0.0f, 0.0f}, weight);
    return forward_term(w.x, w.length);
}

}  // namespace tvreg::detail
