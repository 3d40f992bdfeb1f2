// The TV gradient of a volume and the first stage of its norm on the CPU, in one sweep.
//
// Every voxel's centre term and the three terms it gives its backward neighbours are
// computed once, from one length, and reused; the GPU computes the same values per thread.
// Threads march through the volume in chunks of rows: a chunk of a slab of planes at a
// time, keeping the terms of two planes of the chunk in cache. The squares of each
// 1024-element block are summed in the GPU's tree order while the block is still in cache;
// blocks that straddle two chunks are summed after the sweep.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "cpu_isa.h"
#include "cpu_reduce.h"
#include "tv_gradient.h"
#include "tv_platform.h"

// Terms of a chunk of rows of one plane, row y0 of the chunk first, and room for the
// weights of one row.
struct TermRows {
    float* centre;
    float* x;
    float* y;
    float* z;
    float* weights;  // 3 * nx floats
};

// How the gradient sweep is split: chunks of `rows` rows, slabs of planes, and the blocks
// to sum after the sweep. Made once per volume and reused by every step.
struct GradientPlan {
    Extents e;
    int64_t rows;
    int64_t chunks;
    int64_t slabs;
    std::vector<int64_t> straddling_blocks;
    std::unique_ptr<float[]> term_storage;  // per thread 8 arrays of (rows + 1) * nx floats, then 3 rows
    int threads;

    explicit GradientPlan(Extents extents);

    int64_t storage_per_thread() const { return 8 * (rows + 1) * e.nx + 3 * e.nx; }

    TermRows terms(int thread, int which) const
    {
        const int64_t size = (rows + 1) * e.nx;
        float* own = term_storage.get() + thread * storage_per_thread();
        float* base = own + which * 4 * size;
        return TermRows{base, base + size, base + 2 * size, base + 3 * size, own + 8 * size};
    }
};

inline GradientPlan::GradientPlan(Extents extents) : e(extents)
{
    // About 4096 voxels a chunk keep two planes of terms (128 KB) and the rows of u they
    // read in a core's L2 cache. Each chunk also computes the terms of the row after it,
    // so longer chunks recompute less: 4096 ran 5 % (edgestep) to 15 % (gradstep, 15
    // threads) faster than 2048 at 256^3. The buffers stay within 1/32 of the volume,
    // except that at least 8 rows keep the recomputed row cheap.
    threads = omp_get_max_threads();
    const int64_t rows_in_cache = (4096 + e.nx - 1) / e.nx;
    const int64_t rows_in_memory = e.ny * e.nz / (256 * int64_t{threads}) - 1;
    rows = std::min<int64_t>(e.ny, std::max<int64_t>(8, std::min(rows_in_cache, rows_in_memory)));
    chunks = (e.ny + rows - 1) / rows;
    slabs = std::min<int64_t>(e.nz, threads);
    term_storage.reset(new float[threads * storage_per_thread()]);
    const int64_t n = voxel_count(e);
    const int64_t nxy = e.nx * e.ny;
    int64_t last = -1;
    for (int64_t z = 0; z < e.nz; ++z) {
        for (int64_t c = 0; c < chunks; ++c) {
            const int64_t start = z * nxy + c * rows * e.nx;
            const int64_t block = start / kReduceBlock;
            if (start % kReduceBlock != 0 && block != last && block < reduction_blocks(n)) {
                straddling_blocks.push_back(block);
                last = block;
            }
        }
    }
}

// Totals of the blocks that lie wholly inside the linear range [begin, end).
TV_CPU_INLINE void totals_of_blocks_inside(const float* g, int64_t begin, int64_t end, int64_t n, float* totals)
{
    for (int64_t b = (begin + kReduceBlock - 1) / kReduceBlock;; ++b) {
        const int64_t start = b * kReduceBlock;
        const int64_t stop = std::min(n, start + kReduceBlock);
        if (start >= end || stop > end) {
            break;
        }
        totals[b] = block_sum_of_squares(g + start, stop - start);
    }
}

