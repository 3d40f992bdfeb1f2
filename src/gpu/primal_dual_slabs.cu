#include "gpu/primal_dual_slabs.h"

#include <utility>

#include "gpu/check_labels.h"
#include "gpu/device_api.cuh"

namespace tvreg::detail {

PrimalDualSlabs::PrimalDualSlabs(DeviceSlabs& slabs, const float* src, float lambda, TvProblem problem,
                                 const std::function<uint64_t(size_t)>& extra_bytes, BufferUse use, DevicePools* kept)
    : slabs_(slabs), parts_(slabs.count())
{
    namespace t = labels::pdsmooth;
    require_device_memory(slabs.whole(), slabs.devices(), [&](size_t k) {
        return still_needed(primal_dual_slab_bytes(slabs.kept_voxels(k)) + extra_bytes(k), kept, slabs.device(k));
    });
    const int64_t first_voxel = slabs.own(0).z_begin * plane_stride(slabs.whole());
    for (size_t k = 0; k < slabs.count(); ++k) {
        const CurrentDevice on(slabs.device(k));
        Part& part = parts_[k];
        part.buffers = std::make_unique<CallBuffers>(kept != nullptr ? &kept->on(slabs.device(k)) : nullptr, use);
        const uint64_t bytes = static_cast<uint64_t>(slabs.kept_voxels(k)) * sizeof(float);
        const uint64_t own_bytes = static_cast<uint64_t>(slabs.own_voxels(k)) * sizeof(float);
        const int64_t own = slabs.own_offset(k);
        // Each allocation is checked before its buffer is used, so that a lack of device
        // memory is reported as such.
        float* f = part.buffers->next(bytes);
        check_gpu_error(t::kUploadImage);
        copy_checked(f + own, src + (slabs.own(k).z_begin * plane_stride(slabs.whole()) - first_voxel), own_bytes,
                     CopyKind::HostToDevice, t::kUploadImage);
        float* u = part.buffers->next(bytes);
        check_gpu_error(t::kCopyToU);
        copy_checked(u + own, f + own, own_bytes, CopyKind::DeviceToDevice, t::kCopyToU);
        float* fields[3] = {nullptr, nullptr, nullptr};
        for (float*& p : fields) {
            p = part.buffers->next(bytes);
            check_gpu_error(t::kZeroPx);
            gpu_zero(p, bytes);
            check_gpu_error(t::kZeroPx);
        }
        float* u_next = part.buffers->next(bytes);
        check_gpu_error(t::kCopyToU);
        float* next[3] = {nullptr, nullptr, nullptr};
        for (float*& p : next) {
            p = part.buffers->next(bytes);
            check_gpu_error(t::kZeroPx);
        }
        const Extents e = slabs.kept_extents(k);
        part.now = PdFields{f, u, fields[0], fields[1], fields[2], e, lambda, problem};
        part.next = PdFields{f, u_next, next[0], next[1], next[2], e, lambda, problem};
        part.grid = voxel_grid(Extents{e.nx, e.ny, slabs.own(k).planes()}, gpu_max_grid());
    }
}

int64_t PrimalDualSlabs::first_own_plane(size_t k) const { return slabs_.own(k).z_begin - slabs_.kept(k).z_begin; }

void PrimalDualSlabs::exchange_initial()
{
    std::vector<HaloFields> halos;
    for (const Part& part : parts_) {
        HaloFields halo{{}, {const_cast<float*>(part.now.f), part.now.u}};
        if (dual_given_) {
            halo.up.push_back(part.now.pz);
            halo.down.insert(halo.down.end(), {part.now.px, part.now.py, part.now.pz});
        }
        if (weights_given_) {
            halo.down.push_back(const_cast<float*>(part.now.lambda_map));
        }
        halos.push_back(halo);
    }
    slabs_.exchange(halos, labels::slabs::kHaloExchange);
}

void PrimalDualSlabs::iteration_done()
{
    std::vector<HaloFields> halos;
    for (Part& part : parts_) {
        std::swap(part.now, part.next);
        halos.push_back(HaloFields{{part.now.pz}, {part.now.u, part.now.px, part.now.py, part.now.pz}});
    }
    slabs_.exchange(halos, labels::slabs::kHaloExchange);
}

void PrimalDualSlabs::download(float* dst, const char* label) const
{
    const int64_t first_voxel = slabs_.own(0).z_begin * plane_stride(slabs_.whole());
    for (size_t k = 0; k < slabs_.count(); ++k) {
        const CurrentDevice on(slabs_.device(k));
        copy_checked(dst + (slabs_.own(k).z_begin * plane_stride(slabs_.whole()) - first_voxel),
                     parts_[k].now.u + slabs_.own_offset(k),
                     static_cast<uint64_t>(slabs_.own_voxels(k)) * sizeof(float), CopyKind::DeviceToHost, label);
    }
}

void PrimalDualSlabs::copy_own_planes(size_t k, int c, float* device, float* host, CopyKind kind,
                                      const char* label) const
{
    // The host field holds the local slabs' own planes of each component, as src holds the
    // volume's: the whole volume's within one process.
    const int64_t nxy = plane_stride(slabs_.whole());
    const int64_t first = slabs_.own(0).z_begin;
    const int64_t n = (slabs_.own(slabs_.count() - 1).z_end - first) * nxy;
    const int64_t at = c * n + (slabs_.own(k).z_begin - first) * nxy;
    const uint64_t bytes = static_cast<uint64_t>(slabs_.own_voxels(k)) * sizeof(float);
    const CurrentDevice on(slabs_.device(k));
    if (kind == CopyKind::HostToDevice) {
        copy_checked(device + slabs_.own_offset(k), host + at, bytes, kind, label);
    } else {
        copy_checked(host + at, device + slabs_.own_offset(k), bytes, kind, label);
    }
}

void PrimalDualSlabs::upload_dual(const float* start, const char* label)
{
    for (size_t k = 0; k < parts_.size(); ++k) {
        const PdFields& a = parts_[k].now;
        float* components[3] = {a.px, a.py, a.pz};
        for (int c = 0; c < 3; ++c) {
            copy_own_planes(k, c, components[c], const_cast<float*>(start), CopyKind::HostToDevice, label);
        }
    }
    dual_given_ = true;
}

void PrimalDualSlabs::upload_weights(const float* map, const char* label)
{
    for (size_t k = 0; k < parts_.size(); ++k) {
        const CurrentDevice on(slabs_.device(k));
        Part& part = parts_[k];
        float* weights = part.buffers->next(static_cast<uint64_t>(slabs_.kept_voxels(k)) * sizeof(float));
        check_gpu_error(label);
        copy_own_planes(k, 0, weights, const_cast<float*>(map), CopyKind::HostToDevice, label);
        part.now.lambda_map = weights;
        part.next.lambda_map = weights;
    }
    weights_given_ = true;
}

void PrimalDualSlabs::copy_dual_from(const DeviceDual& kept, const char* label)
{
    for (size_t k = 0; k < parts_.size(); ++k) {
        const CurrentDevice on(slabs_.device(k));
        const PdFields& a = parts_[k].now;
        float* components[3] = {a.px, a.py, a.pz};
        const int64_t own = slabs_.own_voxels(k);
        for (int c = 0; c < 3; ++c) {
            copy_checked(components[c] + slabs_.own_offset(k), kept.part(k) + c * own,
                         static_cast<uint64_t>(own) * sizeof(float), CopyKind::DeviceToDevice, label);
        }
    }
    dual_given_ = true;
}

void PrimalDualSlabs::copy_dual_into(DeviceDual& kept, const char* label) const
{
    for (size_t k = 0; k < parts_.size(); ++k) {
        const CurrentDevice on(slabs_.device(k));
        const PdFields& a = parts_[k].now;
        const float* components[3] = {a.px, a.py, a.pz};
        const int64_t own = slabs_.own_voxels(k);
        for (int c = 0; c < 3; ++c) {
            copy_checked(kept.part(k) + c * own, components[c] + slabs_.own_offset(k),
                         static_cast<uint64_t>(own) * sizeof(float), CopyKind::DeviceToDevice, label);
        }
    }
}

std::vector<DualPlace> own_places(const DeviceSlabs& slabs)
{
    std::vector<DualPlace> places;
    for (size_t k = 0; k < slabs.count(); ++k) {
        places.push_back(DualPlace{slabs.device(k), slabs.own(k).z_begin, slabs.own(k).planes()});
    }
    return places;
}

void PrimalDualSlabs::download_dual(float* result, const char* label) const
{
    for (size_t k = 0; k < parts_.size(); ++k) {
        const PdFields& a = parts_[k].now;
        float* components[3] = {a.px, a.py, a.pz};
        for (int c = 0; c < 3; ++c) {
            copy_own_planes(k, c, components[c], result, CopyKind::DeviceToHost, label);
        }
    }
}

}  // namespace tvreg::detail
