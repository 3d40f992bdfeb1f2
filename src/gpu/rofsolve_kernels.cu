// rofsolve on the GPU: one kernel per iteration, the gap's reduction and the driver.
#include <memory>
#include <utility>
#include <vector>

#include "gpu/check_labels.h"
#include "math/rof_loop.h"
#include "gpu/block_tree.cuh"
#include "gpu/device_api.cuh"
#include "gpu/device_dual.h"
#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"
#include "gpu/primal_dual_slabs.h"
#include "math/rof_updates.h"

namespace tvreg::detail {

namespace {

// A whole iteration in one pass over memory: u and p of iteration k (`in`) become those of
// iteration k + 1 (written to u_out and p_out; the fields live in two buffers each). Each
// thread forms the new u and its extrapolation ubar at its voxel, ubar at the voxel's three
// forward neighbours (which their own threads form alike, with the same bits), and from
// them the new p of its voxel; ubar is never stored. It reads f, u and p and writes u and
// p: 36 bytes per voxel against the 56 of an update of u and ubar and an update of p.
// The launch covers planes [z_begin, z_begin + planes) of the fields' extents, on the grid
// of steps h.
template <class Steps>
__global__ void __launch_bounds__(1000, 1)
    rof_iteration(PdFields in, float* u_out, float* px_out, float* py_out, float* pz_out, RofStep step, Steps h,
                  int64_t z_begin, int64_t planes)
{
    const Extents e = in.e;
    const auto extrapolated = [&](int64_t j, Neighbours below, float& u) {
        u = update_u_voxel(in, rof_theta(in, step, j), j, below, h);
        return u + step.omega * (u - in.u[j]);
    };
    for_each_voxel_of_thread(e.nx, e.ny, z_begin, planes, [&](int64_t x, int64_t y, int64_t z) {
        const int64_t idx = voxel_index(x, y, z, e);
        const Neighbours above{x + 1 < e.nx, y + 1 < e.ny, z + 1 < e.nz};
        float u = 0.0f;
        float unused = 0.0f;
        const float c = extrapolated(idx, Neighbours{x > 0, y > 0, z > 0}, u);
        const float ux = above.x ? extrapolated(idx + 1, Neighbours{true, y > 0, z > 0}, unused) : 0.0f;
        const float uy = above.y ? extrapolated(idx + row_stride(e), Neighbours{x > 0, true, z > 0}, unused) : 0.0f;
        const float uz = above.z ? extrapolated(idx + plane_stride(e), Neighbours{x > 0, y > 0, true}, unused) : 0.0f;
        const DualVector p = dual_ascent(DualVector{in.px[idx], in.py[idx], in.pz[idx]}, c, ux, uy, uz, step.sigma,
                                         above, h, in.problem.anisotropic);
        u_out[idx] = u;
        px_out[idx] = p.x;
        py_out[idx] = p.y;
        pz_out[idx] = p.z;
    });
}

// Block z * blocks + b sums the gap and energy terms of voxels b * 1024 ... of plane
// z_begin + z into gap[z * blocks + b] and energy[...] (blocks per plane, the last one
// padded with zeros), on the grid of steps h.
template <class Steps>
__global__ void rof_term_blocks(PdFields a, Steps h, int64_t blocks, float* gap, float* energy, int64_t z_begin)
{
    volatile float* gap_values = tv_dynamic_shared_floats();
    volatile float* energy_values = gap_values + kReduceThreads;
    const unsigned t = tv_thread_index().x;
    const uint64_t block = tv_block_index().x;
    const int64_t z = z_begin + static_cast<int64_t>(block / blocks);
    const int64_t j = static_cast<int64_t>(block % blocks) * kReduceThreads + t;
    const Extents e = a.e;
    RofTerms terms{0.0f, 0.0f};
    if (j < plane_stride(e)) {
        const int64_t x = j % e.nx;
        const int64_t y = j / e.nx;
        terms = rof_terms_voxel(a, voxel_index(x, y, z, e), Neighbours{x > 0, y > 0, z > 0},
                                Neighbours{x + 1 < e.nx, y + 1 < e.ny, z + 1 < e.nz}, h);
    }
    gap_values[t] = terms.gap;
    energy_values[t] = terms.energy;
    const float gap_total = block_tree_sum(gap_values, t);
    const float energy_total = block_tree_sum(energy_values, t);
    if (t == 0) {
        gap[block] = gap_total;
        energy[block] = energy_total;
    }
}

// Block b sums in[b * group ... (b + 1) * group) into out[b] as the norm's second stage
// does: a group of one is its element, otherwise thread t adds elements t, t + 1024, ... in
// order, then the tree.
__global__ void sum_groups(const float* in, float* out, int64_t group)
{
    const unsigned t = tv_thread_index().x;
    const uint64_t b = tv_block_index().x;
    const float* first = in + b * group;
    if (group <= 1) {
        if (t == 0) {
            out[b] = first[0];
        }
        return;
    }
    const float total = strided_block_sum(tv_dynamic_shared_floats(), first, static_cast<uint64_t>(group), t);
    if (t == 0) {
        out[b] = total;
    }
}

// One iteration on the planes [z_begin, z_begin + planes) of `now`, into `next`, on the grid
// h: in the unit-step form (without the divisions) when every step is 1.
void launch_rof_iteration(dim3 grid, const PdFields& now, const PdFields& next, RofStep step, const Spacing& h,
                          int64_t z_begin, int64_t planes)
{
    if (h.is_unit()) {
        launch_kernel(rof_iteration<UnitSpacing>, grid, voxel_block(), 0, now, next.u, next.px, next.py, next.pz, step,
                      UnitSpacing{}, z_begin, planes);
    } else {
        launch_kernel(rof_iteration<Spacing>, grid, voxel_block(), 0, now, next.u, next.px, next.py, next.pz, step, h,
                      z_begin, planes);
    }
}

// The gap's terms of `planes` planes from z_begin on, in blocks of `blocks` per plane, on
// the grid h, in the unit-step form when every step is 1.
void launch_rof_terms(const PdFields& a, const Spacing& h, int64_t planes, int64_t blocks, float* gap, float* energy,
                      int64_t z_begin)
{
    const dim3 grid(grid_extent(planes * blocks));
    if (h.is_unit()) {
        launch_kernel(rof_term_blocks<UnitSpacing>, grid, dim3(kReduceThreads), 2 * kReduceSharedBytes, a,
                      UnitSpacing{}, blocks, gap, energy, z_begin);
    } else {
        launch_kernel(rof_term_blocks<Spacing>, grid, dim3(kReduceThreads), 2 * kReduceSharedBytes, a, h, blocks, gap,
                      energy, z_begin);
    }
}

// The gap and energy totals of the volume, through buffers of 2 * nz * blocks (the blocks'
// totals, gap then energy) and 2 * nz + 2 floats (the planes' totals, then the volume's).
RofTerms gpu_rof_terms(const PdFields& a, const Spacing& h, float* block_totals, float* plane_totals)
{
    namespace t = labels::rofsolve;
    const int64_t blocks = reduction_blocks(plane_stride(a.e));
    const int64_t planes = a.e.nz;
    launch_rof_terms(a, h, planes, blocks, block_totals, block_totals + planes * blocks, int64_t{0});
    launch_kernel(sum_groups, dim3(grid_extent(2 * planes)), dim3(kReduceThreads), kReduceSharedBytes, block_totals,
                  plane_totals, blocks);
    float* totals = plane_totals + 2 * planes;
    launch_kernel(sum_groups, dim3(2), dim3(kReduceThreads), kReduceSharedBytes, plane_totals, totals, planes);
    check_gpu_error(t::kGap);
    float host[2] = {0.0f, 0.0f};
    copy_checked(host, totals, sizeof host, CopyKind::DeviceToHost, t::kGapDownload);
    return RofTerms{host[0], host[1]};
}

// The gap's buffers of one slab: its blocks' totals (2 * own planes * blocks per plane),
// its planes' totals (2 * own planes) and, for the volume's totals, 2 * nz + 2 floats.
struct GapBuffers {
    float* block_totals;
    float* plane_totals;
    float* volume_totals;
};

uint64_t gap_bytes(const DeviceSlabs& slabs, size_t k)
{
    const uint64_t planes = static_cast<uint64_t>(slabs.own(k).planes());
    const uint64_t blocks = static_cast<uint64_t>(reduction_blocks(plane_stride(slabs.whole())));
    return sizeof(float) * (2 * planes * blocks + 2 * planes + 2 * static_cast<uint64_t>(slabs.whole().nz) + 2);
}

// The gap and energy totals of the volume over its slabs: each slab sums its own planes,
// and the first local slab sums the planes' totals of the whole volume, as the
// single-device reduction does.
RofTerms slabs_rof_terms(const DeviceSlabs& slabs, const PrimalDualSlabs& fields, const Spacing& h,
                         const std::vector<GapBuffers>& gap)
{
    namespace t = labels::rofsolve;
    const int64_t blocks = reduction_blocks(plane_stride(slabs.whole()));
    std::vector<const float*> gaps;
    std::vector<const float*> energies;
    for (size_t k = 0; k < slabs.count(); ++k) {
        const CurrentDevice on(slabs.device(k));
        const int64_t planes = slabs.own(k).planes();
        launch_rof_terms(fields.now(k), h, planes, blocks, gap[k].block_totals, gap[k].block_totals + planes * blocks,
                         fields.first_own_plane(k));
        launch_kernel(sum_groups, dim3(grid_extent(2 * planes)), dim3(kReduceThreads), kReduceSharedBytes,
                      gap[k].block_totals, gap[k].plane_totals, blocks);
        check_gpu_error(t::kGap);
        gaps.push_back(gap[k].plane_totals);
        energies.push_back(gap[k].plane_totals + planes);
    }
    const int64_t nz = slabs.whole().nz;
    const std::vector<float> gap_planes = slabs.planes_of_volume(gaps, t::kGapDownload);
    const std::vector<float> energy_planes = slabs.planes_of_volume(energies, t::kGapDownload);
    const CurrentDevice on(slabs.device(0));
    float* volume = gap[0].volume_totals;
    copy_checked(volume, gap_planes.data(), nz * sizeof(float), CopyKind::HostToDevice, t::kGapDownload);
    copy_checked(volume + nz, energy_planes.data(), nz * sizeof(float), CopyKind::HostToDevice, t::kGapDownload);
    launch_kernel(sum_groups, dim3(2), dim3(kReduceThreads), kReduceSharedBytes, volume, volume + 2 * nz, nz);
    check_gpu_error(t::kGap);
    float host[2] = {0.0f, 0.0f};
    copy_checked(host, volume + 2 * nz, sizeof host, CopyKind::DeviceToHost, t::kGapDownload);
    return RofTerms{host[0], host[1]};
}

}  // namespace

tvreg::RofInfo rofsolve_cuda_kept(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                                  tvreg::RunControl& control, DevicePool* kept, const tvreg::RofDual& dual,
                                  DeviceDual* kept_dual)
{
    namespace t = labels::rofsolve;
    tvreg::RofInfo info{0, 0.0f};
    run_gpu_driver([&] {
        CallBuffers buffers(kept, BufferUse::Rofsolve);
        const Extents e = extents_from_image_size(image_size);
        const uint64_t bytes = static_cast<uint64_t>(voxel_count(e)) * sizeof(float);
        float* src = buffers.next(bytes);
        copy_checked(src, img, bytes, copy_to_device_from(img), t::kUploadImage);
        float* u = buffers.next(bytes);
        copy_checked(u, src, bytes, CopyKind::DeviceToDevice, t::kCopyToU);
        float* px = buffers.next(bytes);
        float* py = buffers.next(bytes);
        float* pz = buffers.next(bytes);
        const int64_t n = voxel_count(e);
        float* components[3] = {px, py, pz};
        if (kept_dual != nullptr) {
            kept_dual->lay_out({DualPlace{current_gpu_device(), 0, e.nz}}, plane_stride(e), t::kKeepDual);
        }
        // A workspace's kept field is copied within the device.
        const bool from_kept = kept_dual != nullptr && kept_dual->held();
        for (int c = 0; c < 3; ++c) {
            if (from_kept) {
                copy_checked(components[c], kept_dual->part(0) + c * n, bytes, CopyKind::DeviceToDevice,
                             t::kUploadDual);
            } else if (dual.start != nullptr) {
                copy_checked(components[c], dual.start + c * n, bytes, CopyKind::HostToDevice, t::kUploadDual);
            } else {
                gpu_zero(components[c], bytes);
            }
        }
        check_gpu_error(t::kZeroP);
        // The second buffer of u and p, which the iterations fill before they read it.
        float* u_next = buffers.next(bytes);
        check_gpu_error(t::kCopyToU);
        float* px_next = buffers.next(bytes);
        float* py_next = buffers.next(bytes);
        float* pz_next = buffers.next(bytes);
        check_gpu_error(t::kZeroP);
        const uint64_t plane_blocks = static_cast<uint64_t>(reduction_blocks(plane_stride(e)));
        float* block_totals = buffers.next(2 * static_cast<uint64_t>(e.nz) * plane_blocks * sizeof(float));
        float* plane_totals = buffers.next((2 * static_cast<uint64_t>(e.nz) + 2) * sizeof(float));
        check_gpu_error(t::kAllocateGap);
        const float* weights = nullptr;
        if (params.lambda_map != nullptr) {
            float* map = buffers.next(bytes);
            copy_checked(map, params.lambda_map, bytes, copy_to_device_from(params.lambda_map), t::kUploadWeights);
            weights = map;
        }
        PdFields now{src, u, px, py, pz, e, params.lambda, problem_of(params), weights};
        PdFields next{src, u_next, px_next, py_next, pz_next, e, params.lambda, problem_of(params), weights};
        const dim3 grid = voxel_grid(e, gpu_max_grid());
        const Spacing h = spacing_from(params.spacing.data());
        // Without a gap to wait for (tol 0), at most one chunk of iterations is queued.
        IterationPacer pacer;
        info = rof_loop(
            params, control,
            [&](const RofStep* steps, int32_t count) {
                for (int32_t i = 0; i < count; ++i) {
                    launch_rof_iteration(grid, now, next, steps[i], h, int64_t{0}, e.nz);
                    std::swap(now, next);
                }
                check_gpu_error(t::kIterations);
                pacer.iteration_queued();
            },
            [&] {
                return relative_gap(gpu_rof_terms(now, h, block_totals, plane_totals));
            },
            dual.start != nullptr || from_kept);
        // The kept field's copy is queued on the default stream after the last iteration and
        // before the result's download, which (or the scan of a result in device memory)
        // waits for it; the next call's copy from it is ordered after it on that stream.
        const float* result[3] = {now.px, now.py, now.pz};
        if (kept_dual != nullptr) {
            for (int c = 0; c < 3; ++c) {
                copy_checked(kept_dual->part(0) + c * n, result[c], bytes, CopyKind::DeviceToDevice, t::kDownloadDual);
            }
            kept_dual->mark_held();
        }
        copy_checked(dst, now.u, bytes, copy_from_device_to(dst), t::kDownloadResult);
        if (dual.result != nullptr) {
            for (int c = 0; c < 3; ++c) {
                copy_checked(dual.result + c * n, result[c], bytes, CopyKind::DeviceToHost, t::kDownloadDual);
            }
        }
        // The frees are not examined, but an error they leave must not fail the next call.
        buffers.release_own();
        clear_pending_gpu_error();
    });
    return info;
}

uint64_t rofsolve_device_bytes(const Extents& e, bool weight_map)
{
    const uint64_t planes = static_cast<uint64_t>(e.nz);
    const uint64_t blocks = static_cast<uint64_t>(reduction_blocks(plane_stride(e)));
    const uint64_t map = weight_map ? sizeof(float) * static_cast<uint64_t>(voxel_count(e)) : 0;
    return primal_dual_slab_bytes(voxel_count(e)) + sizeof(float) * (2 * planes * blocks + 2 * planes + 2) + map;
}

tvreg::RofInfo rofsolve_cuda(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                             tvreg::RunControl& control, const tvreg::RofDual& dual)
{
    return rofsolve_cuda_kept(img, dst, params, image_size, control, nullptr, dual);
}

tvreg::RofInfo rofsolve_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, tvreg::RofParams params,
                                   tvreg::RunControl& control, const SlabSetup& setup, DevicePools* kept,
                                   const tvreg::RofDual& dual, DeviceDual* kept_dual)
{
    namespace t = labels::rofsolve;
    tvreg::RofInfo info{0, 0.0f};
    run_gpu_driver([&] {
        std::unique_ptr<PrimalDualSlabs> fields;
        std::vector<GapBuffers> gap(slabs.count());
        const std::vector<DualPlace> places = own_places(slabs);
        const int64_t plane_voxels = plane_stride(slabs.whole());
        setup([&] {
            fields = std::make_unique<PrimalDualSlabs>(
                slabs, src, params.lambda, problem_of(params),
                [&](size_t k) {
                    const uint64_t map = params.lambda_map != nullptr ? sizeof(float) * slabs.kept_voxels(k) : 0;
                    return gap_bytes(slabs, k) + map + kept_dual_bytes(kept_dual, places, k, plane_voxels);
                },
                BufferUse::Rofsolve, kept);
            if (params.lambda_map != nullptr) {
                fields->upload_weights(params.lambda_map, t::kUploadWeights);
            }
            const uint64_t blocks = static_cast<uint64_t>(reduction_blocks(plane_stride(slabs.whole())));
            for (size_t k = 0; k < slabs.count(); ++k) {
                const CurrentDevice on(slabs.device(k));
                const uint64_t planes = static_cast<uint64_t>(slabs.own(k).planes());
                gap[k].block_totals = fields->extra(k, 2 * planes * blocks * sizeof(float));
                gap[k].plane_totals = fields->extra(k, 2 * planes * sizeof(float));
                gap[k].volume_totals =
                    fields->extra(k, (2 * static_cast<uint64_t>(slabs.whole().nz) + 2) * sizeof(float));
                check_gpu_error(t::kAllocateGap);
            }
            if (kept_dual != nullptr) {
                kept_dual->lay_out(places, plane_voxels, t::kKeepDual);
            }
        });
        const bool from_kept = kept_dual != nullptr && kept_dual->held();
        if (from_kept) {
            fields->copy_dual_from(*kept_dual, t::kUploadDual);
        } else if (dual.start != nullptr) {
            fields->upload_dual(dual.start, t::kUploadDual);
        }
        fields->exchange_initial();
        const Spacing h = spacing_from(params.spacing.data());
        const CurrentDevice on_last(slabs.device(slabs.count() - 1));
        IterationPacer pacer;
        info = rof_loop(
            params, control,
            [&](const RofStep* steps, int32_t count) {
                for (int32_t i = 0; i < count; ++i) {
                    for (size_t k = 0; k < slabs.count(); ++k) {
                        const CurrentDevice on(slabs.device(k));
                        launch_rof_iteration(fields->own_planes_grid(k), fields->now(k), fields->next(k), steps[i], h,
                                             fields->first_own_plane(k), slabs.own(k).planes());
                        check_gpu_error(t::kIterations);
                    }
                    fields->iteration_done();
                }
                pacer.iteration_queued();
            },
            [&] {
                return relative_gap(slabs_rof_terms(slabs, *fields, h, gap));
            },
            dual.start != nullptr || from_kept);
        if (kept_dual != nullptr) {
            fields->copy_dual_into(*kept_dual, t::kDownloadDual);
            kept_dual->mark_held();
        }
        fields->download(dst, t::kDownloadResult);
        if (dual.result != nullptr) {
            fields->download_dual(dual.result, t::kDownloadDual);
        }
    });
    return info;
}

}  // namespace tvreg::detail
