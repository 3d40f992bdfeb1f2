// The primal-dual iteration on the CPU, two iterations per sweep. Each thread owns a slab
// of planes and updates u of plane z, row by row, with p of plane z - 1 one row behind:
// p of a plane only changes after u of the plane above it has read the old p, and u of
// both planes is new by then, as the GPU's two launches guarantee. The next iteration
// follows one plane behind under the same rule. The planes at the slab boundaries, which
// need a neighbouring slab's results, are done in phases of their own between barriers.
#include <algorithm>

#include "cpu_fields.h"
#include "cpu_isa.h"
#include "cpu_threads.h"
#include "tvdenoising.h"

namespace {

struct PdFields {
    const float* f;
    float* u;
    float* pz;
    float* py;
    float* px;
    Extents e;
    float lambda;
};

template <bool HasBelowZ, bool HasBelowY, class Steps>
TV_CPU_INLINE void update_u_row(const PdFields& a, float theta, int64_t row, Steps h)
{
    const int64_t nx = a.e.nx;
    const int64_t nxy = a.e.nx * a.e.ny;
    a.u[row] = update_u_voxel(a.f, a.pz, a.py, a.px, a.u, theta, a.lambda, row, nx, nxy,
                              Neighbours{HasBelowZ, HasBelowY, false}, h);
#pragma omp simd
    for (int64_t x = 1; x < nx; ++x) {
        a.u[row + x] = update_u_voxel(a.f, a.pz, a.py, a.px, a.u, theta, a.lambda, row + x, nx, nxy,
                                      Neighbours{HasBelowZ, HasBelowY, true}, h);
    }
}

template <bool HasAboveZ, bool HasAboveY, class Steps>
TV_CPU_INLINE void update_p_row(const PdFields& a, float tau, int64_t row, Steps h)
{
    const int64_t nx = a.e.nx;
    const int64_t nxy = a.e.nx * a.e.ny;
    const int64_t last = nx - 1;
#pragma omp simd
    for (int64_t x = 0; x < last; ++x) {
        const DualVector p =
            update_p_voxel(a.u, a.pz, a.py, a.px, tau, row + x, nx, nxy, Neighbours{HasAboveZ, HasAboveY, true}, h);
        a.pz[row + x] = p.z;
        a.py[row + x] = p.y;
        a.px[row + x] = p.x;
    }
    const DualVector p =
        update_p_voxel(a.u, a.pz, a.py, a.px, tau, row + last, nx, nxy, Neighbours{HasAboveZ, HasAboveY, false}, h);
    a.pz[row + last] = p.z;
    a.py[row + last] = p.y;
    a.px[row + last] = p.x;
}

template <class Steps>
TV_CPU_INLINE void update_u_at(const PdFields& a, float theta, int64_t z, int64_t y, Steps h)
{
    const int64_t row = (z * a.e.ny + y) * a.e.nx;
    if (z > 0 && y > 0) {
        update_u_row<true, true>(a, theta, row, h);
    } else if (z > 0) {
        update_u_row<true, false>(a, theta, row, h);
    } else if (y > 0) {
        update_u_row<false, true>(a, theta, row, h);
    } else {
        update_u_row<false, false>(a, theta, row, h);
    }
}

template <class Steps>
TV_CPU_INLINE void update_p_at(const PdFields& a, float tau, int64_t z, int64_t y, Steps h)
{
    const int64_t row = (z * a.e.ny + y) * a.e.nx;
    const bool above_z = z + 1 < a.e.nz;
    const bool above_y = y + 1 < a.e.ny;
    if (above_z && above_y) {
        update_p_row<true, true>(a, tau, row, h);
    } else if (above_z) {
        update_p_row<true, false>(a, tau, row, h);
    } else if (above_y) {
        update_p_row<false, true>(a, tau, row, h);
    } else {
        update_p_row<false, false>(a, tau, row, h);
    }
}

// u of the slab's first plane.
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

// Two iterations in one pass over the slab: the second follows the first one plane behind,
// on planes the first has just left in cache, so each field is read from memory once for
// both. The second iteration's u of the first plane and p of the first and last plane wait
// for the neighbouring slabs (slab_pair_last_planes).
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

// The second iteration's p of the slab's first and last plane, once u of the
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

void tvdenoising_cpu(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                     int32_t maxIter)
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
    const PdFields fields{img, dst, pz, py, px, e, lambda};
    const Spacing h = spacing_zyx(spacing);
    const bool unit = h.dz == 1.0f && h.dy == 1.0f && h.dx == 1.0f;
    const int64_t slabs = std::min<int64_t>(e.nz, threads);
    // Every phase runs on all slabs before the next one starts. Iterations go in pairs:
    // the first's u of each slab's first plane; both iterations through the slab; the
    // second's u of the first planes; the second's p of the first and last planes.
#pragma omp parallel num_threads(threads)
    {
        auto each_slab = [&](Phase phase, StepSizes first, StepSizes second) {
#pragma omp for schedule(static)
            for (int64_t s = 0; s < slabs; ++s) {
                const PhaseArgs args{first, second, e.nz * s / slabs, e.nz * (s + 1) / slabs};
                unit ? run_phase_unit(fields, phase, args) : run_phase_spaced(fields, phase, args, h);
            }
        };
        int32_t i = 0;
        for (; i + 1 < maxIter; i += 2) {
            const StepSizes first = pd_step_sizes(i);
            const StepSizes second = pd_step_sizes(i + 1);
            each_slab(Phase::FirstPlane, first, first);
            each_slab(Phase::PairSweep, first, second);
            each_slab(Phase::FirstPlane, second, second);
            each_slab(Phase::PairLastPlanes, first, second);
        }
        if (i < maxIter) {
            const StepSizes last = pd_step_sizes(i);
            each_slab(Phase::FirstPlane, last, last);
            each_slab(Phase::Sweep, last, last);
        }
    }
}
