// A volume split into z-slabs over several GPUs, and over the processes of an MPI job as
// well: where each slab lies, which device holds it, and how the planes at the slabs'
// boundaries and the reductions' running sums move between them. Each slab keeps its own
// planes and one halo plane on each side where another slab lies; the per-voxel kernels
// run on the own planes of the kept ones, so that their tests for the volume's edges hold
// as in one piece (a halo plane exists exactly where the volume goes on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gpu_drivers.h"
#include "gpu/gpu_runtime.h"
#include "math/slabs.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// The processes holding the slabs beside this process's, when an MPI job splits the volume
// over its processes (one slab each); a call within one process has none.
class ProcessLinks {
public:
    virtual ~ProcessLinks() = default;
    // Sends `sent` to the process of the slab below (above) this process's and receives
    // `received` from it; nothing where there is no such process.
    virtual void swap_below(const float* sent, int64_t sent_count, float* received, int64_t received_count) = 0;
    virtual void swap_above(const float* sent, int64_t sent_count, float* received, int64_t received_count) = 0;
    // Running sums that pass up the slabs: from the process below (unchanged where there is
    // none), and to the one above (nothing where there is none).
    virtual void receive_from_below(float* values, int64_t count) = 0;
    virtual void send_above(const float* values, int64_t count) = 0;
    // The values of the process of the last slab, on every process.
    virtual void from_last(float* values, int64_t count) = 0;
    // Every slab's values in z order (counts[s] of slab s) from each process's own ones.
    virtual void gather(const float* own, float* all, const std::vector<int64_t>& counts) = 0;
};

// The fields of one local slab whose boundary planes an exchange moves.
struct HaloFields {
    std::vector<float*> up;    // the last own plane goes to the halo plane below of the slab above
    std::vector<float*> down;  // the first own plane goes to the halo plane above of the slab below
};

class DeviceSlabs {
public:
    // The whole volume's slabs in z order (none empty, tiling it); those from first_local on
    // are this process's, one on each of `devices`. links reaches the other processes'
    // slabs (null: every slab is local).
    DeviceSlabs(const Extents& whole, std::vector<Slab> slabs, size_t first_local, std::vector<int> devices,
                ProcessLinks* links);

    const Extents& whole() const { return whole_; }
    size_t count() const { return devices_.size(); }
    int device(size_t k) const { return devices_[k]; }
    const std::vector<int>& devices() const { return devices_; }
    // The planes of local slab k in the whole volume: its own, and those it keeps.
    Slab own(size_t k) const { return slabs_[first_ + k]; }
    Slab kept(size_t k) const;
    Extents kept_extents(size_t k) const { return Extents{whole_.nx, whole_.ny, kept(k).planes()}; }
    int64_t own_offset(size_t k) const { return (own(k).z_begin - kept(k).z_begin) * plane_stride(whole_); }
    int64_t own_voxels(size_t k) const { return own(k).planes() * plane_stride(whole_); }
    int64_t kept_voxels(size_t k) const { return kept(k).planes() * plane_stride(whole_); }
    // Whether local slab k is the volume's first (last) slab.
    bool first_of_volume(size_t k) const { return first_ + k == 0; }
    bool last_of_volume(size_t k) const { return first_ + k + 1 == slabs_.size(); }
    // The index of local slab k among the volume's slabs.
    size_t index_of_local(size_t k) const { return first_ + k; }

    // Brings every halo plane of the fields up to date from the slab next to it: device to
    // device within the process, through host memory and the links to other processes.
    void exchange(const std::vector<HaloFields>& fields, const char* label);

    // The 1024 running sums of a reduction's second stage through every slab in z order:
    // add(k, lanes) adds local slab k's part to its device copy `lanes[k]`, which holds the
    // sums so far. Returns the local slab that holds the final sums; -1 when another
    // process does.
    template <class Add>
    int chain_lanes(const std::vector<float*>& lanes, const char* label, Add add);

    // The first min(own voxels, `count`) values of a field's own planes of every slab of the
    // volume, in z order, on the host: heads[s] for slab s. field[k] is local slab k's
    // first own value, on its device.
    std::vector<std::vector<float>> heads(const std::vector<const float*>& field, int64_t count,
                                          const char* label) const;

    // One value per plane of the volume, in z order, on the host, from each slab's values of
    // its own planes: own[k] holds local slab k's, on its device.
    std::vector<float> planes_of_volume(const std::vector<const float*>& own, const char* label) const;

    // `count` floats at device_value on local slab `holder` (-1: on another process's last
    // slab, as chain_lanes tells), on the host of every process.
    void from_last(float* host, const float* device_value, int64_t count, int holder, const char* label) const;

private:
    void exchange_local(size_t k, const HaloFields& below, const HaloFields& above) const;
    void exchange_with_process_below(const HaloFields& fields, const char* label);
    void exchange_with_process_above(const HaloFields& fields, const char* label);

    Extents whole_;
    std::vector<Slab> slabs_;
    size_t first_;
    std::vector<int> devices_;
    ProcessLinks* links_;
    std::vector<float> sent_;
    std::vector<float> received_;
};

// A driver's setup (SlabSetup, gpu_drivers.h) runs the check of the devices' memory, the
// allocations and the uploads: within one process it runs the step as it is; the
// processes of an MPI job run it together and agree on whether it failed on any of them.

// Throws tvreg::DeviceMemoryShortage, before anything is allocated, when the needs(k) bytes
// a call takes on devices[k] do not fit what that device has free: what the volume of
// extents e needs and what the devices have.
void require_device_memory(const Extents& e, const std::vector<int>& devices,
                           const std::function<uint64_t(size_t)>& needs);

// The text of a number of bytes: "26.0 GB", "3.1 MB", "512 bytes".
std::string memory_text(uint64_t bytes);

template <class Add>
int DeviceSlabs::chain_lanes(const std::vector<float*>& lanes, const char* label, Add add)
{
    std::vector<float> host(1024, 0.0f);
    if (links_ != nullptr && !first_of_volume(0)) {
        links_->receive_from_below(host.data(), 1024);
    }
    for (size_t k = 0; k < count(); ++k) {
        const CurrentDevice on(devices_[k]);
        if (k == 0) {
            copy_checked(lanes[0], host.data(), 1024 * sizeof(float), CopyKind::HostToDevice, label);
        } else {
            gpu_copy_peer(lanes[k], devices_[k], lanes[k - 1], devices_[k - 1], 1024 * sizeof(float));
            check_gpu_error(label);
        }
        add(k, lanes[k]);
    }
    const size_t last = count() - 1;
    if (!last_of_volume(last)) {
        const CurrentDevice on(devices_[last]);
        copy_checked(host.data(), lanes[last], 1024 * sizeof(float), CopyKind::DeviceToHost, label);
        links_->send_above(host.data(), 1024);
        return -1;
    }
    return static_cast<int>(last);
}

}  // namespace tvreg::detail
