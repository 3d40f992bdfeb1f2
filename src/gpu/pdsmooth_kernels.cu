// pdsmooth on the GPU: one kernel per iteration and the denoising driver.
#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"
#include "gpu/primal_dual_slabs.h"
#include <memory>
#include <utility>
#include <vector>

#include "math/pd_updates.h"

namespace tvreg::detail {

// A whole iteration in one pass over memory: u and p of iteration i (`in`) become those of
// iteration i + 1 (written to u_out and p_out; the fields live in two buffers each). Each
// thread forms the new u of its voxel and of the voxel's three forward neighbours (which
// their own threads form alike, with the same bits) and from them the new p of its voxel,
// reading f, u and p and writing u and p: 36 bytes per voxel against the 52 of an update
// of u and an update of p in two passes.
// At most 64 registers, so that a block of 10 x 10 x 10 threads can run, with half of an
// SM's warps.
// The launch covers planes [z_begin, z_begin + planes) of the fields' extents (a slab's own
// planes among those it keeps, or the whole volume).
__global__ void __launch_bounds__(1000, 1)
    pd_iteration(PdFields in, float* u_out, float* px_out, float* py_out, float* pz_out, float theta, float tau,
                 Spacing h, int64_t z_begin, int64_t planes)
{
    const Extents e = in.e;
    for_each_voxel_of_thread(e.nx, e.ny, z_begin, planes, [&](int64_t x, int64_t y, int64_t z) {
        const int64_t idx = voxel_index(x, y, z, e);
        const Neighbours above{x + 1 < e.nx, y + 1 < e.ny, z + 1 < e.nz};
        const float c = update_u_voxel(in, theta, idx, Neighbours{x > 0, y > 0, z > 0}, h);
        const float ux = above.x ? update_u_voxel(in, theta, idx + 1, Neighbours{true, y > 0, z > 0}, h) : 0.0f;
        const float uy =
            above.y ? update_u_voxel(in, theta, idx + row_stride(e), Neighbours{x > 0, true, z > 0}, h) : 0.0f;
        const float uz =
            above.z ? update_u_voxel(in, theta, idx + plane_stride(e), Neighbours{x > 0, y > 0, true}, h) : 0.0f;
        const DualVector p = dual_ascent(DualVector{in.px[idx], in.py[idx], in.pz[idx]}, c, ux, uy, uz, tau, above, h,
                                         in.problem.anisotropic);
        u_out[idx] = c;
        px_out[idx] = p.x;
        py_out[idx] = p.y;
        pz_out[idx] = p.z;
    });
}

// u and the three components of p, as one of the two buffers of each holds them.
struct PdState {
    float* u;
    float* px;
    float* py;
    float* pz;
};

void tvdenoising_cuda_kept(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                           tvreg::RunControl& control, DevicePool* kept)
{
    const int32_t maxIter = params.ng;
    namespace t = labels::pdsmooth;
    run_gpu_driver([&] {
        CallBuffers buffers(kept, BufferUse::Pdsmooth);
        const Extents e = extents_from_image_size(image_size);
        const uint64_t bytes = static_cast<uint64_t>(voxel_count(e)) * sizeof(float);
        float* src = buffers.next(bytes);
        copy_checked(src, img, bytes, copy_to_device_from(img), t::kUploadImage);
        float* u = buffers.next(bytes);
        copy_checked(u, src, bytes, CopyKind::DeviceToDevice, t::kCopyToU);
        float* px = buffers.next(bytes);
        gpu_zero(px, bytes);
        check_gpu_error(t::kZeroPx);
        float* py = buffers.next(bytes);
        gpu_zero(py, bytes);
        check_gpu_error(t::kZeroPy);
        float* pz = buffers.next(bytes);
        gpu_zero(pz, bytes);
        check_gpu_error(t::kZeroPz);
        // The second buffer of each field, which the iterations fill before they read it.
        float* u_next = buffers.next(bytes);
        check_gpu_error(t::kCopyToU);
        float* px_next = buffers.next(bytes);
        check_gpu_error(t::kZeroPx);
        float* py_next = buffers.next(bytes);
        check_gpu_error(t::kZeroPy);
        float* pz_next = buffers.next(bytes);
        check_gpu_error(t::kZeroPz);
        PdState now{u, px, py, pz};
        PdState next{u_next, px_next, py_next, pz_next};
        const float* weights = nullptr;
        if (params.lambda_map != nullptr) {
            float* map = buffers.next(bytes);
            copy_checked(map, params.lambda_map, bytes, copy_to_device_from(params.lambda_map), t::kUploadWeights);
            weights = map;
        }
        const dim3 grid = voxel_grid(e, gpu_max_grid());
        const Spacing h = spacing_from(params.spacing.data());
        IterationPacer pacer;
        for (int32_t i = 0; i < maxIter; ++i) {
            const StepSizes step = pd_step_sizes(i);
            const PdFields in{src, now.u, now.px, now.py, now.pz, e, params.lambda, problem_of(params), weights};
            launch_kernel(pd_iteration, grid, voxel_block(), 0, in, next.u, next.px, next.py, next.pz, step.theta,
                          step.tau, h, int64_t{0}, e.nz);
            std::swap(now, next);
            pacer.iteration_queued();
            tvreg::proceed_or_stop(control, i + 1, maxIter);
        }
        check_gpu_error(t::kIterations);
        copy_checked(dst, now.u, bytes, copy_from_device_to(dst), t::kDownloadResult);
        // The frees are not examined, but an error they leave must not fail the next call.
        buffers.release_own();
        clear_pending_gpu_error();
    });
}

uint64_t pdsmooth_device_bytes(const Extents& e, bool weight_map)
{
    const uint64_t map = weight_map ? sizeof(float) * static_cast<uint64_t>(voxel_count(e)) : 0;
    return primal_dual_slab_bytes(voxel_count(e)) + map;
}

void tvdenoising_cuda(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                      tvreg::RunControl& control)
{
    tvdenoising_cuda_kept(img, dst, params, image_size, control, nullptr);
}

void tvdenoising_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, tvreg::SmoothParams params,
                            tvreg::RunControl& control, const SlabSetup& setup, DevicePools* kept)
{
    const int32_t maxIter = params.ng;
    namespace t = labels::pdsmooth;
    run_gpu_driver([&] {
        std::unique_ptr<PrimalDualSlabs> fields;
        setup([&] {
            fields = std::make_unique<PrimalDualSlabs>(
                slabs, src, params.lambda, problem_of(params),
                [&](size_t k) {
                    return params.lambda_map != nullptr ? sizeof(float) * slabs.kept_voxels(k) : uint64_t{0};
                },
                BufferUse::Pdsmooth, kept);
            if (params.lambda_map != nullptr) {
                fields->upload_weights(params.lambda_map, t::kUploadWeights);
            }
        });
        fields->exchange_initial();
        const Spacing h = spacing_from(params.spacing.data());
        const CurrentDevice on_last(slabs.device(slabs.count() - 1));
        IterationPacer pacer;
        for (int32_t i = 0; i < maxIter; ++i) {
            const StepSizes step = pd_step_sizes(i);
            for (size_t k = 0; k < slabs.count(); ++k) {
                const CurrentDevice on(slabs.device(k));
                const PdFields& out = fields->next(k);
                launch_kernel(pd_iteration, fields->own_planes_grid(k), voxel_block(), 0, fields->now(k), out.u, out.px,
                              out.py, out.pz, step.theta, step.tau, h, fields->first_own_plane(k),
                              slabs.own(k).planes());
                check_gpu_error(t::kIterations);
            }
            fields->iteration_done();
            pacer.iteration_queued();
            tvreg::proceed_or_stop(control, i + 1, maxIter);
        }
        fields->download(dst, t::kDownloadResult);
    });
}

}  // namespace tvreg::detail
