// The primal-dual iteration on the CPU, several iterations per sweep.
//
// The half steps of an iteration (u from p, then p from u) form a graph in which u of
// plane z reads p of planes z - 1 and z, and p of plane z reads u of planes z and z + 1; a
// value is overwritten only by the half step whose inputs include every reader of the old
// value, so any order of the half steps that follows the graph gives the same bits in
// place. In a block of k iterations, half step L (u of iteration j is L = 2j, its p L =
// 2j + 1) of plane z sits at the skewed plane q = z + (L + 1) / 2 (and row r = y + (L + 1) /
// 2): then every half step reads only the half step before it at q - 1 and q (and rows r - 1
// and r). A sweep along q that runs, within a plane, the 2k half steps one after another,
// each along r, therefore runs the k iterations while the few planes they touch are in
// cache; a plane is split into bands of rows that are swept one after another when whole
// planes would not fit. A half step runs over the band's rows before the next one starts,
// so that the next reads a row (shifted by one voxel along x) well after the stores that
// wrote it rather than straight after them, which would stall the loads on the stores.
//
// Each thread owns a slab [b, e) of skewed planes. First every slab sweeps its trapezoid,
// the half steps L at q >= b + L, which read nothing of the slab below (the first slab
// sweeps all of its half steps); then every slab but the first sweeps its triangle, the
// half steps at q < b + L, which read the top of the slab below, done in the first part
// when that slab holds at least 2k - 1 skewed planes. k is chosen for the cache, the rows
// and the slabs (sweep_block).
//
// Across processes, where the neighbours' boundary planes are exchanged between phases, two
// iterations share a sweep as follows.
//
// Each thread owns a slab of whole planes [z_begin, z_end) and updates u of plane z, row
// by row, with p of plane z - 1 one row behind: p of a plane only changes after u of the
// plane above it has read the old p, and u of both planes is new by then, as the GPU's two
// launches (all of u, then all of p) guarantee. The second iteration of a pair follows the
// first one plane behind under the same rule, on planes the first has just left in cache,
// so each field is read from memory once for both. The planes at a slab's edges need the
// neighbouring slab's results and are done in phases of their own; every phase runs on all
// slabs before the next one starts.
//
// The phases of one pair of iterations i and i + 1, for a slab of planes b to e - 1:
//
//   | phase | iteration | field | planes                    | waits for                   |
//   |-------|-----------|-------|---------------------------|-----------------------------|
//   | 1     | i         | u     | b                         | p of i - 1 everywhere       |
//   | 2     | i         | u     | b + 1 ... e - 1           | phase 1 (plane b's p reads) |
//   |       | i         | p     | b ... e - 1, a plane behind u of i                      |
//   |       | i + 1     | u     | b + 1 ... e - 1, a plane behind p of i                  |
//   |       | i + 1     | p     | b + 1 ... e - 2, a plane behind u of i + 1              |
//   | 3     | i + 1     | u     | b                         | p of i on plane b - 1       |
//   | 4     | i + 1     | p     | b and e - 1               | u of i + 1 on b and e       |
//
// rofsolve's iteration has the same dependencies, with its extrapolation ubar, written
// beside u, in the place of u where p reads it.
//
// An odd last iteration runs phase 1 and then one iteration through the slab (u of planes
// b + 1 ... e - 1, p a plane behind, then p of plane e - 1). Between pairs the run control
// is asked whether to go on.
#include <algorithm>
#include <type_traits>

#if defined(__unix__)
#include <unistd.h>
#endif

#include "cpu/cpu_drivers.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_isa.h"
#include "cpu/cpu_load.h"
#include "cpu/cpu_threads.h"
#include "cpu/pdsmooth_sweep.h"
#include "math/pd_updates.h"
#include "math/rof_updates.h"

namespace tvreg::detail {

namespace {

// pdsmooth's iteration as the sweep applies it, voxel by voxel: u from p, then p from u.
struct SmoothIteration {
    PdFields a;
    StepSizes step;

    const Extents& extents() const { return a.e; }

    bool has_lambda_map() const { return a.lambda_map != nullptr; }

    template <class Steps, class WithMap>
    TV_CPU_INLINE void update_u(int64_t idx, Neighbours below, Steps h, WithMap with_map) const
    {
        a.u[idx] = update_u_voxel(a, step.theta, idx, below, h, with_map);
    }

    bool anisotropic() const { return a.problem.anisotropic; }

