// The primal-dual iteration on the CPU, two iterations per sweep.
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
// An odd last iteration runs phase 1 and then one iteration through the slab (u of planes
// b + 1 ... e - 1, p a plane behind, then p of plane e - 1). Between pairs the run control
// is asked whether to go on.
#include <algorithm>

#include "cpu/cpu_drivers.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_isa.h"
#include "cpu/cpu_threads.h"
#include "cpu/pdsmooth_sweep.h"
#include "math/pd_updates.h"

namespace {

template <bool HasBelowZ, bool HasBelowY, class Steps>
TV_CPU_INLINE void update_u_row(const PdFields& a, float theta, int64_t row, Steps h)
{
    a.u[row] = update_u_voxel(a, theta, row, Neighbours{false, HasBelowY, HasBelowZ}, h);
#pragma omp simd
    for (int64_t x = 1; x < a.e.nx; ++x) {
        a.u[row + x] = update_u_voxel(a, theta, row + x, Neighbours{true, HasBelowY, HasBelowZ}, h);
    }
}

template <bool HasAboveZ, bool HasAboveY, class Steps>
TV_CPU_INLINE void update_p_row(const PdFields& a, float tau, int64_t row, Steps h)
{
    const int64_t last = a.e.nx - 1;
#pragma omp simd
    for (int64_t x = 0; x < last; ++x) {
        store_dual(a, row + x, update_p_voxel(a, tau, row + x, Neighbours{true, HasAboveY, HasAboveZ}, h));
    }
    store_dual(a, row + last, update_p_voxel(a, tau, row + last, Neighbours{false, HasAboveY, HasAboveZ}, h));
}

template <class Steps>
TV_CPU_INLINE void update_u_at(const PdFields& a, float theta, int64_t z, int64_t y, Steps h)
{
    with_flags(z > 0, y > 0, [&](auto below_z, auto below_y) TV_CPU_INLINE_LAMBDA {
        update_u_row<decltype(below_z)::value, decltype(below_y)::value>(a, theta, voxel_index(0, y, z, a.e), h);
    });
}

template <class Steps>
TV_CPU_INLINE void update_p_at(const PdFields& a, float tau, int64_t z, int64_t y, Steps h)
{
    with_flags(z + 1 < a.e.nz, y + 1 < a.e.ny, [&](auto above_z, auto above_y) TV_CPU_INLINE_LAMBDA {
        update_p_row<decltype(above_z)::value, decltype(above_y)::value>(a, tau, voxel_index(0, y, z, a.e), h);
    });
}

// Phases 1 and 3: u of the slab's first plane.
template <class Steps>
TV_CPU_INLINE void slab_first_plane(const PdFields& a, StepSizes step, int64_t z_begin, Steps h)
{
    for (int64_t y = 0; y < a.e.ny; ++y) {
        update_u_at(a, step.theta, z_begin, y, h);
    }
}

// One iteration: u of the slab's other planes, each with p of the plane below one row
// behind, then p of the slab's last plane.
template <class Steps>
TV_CPU_INLINE void slab_sweep(const PdFields& a, StepSizes step, int64_t z_begin, int64_t z_end, Steps h)
{
    for (int64_t z = z_begin + 1; z < z_end; ++z) {
        for (int64_t y = 0; y < a.e.ny; ++y) {
            update_u_at(a, step.theta, z, y, h);
            update_p_at(a, step.tau, z - 1, y, h);
        }
    }
    for (int64_t y = 0; y < a.e.ny; ++y) {
        update_p_at(a, step.tau, z_end - 1, y, h);
    }
}

// Phase 2: two iterations in one pass over the slab. The second iteration's u of the first
// plane and p of the first and last plane wait for the neighbouring slabs (phases 3 and 4).
template <class Steps>
TV_CPU_INLINE void slab_sweep_pair(const PdFields& a, StepSizes first, StepSizes second, int64_t z_begin,
                                   int64_t z_end, Steps h)
{
    for (int64_t z = z_begin + 1; z <= z_end; ++z) {
        for (int64_t y = 0; y < a.e.ny; ++y) {
            if (z < z_end) {
                update_u_at(a, first.theta, z, y, h);
            }
            update_p_at(a, first.tau, z - 1, y, h);
            if (z - 1 > z_begin) {
                update_u_at(a, second.theta, z - 1, y, h);
            }
            if (z - 2 > z_begin) {
                update_p_at(a, second.tau, z - 2, y, h);
            }
        }
    }
}

// Phase 4: the second iteration's p of the slab's first and last plane, once u of the
// neighbouring slabs' first planes is new.
template <class Steps>
TV_CPU_INLINE void slab_pair_last_planes(const PdFields& a, StepSizes second, int64_t z_begin, int64_t z_end,
                                         Steps h)
{
    for (int64_t y = 0; y < a.e.ny; ++y) {
        update_p_at(a, second.tau, z_begin, y, h);
    }
    if (z_end - 1 > z_begin) {
        for (int64_t y = 0; y < a.e.ny; ++y) {
            update_p_at(a, second.tau, z_end - 1, y, h);
        }
    }
}

enum class Phase { FirstPlane, Sweep, PairSweep, PairLastPlanes };

struct PhaseArgs {
    StepSizes first;
    StepSizes second;
    int64_t z_begin;
    int64_t z_end;
};

template <class Steps>
TV_CPU_INLINE void run_phase(const PdFields& a, Phase phase, const PhaseArgs& p, Steps h)
{
    switch (phase) {
    case Phase::FirstPlane:
        slab_first_plane(a, p.first, p.z_begin, h);
        break;
    case Phase::Sweep:
        slab_sweep(a, p.first, p.z_begin, p.z_end, h);
        break;
    case Phase::PairSweep:
        slab_sweep_pair(a, p.first, p.second, p.z_begin, p.z_end, h);
        break;
    case Phase::PairLastPlanes:
        slab_pair_last_planes(a, p.second, p.z_begin, p.z_end, h);
        break;
    }
}

TV_CPU_CLONES void run_phase_unit(const PdFields& a, Phase phase, const PhaseArgs& p)
{
    run_phase(a, phase, p, UnitSpacing{});
}

TV_CPU_CLONES void run_phase_spaced(const PdFields& a, Phase phase, const PhaseArgs& p, Spacing h)
{
    run_phase(a, phase, p, h);
}

}  // namespace

