// The primal-dual iteration on the CPU in one sweep per iteration. Each thread owns a slab
// of planes and updates u of plane z, row by row, with p of plane z - 1 one row behind:
// p of a plane only changes after u of the plane above it has read the old p, and u of
// both planes is new by then, as the GPU's two launches guarantee. The first plane of each
// slab is updated before the sweep, so that neighbouring slabs never wait for each other.
#include <omp.h>

#include <memory>

#include "cpu_descent.h"
#include "cpu_isa.h"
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

// u of the slab's other planes, each with p of the plane below one row behind, then p of
// the slab's last plane.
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

TV_CPU_CLONES void slab_first_plane_unit(const PdFields& a, StepSizes step, int64_t z_begin)
{
    slab_first_plane(a, step, z_begin, UnitSpacing{});
}

TV_CPU_CLONES void slab_sweep_unit(const PdFields& a, StepSizes step, int64_t z_begin, int64_t z_end)
{
    slab_sweep(a, step, z_begin, z_end, UnitSpacing{});
}

TV_CPU_CLONES void slab_first_plane_spaced(const PdFields& a, StepSizes step, int64_t z_begin, Spacing h)
{
    slab_first_plane(a, step, z_begin, h);
}

TV_CPU_CLONES void slab_sweep_spaced(const PdFields& a, StepSizes step, int64_t z_begin, int64_t z_end, Spacing h)
{
    slab_sweep(a, step, z_begin, z_end, h);
}

void parallel_zero(float* dst, int64_t n)
{
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = 0.0f;
    }
}

}  // namespace

void tvdenoising_cpu(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                     int32_t maxIter)
{
    const Extents e = extents_from_image_size(image_size);
    if (!start_from_input(img, dst, e, maxIter)) {
        return;
    }
    const int64_t n = voxel_count(e);
    // The three dual fields in one allocation, each shifted against the others and the
    // caller's arrays.
    std::unique_ptr<float[]> dual(new float[3 * (n + kStaggerFloats)]);
    float* pz = dual.get() + kStaggerFloats;
    float* py = pz + n + kStaggerFloats;
    float* px = py + n + kStaggerFloats;
    for (float* p : {pz, py, px}) {
        parallel_zero(p, n);
    }
    const PdFields fields{img, dst, pz, py, px, e, lambda};
    const Spacing h = spacing_zyx(spacing);
    const bool unit = h.dz == 1.0f && h.dy == 1.0f && h.dx == 1.0f;
    const int threads = omp_get_max_threads();
    const int64_t slabs = std::min<int64_t>(e.nz, threads);
#pragma omp parallel num_threads(threads)
    for (int32_t i = 0; i < maxIter; ++i) {
        const StepSizes step = pd_step_sizes(i);
#pragma omp for schedule(static)
        for (int64_t s = 0; s < slabs; ++s) {
            const int64_t z_begin = e.nz * s / slabs;
            unit ? slab_first_plane_unit(fields, step, z_begin) : slab_first_plane_spaced(fields, step, z_begin, h);
        }
#pragma omp for schedule(static)
        for (int64_t s = 0; s < slabs; ++s) {
            const int64_t z_begin = e.nz * s / slabs;
            const int64_t z_end = e.nz * (s + 1) / slabs;
            unit ? slab_sweep_unit(fields, step, z_begin, z_end) : slab_sweep_spaced(fields, step, z_begin, z_end, h);
        }
    }
}