    template <class Steps, class Anisotropic>
    TV_CPU_INLINE void update_p(int64_t idx, Neighbours above, Steps h, Anisotropic norm) const
    {
        store_dual(a, idx, update_p_voxel(a, step.tau, idx, above, h, norm));
    }
};

// rofsolve's iteration: u and its extrapolation from p, then p from the extrapolation,
// which the sweep reads where pdsmooth's reads u.
struct RofIteration {
    RofFields a;
    PdFields dual;
    RofStep step;

    const Extents& extents() const { return a.pd.e; }

    bool has_lambda_map() const { return a.pd.lambda_map != nullptr; }

    template <class Steps, class WithMap>
    TV_CPU_INLINE void update_u(int64_t idx, Neighbours below, Steps h, WithMap with_map) const
    {
        rof_update_u_voxel(a, step, idx, below, h, with_map);
    }

    bool anisotropic() const { return dual.problem.anisotropic; }

    template <class Steps, class Anisotropic>
    TV_CPU_INLINE void update_p(int64_t idx, Neighbours above, Steps h, Anisotropic norm) const
    {
        rof_update_p_voxel(dual, step, idx, above, h, norm);
    }
};

// The row's u with the weight's form fixed for the vector loop (a std::bool_constant).
template <bool HasBelowZ, bool HasBelowY, class Iteration, class Steps, class WithMap>
TV_CPU_INLINE void update_u_row(const Iteration& it, int64_t row, Steps h, WithMap with_map)
{
    it.update_u(row, Neighbours{false, HasBelowY, HasBelowZ}, h, with_map);
#pragma omp simd
    for (int64_t x = 1; x < it.extents().nx; ++x) {
        it.update_u(row + x, Neighbours{true, HasBelowY, HasBelowZ}, h, with_map);
    }
}

// The row's p with the norm fixed for the vector loop (a std::bool_constant).
template <bool HasAboveZ, bool HasAboveY, class Iteration, class Steps, class Anisotropic>
TV_CPU_INLINE void update_p_row(const Iteration& it, int64_t row, Steps h, Anisotropic norm)
{
    const int64_t last = it.extents().nx - 1;
#pragma omp simd
    for (int64_t x = 0; x < last; ++x) {
        it.update_p(row + x, Neighbours{true, HasAboveY, HasAboveZ}, h, norm);
    }
    it.update_p(row + last, Neighbours{false, HasAboveY, HasAboveZ}, h, norm);
}

template <class Iteration, class Steps>
TV_CPU_INLINE void update_u_at(const Iteration& it, int64_t z, int64_t y, Steps h)
{
    with_flags(z > 0, y > 0, [&](auto below_z, auto below_y) TV_CPU_INLINE_LAMBDA {
        const int64_t row = voxel_index(0, y, z, it.extents());
        if (it.has_lambda_map()) {
            update_u_row<decltype(below_z)::value, decltype(below_y)::value>(it, row, h, std::true_type{});
        } else {
            update_u_row<decltype(below_z)::value, decltype(below_y)::value>(it, row, h, std::false_type{});
        }
    });
}

template <class Iteration, class Steps>
TV_CPU_INLINE void update_p_at(const Iteration& it, int64_t z, int64_t y, Steps h)
{
    const Extents& e = it.extents();
    with_flags(z + 1 < e.nz, y + 1 < e.ny, [&](auto above_z, auto above_y) TV_CPU_INLINE_LAMBDA {
        const int64_t row = voxel_index(0, y, z, e);
        if (it.anisotropic()) {
            update_p_row<decltype(above_z)::value, decltype(above_y)::value>(it, row, h, std::true_type{});
        } else {
            update_p_row<decltype(above_z)::value, decltype(above_y)::value>(it, row, h, std::false_type{});
        }
    });
}

// Phases 1 and 3: u of the slab's first plane.
template <class Iteration, class Steps>
TV_CPU_INLINE void slab_first_plane(const Iteration& it, int64_t z_begin, Steps h)
{
    for (int64_t y = 0; y < it.extents().ny; ++y) {
        update_u_at(it, z_begin, y, h);
    }
}

// One iteration: u of the slab's other planes, each with p of the plane below one row
// behind, then p of the slab's last plane.
template <class Iteration, class Steps>
TV_CPU_INLINE void slab_sweep(const Iteration& it, int64_t z_begin, int64_t z_end, Steps h)
{
    const int64_t ny = it.extents().ny;
    for (int64_t z = z_begin + 1; z < z_end; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            update_u_at(it, z, y, h);
            update_p_at(it, z - 1, y, h);
        }
    }
    for (int64_t y = 0; y < ny; ++y) {
        update_p_at(it, z_end - 1, y, h);
    }
}

// Phase 2: two iterations in one pass over the slab. The second iteration's u of the first
// plane and p of the first and last plane wait for the neighbouring slabs (phases 3 and 4).
template <class Iteration, class Steps>
TV_CPU_INLINE void slab_sweep_pair(const Iteration& first, const Iteration& second, int64_t z_begin, int64_t z_end,
                                   Steps h)
{
    const int64_t ny = first.extents().ny;
    for (int64_t z = z_begin + 1; z <= z_end; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            if (z < z_end) {
                update_u_at(first, z, y, h);
            }
            update_p_at(first, z - 1, y, h);
            if (z - 1 > z_begin) {
                update_u_at(second, z - 1, y, h);
            }
            if (z - 2 > z_begin) {
                update_p_at(second, z - 2, y, h);
            }
        }
    }
}