TV_CPU_INLINE void store_terms(TermRows t, int64_t i, WeightedDifferences w)
{
    t.centre[i] = centre_term(w);
    t.x[i] = forward_term(w.x, w.length);
    t.y[i] = forward_term(w.y, w.length);
    t.z[i] = forward_term(w.z, w.length);
}

// Backward differences of voxel x >= 1 of a row. Whether the row has a backward neighbour
// along z and y is fixed at compile time, so that loops over x have no branch.
template <bool HasBelow, bool HasPrev>
TV_CPU_INLINE Differences row_differences(const float* row, const float* below, const float* prev, int64_t x)
{
    const float c = row[x];
    return Differences{backward_difference(c, below[x], HasBelow), backward_difference(c, prev[x], HasPrev),
                       backward_difference(c, row[x - 1], true)};
}

// Terms of voxels 1 to nx - 1 of one row, starting at offset o of the term rows.
template <bool HasBelow, bool HasPrev, class Weight>
TV_CPU_INLINE void row_terms(const float* row, const float* below, const float* prev, int64_t nx, Weight weight,
                             TermRows t, int64_t o)
{
    if constexpr (std::is_same_v<Weight, UnitWeight>) {
        for_each_in_whole_vectors(1, nx, [&](int64_t x) TV_CPU_INLINE_LAMBDA {
            store_terms(t, o + x, weigh(row_differences<HasBelow, HasPrev>(row, below, prev, x), weight));
        });
    } else {
        // The weights of the whole row first, then the terms. In one loop, each voxel's long
        // chain of weight operations ahead of its square root and divisions leaves too few
        // voxels in flight to keep the divider busy; apart, each loop runs at the pace of its
        // own units (15 % faster on 2 and on 15 threads).
        float* weight_z = t.weights;
        float* weight_y = t.weights + nx;
        float* weight_x = t.weights + 2 * nx;
        for_each_in_whole_vectors(1, nx, [&](int64_t x) TV_CPU_INLINE_LAMBDA {
            const Differences d = row_differences<HasBelow, HasPrev>(row, below, prev, x);
            weight_z[x] = weight(d.z);
            weight_y[x] = weight(d.y);
            weight_x[x] = weight(d.x);
        });
        for_each_in_whole_vectors(1, nx, [&](int64_t x) TV_CPU_INLINE_LAMBDA {
            store_terms(t, o + x, weigh_by(row_differences<HasBelow, HasPrev>(row, below, prev, x), weight_z[x],
                                           weight_y[x], weight_x[x]));
        });
    }
}

// Terms of voxel 0 of rows [y0, y_end) of plane z, as vectors down the column: one at a
// time at the start of each row they would cost as much as several vectors of the row.
template <bool HasBelow, class Weight>
TV_CPU_INLINE void first_column_terms(const float* u, const Extents& e, int64_t z, int64_t y0, int64_t y_end,
                                      Weight weight, TermRows t)
{
    const int64_t nx = e.nx;
    const int64_t nxy = e.nx * e.ny;
    const float* column = u + z * nxy;
#pragma omp simd
    for (int64_t y = y0; y < y_end; ++y) {
        const float c = column[y * nx];
        const float below = column[y * nx - (HasBelow ? nxy : 0)];
        const float prev = column[(y >= 1 ? y - 1 : y) * nx];
        store_terms(t, (y - y0) * nx,
                    weigh(Differences{backward_difference(c, below, HasBelow), backward_difference(c, prev, y >= 1),
                                      0.0f},
                          weight));
    }
}