void pd_slab_iterations(const PdFields& fields, int64_t z_begin, int64_t z_end, Spacing h, int32_t maxIter,
                        int threads, tvreg::RunControl& control, PdNeighbours* neighbours)
{
    const bool unit = h.dx == 1.0f && h.dy == 1.0f && h.dz == 1.0f;
    const int64_t slabs = std::min<int64_t>(z_end - z_begin, threads);
    bool go_on = true;
#pragma omp parallel num_threads(threads)
    {
        // The calling thread brings the neighbours' planes that the phase reads; the other
        // threads wait for them.
        auto each_slab = [&](Phase phase, StepSizes first, StepSizes second) {
            if (neighbours != nullptr) {
#pragma omp master
                neighbours->exchange(phase == Phase::FirstPlane ? PdHalo::DualBelow : PdHalo::PrimalAbove);
#pragma omp barrier
            }
#pragma omp for schedule(static)
            for (int64_t s = 0; s < slabs; ++s) {
                const int64_t planes = z_end - z_begin;
                const PhaseArgs args{first, second, z_begin + planes * s / slabs, z_begin + planes * (s + 1) / slabs};
                unit ? run_phase_unit(fields, phase, args) : run_phase_spaced(fields, phase, args, h);
            }
        };
        // The calling thread asks the control; the others wait for its answer.
        auto ask_control = [&](int32_t done) {
#pragma omp master
            go_on = control.proceed(done, maxIter);
#pragma omp barrier
        };
        int32_t i = 0;
        for (; go_on && i + 1 < maxIter; i += 2) {
            const StepSizes first = pd_step_sizes(i);
            const StepSizes second = pd_step_sizes(i + 1);
            each_slab(Phase::FirstPlane, first, first);
            each_slab(Phase::PairSweep, first, second);
            each_slab(Phase::FirstPlane, second, second);
            each_slab(Phase::PairLastPlanes, first, second);
            ask_control(i + 2);
        }
        if (go_on && i < maxIter) {
            const StepSizes last = pd_step_sizes(i);
            each_slab(Phase::FirstPlane, last, last);
            each_slab(Phase::Sweep, last, last);
            ask_control(i + 1);
        }
    }
    if (!go_on) {
        throw tvreg::Stopped();
    }
}

void tvdenoising_cpu(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                     int32_t maxIter, tvreg::RunControl& control)
{
    const Extents e = extents_from_image_size(image_size);
    const int64_t n = voxel_count(e);
    if (result_without_iterations(img, dst, n, maxIter)) {
        return;
    }
    // The three dual fields in one zero-filled allocation, each shifted against the others
    // and the caller's arrays. The fields come first, then the threads, which take what a
    // limited address space has left.
    const FieldStorage dual(3 * (n + kStaggerFloats));
    const int threads = cpu_team_size(n);
    parallel_copy(dst, img, n, threads);
    float* pz = dual.get() + kStaggerFloats;
    float* py = pz + n + kStaggerFloats;
    float* px = py + n + kStaggerFloats;
    pd_slab_iterations(PdFields{img, dst, px, py, pz, e, lambda}, 0, e.nz, spacing_from(spacing), maxIter, threads,
                       control, nullptr);
}