// Phase 4: the second iteration's p of the slab's first and last plane, once u of the
// neighbouring slabs' first planes is new.
template <class Iteration, class Steps>
TV_CPU_INLINE void slab_pair_last_planes(const Iteration& second, int64_t z_begin, int64_t z_end, Steps h)
{
    const int64_t ny = second.extents().ny;
    for (int64_t y = 0; y < ny; ++y) {
        update_p_at(second, z_begin, y, h);
    }
    if (z_end - 1 > z_begin) {
        for (int64_t y = 0; y < ny; ++y) {
            update_p_at(second, z_end - 1, y, h);
        }
    }
}

enum class Phase { FirstPlane, Sweep, PairSweep, PairLastPlanes };

template <class Iteration>
struct PhaseArgs {
    Iteration first;
    Iteration second;
    int64_t z_begin;
    int64_t z_end;
};

template <class Iteration, class Steps>
TV_CPU_INLINE void run_phase(Phase phase, const PhaseArgs<Iteration>& p, Steps h)
{
    switch (phase) {
    case Phase::FirstPlane:
        slab_first_plane(p.first, p.z_begin, h);
        break;
    case Phase::Sweep:
        slab_sweep(p.first, p.z_begin, p.z_end, h);
        break;
    case Phase::PairSweep:
        slab_sweep_pair(p.first, p.second, p.z_begin, p.z_end, h);
        break;
    case Phase::PairLastPlanes:
        slab_pair_last_planes(p.second, p.z_begin, p.z_end, h);
        break;
    }
}

TV_CPU_CLONES void run_smooth_phase_unit(Phase phase, const PhaseArgs<SmoothIteration>& p)
{
    run_phase(phase, p, UnitSpacing{});
}

TV_CPU_CLONES void run_smooth_phase_spaced(Phase phase, const PhaseArgs<SmoothIteration>& p, Spacing h)
{
    run_phase(phase, p, h);
}

TV_CPU_CLONES void run_rof_phase_unit(Phase phase, const PhaseArgs<RofIteration>& p)
{
    run_phase(phase, p, UnitSpacing{});
}

TV_CPU_CLONES void run_rof_phase_spaced(Phase phase, const PhaseArgs<RofIteration>& p, Spacing h)
{
    run_phase(phase, p, h);
}

// The two parts of a slab's sweep of a block (see the top of the file).
enum class BlockPart { Trapezoid, Triangle };

// One part of a slab's sweep of a block: its[j] is the block's j-th iteration, the slab is
// [q_begin, q_end) in skewed planes, the planes iterated [z_begin, z_end), and the rows are
// swept in bands of band_rows skewed rows. below says whether a slab below waits (every
// slab but the first).
template <class Iteration>
struct BlockArgs {
    const Iteration* its;
    int32_t iterations;
    int64_t z_begin;
    int64_t z_end;
    int64_t q_begin;
    int64_t q_end;
    int64_t band_rows;
    bool below;
    BlockPart part;
};

// The half step level of the block's iterations on skewed plane q and row r, if its plane
// and row are in the volume.
template <class Iteration, class Steps>
TV_CPU_INLINE void half_step_at(const BlockArgs<Iteration>& b, int level, int64_t q, int64_t r, Steps h)
{
    const int64_t shift = (level + 1) / 2;
    const int64_t z = q - shift;
    const int64_t y = r - shift;
    if (z < b.z_begin || z >= b.z_end || y < 0 || y >= b.its[0].extents().ny) {
        return;
    }
    const Iteration& it = b.its[level / 2];
    if (level % 2 == 0) {
        update_u_at(it, z, y, h);
    } else {
        update_p_at(it, z, y, h);
    }
}

