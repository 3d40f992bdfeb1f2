// rofsolve's dual field that a workspace keeps in device memory from one warm call of a
// shape to the next (one per volume of a batch), so that a warm call on the GPU moves no
// dual field between the host and the devices: for each slab of the call that left it (one
// device: the whole volume), the x, y and z components of the slab's own planes one after
// another, on the slab's device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/gpu_runtime.h"

namespace tvreg::detail {

// Planes [z_begin, z_begin + planes) of a volume, on a device.
struct DualPlace {
    int device;
    int64_t z_begin;
    int64_t planes;
};

class DeviceDual {
public:
    // Whether it holds the field of a call that ended.
    bool held() const { return held_; }

    // Lays its buffers out as `places` (planes of `plane_voxels` voxels each, together the
    // whole volume): those already there are kept; otherwise new buffers on the places'
    // devices take over the field it holds (copied from the old ones, directly between
    // devices where they reach each other's memory) and the old ones are freed. A failed
    // allocation or copy throws TvError with `label` and leaves it as it was.
    void lay_out(const std::vector<DualPlace>& places, int64_t plane_voxels, const char* label);

    // Whether one of its buffers lies at `place` (for planes of `plane_voxels` voxels).
    bool lies_at(const DualPlace& place, int64_t plane_voxels) const;

    // The components of part k (of the layout last laid out), 3 * planes * plane_voxels
    // floats on its place's device.
    float* part(size_t k) const { return parts_[k].buffer->get(); }

    // The parts hold the field of the call that ended now.
    void mark_held() { held_ = true; }

private:
    struct Part {
        DualPlace place;
        std::unique_ptr<DeviceBuffer> buffer;
    };
    std::vector<Part> parts_;
    int64_t plane_voxels_ = 0;
    bool held_ = false;
};

// Device memory that a call laid out as `places` needs beyond its own buffers on place k's
// device for the kept field `dual` (null: none): a part's, unless it lies there already.
uint64_t kept_dual_bytes(const DeviceDual* dual, const std::vector<DualPlace>& places, size_t k, int64_t plane_voxels);

}  // namespace tvreg::detail