// Terms of rows [y0, y_end) of plane z.
template <class Weight>
TV_CPU_INLINE void compute_term_rows(const float* u, const Extents& e, int64_t z, int64_t y0, int64_t y_end,
                                     Weight weight, TermRows t)
{
    const int64_t nx = e.nx;
    const int64_t nxy = e.nx * e.ny;
    if (z >= 1) {
        first_column_terms<true>(u, e, z, y0, y_end, weight, t);
    } else {
        first_column_terms<false>(u, e, z, y0, y_end, weight, t);
    }
    for (int64_t y = y0; y < y_end; ++y) {
        const float* row = u + z * nxy + y * nx;
        const float* below = z >= 1 ? row - nxy : row;
        const float* prev = y >= 1 ? row - nx : row;
        const int64_t o = (y - y0) * nx;
        if (z >= 1 && y >= 1) {
            row_terms<true, true>(row, below, prev, nx, weight, t, o);
        } else if (z >= 1) {
            row_terms<true, false>(row, below, prev, nx, weight, t, o);
        } else if (y >= 1) {
            row_terms<false, true>(row, below, prev, nx, weight, t, o);
        } else {
            row_terms<false, false>(row, below, prev, nx, weight, t, o);
        }
    }
}

// Gradient of rows [y0, y1) of plane z from the terms of plane z (rows y0 to y1, the
// last only where it exists) and the z terms of plane z + 1 (where it exists).
TV_CPU_INLINE void gradient_rows(float* g, const Extents& e, int64_t z, int64_t y0, int64_t y1, TermRows cur,
                                 const float* next_z, bool has_next, float outside)
{
    const int64_t nx = e.nx;
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t o = (y - y0) * nx;
        const bool has_up = y + 1 < e.ny;
        const float* up_y = has_up ? cur.y + o + nx : cur.y + o;
        const float* above_z = has_next ? next_z + o : cur.z + o;
        float* out = g + (z * e.ny + y) * nx;
        const int64_t last = nx - 1;
        // Both neighbour rows are always readable, so the loads need no branch.
#pragma omp simd
        for (int64_t x = 0; x < last; ++x) {
            const float from_y = up_y[x];
            const float from_z = above_z[x];
            out[x] = gradient_from_terms(cur.centre[o + x], cur.x[o + x + 1], has_up ? from_y : outside,
                                         has_next ? from_z : outside);
        }
        out[last] = gradient_from_terms(cur.centre[o + last], outside, has_up ? up_y[last] : outside,
                                        has_next ? above_z[last] : outside);
    }
}

// One chunk of rows through planes [z_begin, z_end): gradient and inner block totals.
template <class Weight>
TV_CPU_INLINE void march_chunk(const float* u, float* g, float* totals, const GradientPlan& plan, int64_t chunk,
                               int64_t z_begin, int64_t z_end, Weight weight, float outside, int thread)
{
    const Extents& e = plan.e;
    const int64_t n = voxel_count(e);
    const int64_t y0 = chunk * plan.rows;
    const int64_t y1 = std::min(e.ny, y0 + plan.rows);
    const int64_t term_end = std::min(e.ny, y1 + 1);
    TermRows cur = plan.terms(thread, 0);
    TermRows next = plan.terms(thread, 1);
    compute_term_rows(u, e, z_begin, y0, term_end, weight, cur);
    for (int64_t z = z_begin; z < z_end; ++z) {
        const bool has_next = z + 1 < e.nz;
        if (has_next) {
            compute_term_rows(u, e, z + 1, y0, z + 1 < z_end ? term_end : y1, weight, next);
        }
        gradient_rows(g, e, z, y0, y1, cur, next.z, has_next, outside);
        const int64_t begin = (z * e.ny + y0) * e.nx;
        totals_of_blocks_inside(g, begin, begin + (y1 - y0) * e.nx, n, totals);
        std::swap(cur, next);
    }
}

// Gradient of u into grad, and each 1024-element block's sum of squares into totals.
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
        const int64_t n = voxel_count(e);
        const int64_t count = static_cast<int64_t>(plan.straddling_blocks.size());
#pragma omp for schedule(static)
        for (int64_t k = 0; k < count; ++k) {
            const int64_t start = plan.straddling_blocks[k] * kReduceBlock;
            totals[plan.straddling_blocks[k]] = block_sum_of_squares(grad + start, std::min(n, start + kReduceBlock) - start);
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
