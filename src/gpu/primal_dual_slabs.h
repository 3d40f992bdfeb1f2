// The fields of the primal-dual iterations (pdsmooth, rofsolve) on a volume split over
// devices: on each slab's device f, and u and p in two buffers each, of its kept planes.
// An iteration reads u and p of its slab's own planes and of the halo planes (p's z
// component below, f, u and p above) and writes u and p of the own planes; after it, the
// halo planes come up to date from the neighbouring slabs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <cuda_runtime.h>

#include "gpu/device_dual.h"
#include "gpu/device_slabs.h"
#include "gpu/gpu_runtime.h"
#include "math/pd_updates.h"

namespace tvreg::detail {

class PrimalDualSlabs {
public:
    // The check of the devices' memory (with extra_bytes(k) more on slab k), the fields of
    // every local slab (with the data weight lambda and the problem's bounds and norm), f's and u's own planes from src
    // (the local slabs' own planes in z order, in host memory) and p zero; labelled as the module's single-device
    // checks. Runs inside setup. The buffers are kept's (a workspace's) when it is given.
    PrimalDualSlabs(DeviceSlabs& slabs, const float* src, float lambda, TvProblem problem,
                    const std::function<uint64_t(size_t)>& extra_bytes, BufferUse use, DevicePools* kept);

    // The fields iteration reads on local slab k, and those it writes.
    const PdFields& now(size_t k) const { return parts_[k].now; }
    const PdFields& next(size_t k) const { return parts_[k].next; }
    // Planes to launch on for local slab k: its own ones, from this plane of its kept ones,
    // with the per-voxel kernels' grid over them.
    int64_t first_own_plane(size_t k) const;
    const dim3& own_planes_grid(size_t k) const { return parts_[k].grid; }

    // After every slab's iteration: what it wrote becomes what the next reads, and the
    // halo planes come up to date.
    void iteration_done();
    // The halo planes of f and u, which the setup leaves unset.
    void exchange_initial();

    // u's own planes of every local slab into dst (in z order, host memory).
    void download(float* dst, const char* label) const;

    // p's own planes of every local slab from the dual field `start`, and into `result`
    // (host memory: the x, y and z components one after another, each of the local slabs'
    // own planes in z order as src; within one process the whole volume's). The halo planes
    // of p come up to date with exchange_initial().
    void upload_dual(const float* start, const char* label);
    // The data weight per voxel `map` (host memory, of the local slabs' own planes as src)
    // into buffers of every local slab's kept planes: its own planes now, the halo planes
    // with exchange_initial().
    void upload_weights(const float* map, const char* label);
    void download_dual(float* result, const char* label) const;
    // The same from and into a workspace's kept field, laid out as own_places(): copies
    // within each slab's device.
    void copy_dual_from(const DeviceDual& kept, const char* label);
    void copy_dual_into(DeviceDual& kept, const char* label) const;

    // Buffers of local slab k beyond the fields, of at least `bytes`.
    float* extra(size_t k, uint64_t bytes) { return parts_[k].buffers->next(bytes); }

private:
    struct Part {
        std::unique_ptr<CallBuffers> buffers;
        PdFields now{};
        PdFields next{};
        dim3 grid;
    };

    // Copies own planes of component c of slab k between the device and the volume's
    // field `host`.
    void copy_own_planes(size_t k, int c, float* device, float* host, CopyKind kind, const char* label) const;

    DeviceSlabs& slabs_;
    std::vector<Part> parts_;
    bool dual_given_ = false;
    bool weights_given_ = false;
};

// The own planes of the local slabs, each on its device, in z order.
std::vector<DualPlace> own_places(const DeviceSlabs& slabs);

// Device memory of the fields of a slab of `kept_voxels`: f, and u and p twice.
inline uint64_t primal_dual_slab_bytes(int64_t kept_voxels)
{
    return 9 * sizeof(float) * static_cast<uint64_t>(kept_voxels);
}

}  // namespace tvreg::detail