template <class Iteration, class Steps>
TV_CPU_INLINE void sweep_block_part(const BlockArgs<Iteration>& b, Steps h)
{
    const int levels = 2 * b.iterations;
    const int64_t rows = b.its[0].extents().ny + b.iterations;
    for (int64_t r0 = 0; r0 < rows; r0 += b.band_rows) {
        const int64_t r1 = std::min(rows, r0 + b.band_rows);
        for (int64_t q = b.q_begin; q < b.q_end; ++q) {
            // The trapezoid holds the levels L <= q - q_begin (all of them in the first
            // slab), the triangle the others.
            const int64_t split = b.below ? std::min<int64_t>(levels, q - b.q_begin + 1) : levels;
            const int first = b.part == BlockPart::Trapezoid ? 0 : static_cast<int>(split);
            const int last = b.part == BlockPart::Trapezoid ? static_cast<int>(split) : levels;
            for (int level = first; level < last; ++level) {
                for (int64_t r = r0; r < r1; ++r) {
                    half_step_at(b, level, q, r, h);
                }
            }
        }
    }
}

TV_CPU_CLONES void sweep_smooth_block_unit(const BlockArgs<SmoothIteration>& b) { sweep_block_part(b, UnitSpacing{}); }

TV_CPU_CLONES void sweep_smooth_block_spaced(const BlockArgs<SmoothIteration>& b, Spacing h) { sweep_block_part(b, h); }

TV_CPU_CLONES void sweep_rof_block_unit(const BlockArgs<RofIteration>& b) { sweep_block_part(b, UnitSpacing{}); }

TV_CPU_CLONES void sweep_rof_block_spaced(const BlockArgs<RofIteration>& b, Spacing h) { sweep_block_part(b, h); }

// The cache of the core a thread runs on: its level-2 cache where the system says, 1 MiB
// (what the x86-64 processors of this decade have, or more) where it does not.
int64_t per_core_cache_bytes()
{
#if defined(_SC_LEVEL2_CACHE_SIZE)
    const long bytes = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (bytes > 0) {
        return bytes;
    }
#endif
    return int64_t{1} << 20;
}

// Whether k iterations per block fit `slabs` slabs of planes + k skewed planes: each slab
// whose triangle's reads a slab above it waits for (all but the first and the last) holds
// at least 2k - 1 of them.
bool block_fits_slabs(int64_t planes, int64_t slabs, int32_t k)
{
    return slabs < 3 || (planes + k) / slabs >= 2 * static_cast<int64_t>(k) - 1;
}

// The most iterations, at most k, that a block fits on the slabs.
int32_t block_iterations_on(int64_t planes, int64_t slabs, int32_t k)
{
    while (k > 1 && !block_fits_slabs(planes, slabs, k)) {
        --k;
    }
    return k;
}

// count iterations in parallel regions of an AdaptiveTeam of at most `threads` threads,
// reviewed between the regions. Every thread of a region calls region(slabs, i, ask) with
// the first iteration not run yet (i) and the slabs of planes that the team splits into; it
// runs iterations from there, calls ask(done) on every thread after each group of them,
// which says whether to run more in this region, and returns the first iteration it did not
// run. The calling thread asks control and whether the team is due for a review; the others
// wait for its answers. tvreg::Stopped is thrown when control says no.
template <class Region>
void iterations_in_team(int64_t planes, int32_t count, int threads, tvreg::RunControl& control, Region region)
{
    AdaptiveTeam team(threads);
    bool go_on = true;
    int32_t next = 0;
    while (go_on && next < count) {
        const int64_t slabs = std::min<int64_t>(planes, team.size());
        bool leave = false;
        auto ask = [&](int32_t done) {
#pragma omp master
            {
                go_on = control.proceed(done, count);
                leave = team.due();
            }
#pragma omp barrier
            return go_on && !leave;
        };
#pragma omp parallel num_threads(team.size())
        {
            const int32_t i = region(slabs, next, ask);
#pragma omp master
            next = i;
        }
        team.review();
    }
    if (!go_on) {
        throw tvreg::Stopped();
    }
}

