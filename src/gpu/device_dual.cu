#include "gpu/device_dual.h"

#include <algorithm>
#include <utility>

namespace tvreg::detail {

namespace {

bool same_place(const DualPlace& a, const DualPlace& b)
{
    return a.device == b.device && a.z_begin == b.z_begin && a.planes == b.planes;
}

uint64_t part_bytes(const DualPlace& place, int64_t plane_voxels)
{
    return 3 * sizeof(float) * static_cast<uint64_t>(place.planes * plane_voxels);
}

}  // namespace

bool DeviceDual::lies_at(const DualPlace& place, int64_t plane_voxels) const
{
    return plane_voxels == plane_voxels_ && std::any_of(parts_.begin(), parts_.end(), [&](const Part& part) {
               return same_place(part.place, place);
           });
}

void DeviceDual::lay_out(const std::vector<DualPlace>& places, int64_t plane_voxels, const char* label)
{
    const bool already =
        places.size() == parts_.size() && plane_voxels == plane_voxels_ &&
        std::equal(places.begin(), places.end(), parts_.begin(), [](const DualPlace& p, const Part& q) {
            return same_place(p, q.place);
        });
    if (already) {
        return;
    }
    std::vector<Part> laid;
    for (const DualPlace& place : places) {
        const CurrentDevice on(place.device);
        laid.push_back(Part{place, std::make_unique<DeviceBuffer>(part_bytes(place, plane_voxels))});
        check_gpu_error(label);
    }
    if (held_) {
        // Each component of each new part takes the planes it shares with each old one.
        for (const Part& to : laid) {
            for (const Part& from : parts_) {
                const int64_t first = std::max(to.place.z_begin, from.place.z_begin);
                const int64_t end =
                    std::min(to.place.z_begin + to.place.planes, from.place.z_begin + from.place.planes);
                for (int64_t c = 0; c < 3 && first < end; ++c) {
                    float* dst = to.buffer->get() + (c * to.place.planes + first - to.place.z_begin) * plane_voxels;
                    const float* src =
                        from.buffer->get() + (c * from.place.planes + first - from.place.z_begin) * plane_voxels;
                    const CurrentDevice on(to.place.device);
                    gpu_copy_peer(dst, to.place.device, src, from.place.device,
                                  static_cast<uint64_t>((end - first) * plane_voxels) * sizeof(float));
                    check_gpu_error(label);
                }
            }
        }
    }
    parts_ = std::move(laid);
    plane_voxels_ = plane_voxels;
}

uint64_t kept_dual_bytes(const DeviceDual* dual, const std::vector<DualPlace>& places, size_t k, int64_t plane_voxels)
{
    if (dual == nullptr || dual->lies_at(places[k], plane_voxels)) {
        return 0;
    }
    return part_bytes(places[k], plane_voxels);
}

}  // namespace tvreg::detail