// count iterations on the planes [z_begin, z_end) (the planes outside them read as they
// are), iteration_at(i) the i-th, in blocks of at most shape.iterations; sweep(args) sweeps
// a part of a slab. control is asked after every block.
template <class IterationAt, class Sweep>
void blocked_iterations(int64_t z_begin, int64_t z_end, int32_t count, const SweepBlock& shape,
                        IterationAt iteration_at, Sweep sweep, int threads, tvreg::RunControl& control)
{
    using Iteration = decltype(iteration_at(0));
    const int64_t planes = z_end - z_begin;
    iterations_in_team(planes, count, threads, control, [&](int64_t slabs, int32_t i, auto& ask) {
        Iteration its[kMostSweepIterations];
        bool more = true;
        while (more && i < count) {
            const int32_t k = block_iterations_on(planes, slabs, std::min(shape.iterations, count - i));
            for (int32_t j = 0; j < k; ++j) {
                its[j] = iteration_at(i + j);
            }
            const int64_t skewed = planes + k;
            for (BlockPart part : {BlockPart::Trapezoid, BlockPart::Triangle}) {
#pragma omp for schedule(static)
                for (int64_t s = 0; s < slabs; ++s) {
                    if (part == BlockPart::Triangle && s == 0) {
                        continue;
                    }
                    sweep(BlockArgs<Iteration>{its, k, z_begin, z_end, z_begin + skewed * s / slabs,
                                               z_begin + skewed * (s + 1) / slabs, shape.band_rows, s > 0, part});
                }
            }
            i += k;
            more = ask(i);
        }
        return i;
    });
}

// count iterations, iteration_at(i) the i-th, on the planes [z_begin, z_end), in pairs;
// run(phase, args) runs a phase on one slab, after neighbours has brought the planes it
// reads. control is asked after every pair.
template <class IterationAt, class Run>
void slab_iterations(int64_t z_begin, int64_t z_end, int32_t count, IterationAt iteration_at, Run run, int threads,
                     tvreg::RunControl& control, PdNeighbours* neighbours)
{
    using Iteration = decltype(iteration_at(0));
    const int64_t planes = z_end - z_begin;
    iterations_in_team(planes, count, threads, control, [&](int64_t slabs, int32_t i, auto& ask) {
        // The calling thread brings the neighbours' planes that the phase reads; the other
        // threads wait for them.
        auto each_slab = [&](Phase phase, const Iteration& first, const Iteration& second) {
            if (neighbours != nullptr) {
#pragma omp master
                neighbours->exchange(phase == Phase::FirstPlane ? PdHalo::DualBelow : PdHalo::PrimalAbove);
#pragma omp barrier
            }
#pragma omp for schedule(static)
            for (int64_t s = 0; s < slabs; ++s) {
                run(phase, PhaseArgs<Iteration>{first, second, z_begin + planes * s / slabs,
                                                z_begin + planes * (s + 1) / slabs});
            }
        };
        bool more = true;
        while (more && i + 1 < count) {
            const Iteration first = iteration_at(i);
            const Iteration second = iteration_at(i + 1);
            each_slab(Phase::FirstPlane, first, first);
            each_slab(Phase::PairSweep, first, second);
            each_slab(Phase::FirstPlane, second, second);
            each_slab(Phase::PairLastPlanes, first, second);
            i += 2;
            more = ask(i);
        }
        if (more && i < count) {
            const Iteration last = iteration_at(i);
            each_slab(Phase::FirstPlane, last, last);
            each_slab(Phase::Sweep, last, last);
            i += 1;
            ask(i);
        }
        return i;
    });
}

}  // namespace

SweepBlock sweep_block(const Extents& e, int fields, int threads)
{
    const int64_t row_bytes = e.nx * static_cast<int64_t>(sizeof(float)) * fields;
    const int64_t slabs = std::min<int64_t>(e.nz, std::max(1, threads));
    const int64_t cache = per_core_cache_bytes();
    SweepBlock best{1, e.ny + 1};
    double best_traffic = 0.0;
    for (int32_t k = 1; k <= kMostSweepIterations; ++k) {
        // The planes a sweep of k iterations touches around its plane, and the rows of a band
        // that fit beside them in the cache (at least one row).
        const int64_t depth = k + 2;
        const int64_t fit_rows = std::max<int64_t>(1, cache / (row_bytes * depth) - (k + 1));
        const int64_t band_rows = std::min<int64_t>(fit_rows, e.ny + k);
        if (!block_fits_slabs(e.nz, slabs, k)) {
            break;
        }
        // Memory traffic per iteration, relative to one pass: a band reads the k + 1 rows
        // below it again, a triangle the k + 1 planes below its slab.
        const double band_cost = band_rows >= e.ny + k ? 1.0 : 1.0 + double(k + 1) / double(band_rows);
        const double slab_cost = slabs < 2 ? 1.0 : 1.0 + double(k + 1) * double(slabs) / double(e.nz + k);
        const double traffic = band_cost * slab_cost / k;
        if (k == 1 || traffic < best_traffic) {
            best = SweepBlock{k, band_rows};
            best_traffic = traffic;
        }
    }
    return best;
}

void pd_slab_iterations(const PdFields& fields, int64_t z_begin, int64_t z_end, Spacing h, int32_t maxIter, int threads,
                        tvreg::RunControl& control, PdNeighbours* neighbours)
{
    const bool unit = h.is_unit();
    auto iteration_at = [&](int32_t i) {
        return SmoothIteration{fields, pd_step_sizes(i)};
    };
    if (neighbours == nullptr) {
        auto sweep = [&](const BlockArgs<SmoothIteration>& args) {
            unit ? sweep_smooth_block_unit(args) : sweep_smooth_block_spaced(args, h);
        };
        const SweepBlock shape = sweep_block(fields.e, smooth_swept_fields(fields.lambda_map != nullptr), threads);
        blocked_iterations(z_begin, z_end, maxIter, shape, iteration_at, sweep, threads, control);
        return;
    }
    auto run = [&](Phase phase, const PhaseArgs<SmoothIteration>& args) {
        unit ? run_smooth_phase_unit(phase, args) : run_smooth_phase_spaced(phase, args, h);
    };
    slab_iterations(z_begin, z_end, maxIter, iteration_at, run, threads, control, neighbours);
}

void rof_slab_iterations(const RofFields& fields, int64_t z_begin, int64_t z_end, Spacing h, const RofStep* steps,
                         int32_t count, int threads, PdNeighbours* neighbours)
{
    const bool unit = h.is_unit();
    auto iteration_at = [&](int32_t i) {
        return RofIteration{fields, fields.for_dual_step(), steps[i]};
    };
    if (neighbours == nullptr) {
        auto sweep = [&](const BlockArgs<RofIteration>& args) {
            unit ? sweep_rof_block_unit(args) : sweep_rof_block_spaced(args, h);
        };
        const SweepBlock shape = sweep_block(fields.pd.e, rof_swept_fields(fields.pd.lambda_map != nullptr), threads);
        blocked_iterations(z_begin, z_end, count, shape, iteration_at, sweep, threads, tvreg::run_to_the_end());
        return;
    }
    auto run = [&](Phase phase, const PhaseArgs<RofIteration>& args) {
        unit ? run_rof_phase_unit(phase, args) : run_rof_phase_spaced(phase, args, h);
    };
    slab_iterations(z_begin, z_end, count, iteration_at, run, threads, tvreg::run_to_the_end(), neighbours);
}

void tvdenoising_cpu(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                     tvreg::RunControl& control)
{
    tvdenoising_cpu_kept(img, dst, params, image_size, control, nullptr);
}

void tvdenoising_cpu_kept(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                          tvreg::RunControl& control, FieldPool* kept)
{
    const int32_t maxIter = params.ng;
    const Extents e = extents_from_image_size(image_size);
    const int64_t n = voxel_count(e);
    if (result_without_iterations(img, dst, n, maxIter)) {
        return;
    }
    // The three dual fields in one allocation, each shifted against the others and the
    // caller's arrays: zero-filled when fresh, set to zero when kept. The fields come
    // first, then the threads, which take what a limited address space has left.
    const CallFields dual(kept, FieldUse::Pdsmooth, 3 * (n + kStaggerFloats));
    if (dual.reused()) {
        parallel_zero(dual.get(), 3 * (n + kStaggerFloats), cpu_team_size(n));
    }
    parallel_copy(dst, img, n, cpu_team_size(n));
    float* pz = dual.get() + kStaggerFloats;
    float* py = pz + n + kStaggerFloats;
    float* px = py + n + kStaggerFloats;
    pd_slab_iterations(PdFields{img, dst, px, py, pz, e, params.lambda, problem_of(params), params.lambda_map}, 0, e.nz,
                       spacing_from(params.spacing.data()), maxIter, cpu_team_limit(n), control, nullptr);
}

}  // namespace tvreg::detail
