#include "gpu/device_slabs.h"

#include <cstdio>
#include <utility>

#include "tvreg/tv_error.h"

namespace tvreg::detail {

DeviceSlabs::DeviceSlabs(const Extents& whole, std::vector<Slab> slabs, size_t first_local, std::vector<int> devices,
                         ProcessLinks* links)
    : whole_(whole), slabs_(std::move(slabs)), first_(first_local), devices_(std::move(devices)), links_(links)
{
}

Slab DeviceSlabs::kept(size_t k) const
{
    const Slab s = own(k);
    return Slab{s.z_begin - (first_of_volume(k) ? 0 : 1), s.z_end + (last_of_volume(k) ? 0 : 1)};
}

namespace {

size_t plane_bytes(const Extents& e) { return static_cast<size_t>(plane_stride(e)) * sizeof(float); }

}  // namespace

void DeviceSlabs::exchange_local(size_t k, const HaloFields& below, const HaloFields& above) const
{
    // Slab k below, slab k + 1 above.
    const int64_t nxy = plane_stride(whole_);
    const int64_t last_own = own_offset(k) + own_voxels(k) - nxy;
    const int64_t halo_above = own_offset(k) + own_voxels(k);
    for (size_t f = 0; f < below.up.size(); ++f) {
        gpu_copy_peer(above.up[f], devices_[k + 1], below.up[f] + last_own, devices_[k], plane_bytes(whole_));
    }
    for (size_t f = 0; f < below.down.size(); ++f) {
        gpu_copy_peer(below.down[f] + halo_above, devices_[k], above.down[f] + own_offset(k + 1), devices_[k + 1],
                      plane_bytes(whole_));
    }
}

void DeviceSlabs::exchange_with_process_below(const HaloFields& fields, const char* label)
{
    const int64_t nxy = plane_stride(whole_);
    const CurrentDevice on(devices_[0]);
    sent_.resize(fields.down.size() * nxy);
    received_.resize(fields.up.size() * nxy);
    for (size_t f = 0; f < fields.down.size(); ++f) {
        copy_checked(sent_.data() + f * nxy, fields.down[f] + own_offset(0), plane_bytes(whole_),
                     CopyKind::DeviceToHost, label);
    }
    links_->swap_below(sent_.data(), static_cast<int64_t>(sent_.size()), received_.data(),
                       static_cast<int64_t>(received_.size()));
    for (size_t f = 0; f < fields.up.size(); ++f) {
        copy_checked(fields.up[f], received_.data() + f * nxy, plane_bytes(whole_), CopyKind::HostToDevice, label);
    }
}

void DeviceSlabs::exchange_with_process_above(const HaloFields& fields, const char* label)
{
    const int64_t nxy = plane_stride(whole_);
    const size_t last = count() - 1;
    const CurrentDevice on(devices_[last]);
    sent_.resize(fields.up.size() * nxy);
    received_.resize(fields.down.size() * nxy);
    const int64_t last_own = own_offset(last) + own_voxels(last) - nxy;
    for (size_t f = 0; f < fields.up.size(); ++f) {
        copy_checked(sent_.data() + f * nxy, fields.up[f] + last_own, plane_bytes(whole_), CopyKind::DeviceToHost,
                     label);
    }
    links_->swap_above(sent_.data(), static_cast<int64_t>(sent_.size()), received_.data(),
                       static_cast<int64_t>(received_.size()));
    const int64_t halo_above = own_offset(last) + own_voxels(last);
    for (size_t f = 0; f < fields.down.size(); ++f) {
        copy_checked(fields.down[f] + halo_above, received_.data() + f * nxy, plane_bytes(whole_),
                     CopyKind::HostToDevice, label);
    }
}

void DeviceSlabs::exchange(const std::vector<HaloFields>& fields, const char* label)
{
    for (size_t k = 0; k + 1 < count(); ++k) {
        exchange_local(k, fields[k], fields[k + 1]);
    }
    check_gpu_error(label);
    if (links_ == nullptr) {
        return;
    }
    // Every process swaps with the one below before the one above, so that the swaps of a
    // chain of processes pair up from the first process on.
    if (!first_of_volume(0)) {
        exchange_with_process_below(fields.front(), label);
    }
    if (!last_of_volume(count() - 1)) {
        exchange_with_process_above(fields.back(), label);
    }
}

std::vector<std::vector<float>> DeviceSlabs::heads(const std::vector<const float*>& field, int64_t count,
                                                   const char* label) const
{
    std::vector<int64_t> counts;
    for (const Slab& s : slabs_) {
        counts.push_back(std::min(s.planes() * plane_stride(whole_), count));
    }
    std::vector<float> own;
    for (size_t k = 0; k < this->count(); ++k) {
        const CurrentDevice on(devices_[k]);
        const size_t at = own.size();
        own.resize(at + static_cast<size_t>(counts[first_ + k]));
        copy_checked(own.data() + at, field[k], counts[first_ + k] * sizeof(float), CopyKind::DeviceToHost, label);
    }
    std::vector<float> all;
    if (links_ != nullptr) {
        int64_t total = 0;
        for (const int64_t c : counts) {
            total += c;
        }
        all.resize(static_cast<size_t>(total));
        links_->gather(own.data(), all.data(), counts);
    } else {
        all = std::move(own);
    }
    std::vector<std::vector<float>> by_slab;
    size_t at = 0;
    for (const int64_t c : counts) {
        by_slab.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(at + c));
        at += static_cast<size_t>(c);
    }
    return by_slab;
}

std::vector<float> DeviceSlabs::planes_of_volume(const std::vector<const float*>& own, const char* label) const
{
    std::vector<float> mine;
    for (size_t k = 0; k < count(); ++k) {
        const CurrentDevice on(devices_[k]);
        const size_t at = mine.size();
        mine.resize(at + static_cast<size_t>(this->own(k).planes()));
        copy_checked(mine.data() + at, own[k], this->own(k).planes() * sizeof(float), CopyKind::DeviceToHost, label);
    }
    if (links_ == nullptr) {
        return mine;
    }
    std::vector<int64_t> counts;
    for (const Slab& s : slabs_) {
        counts.push_back(s.planes());
    }
    std::vector<float> all(static_cast<size_t>(whole_.nz));
    links_->gather(mine.data(), all.data(), counts);
    return all;
}

void DeviceSlabs::from_last(float* host, const float* device_value, int64_t count, int holder, const char* label) const
{
    if (holder >= 0) {
        const CurrentDevice on(devices_[static_cast<size_t>(holder)]);
        copy_checked(host, device_value, count * sizeof(float), CopyKind::DeviceToHost, label);
    }
    if (links_ != nullptr) {
        links_->from_last(host, count);
    }
}

std::string memory_text(uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000000000ull) {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 1000000ull) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000ull) {
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

void require_device_memory(const Extents& e, const std::vector<int>& devices,
                           const std::function<uint64_t(size_t)>& needs)
{
    uint64_t needed = 0;
    uint64_t free_total = 0;
    int short_device = -1;
    uint64_t short_needs = 0;
    uint64_t short_free = 0;
    for (size_t k = 0; k < devices.size(); ++k) {
        const uint64_t bytes = needs(k);
        const DeviceMemory memory = gpu_device_memory(devices[k]);
        if (memory.total_bytes == 0) {
            // A device whose memory cannot be read reports its own error at the first allocation.
            return;
        }
        const uint64_t free_bytes = memory.free_bytes;
        needed += bytes;
        free_total += free_bytes;
        if (bytes > free_bytes && short_device < 0) {
            short_device = devices[k];
            short_needs = bytes;
            short_free = free_bytes;
        }
    }
    if (short_device < 0) {
        return;
    }
    std::string text = "needs " + memory_text(needed) + " of device memory for " + std::to_string(e.nx) + "x" +
                       std::to_string(e.ny) + "x" + std::to_string(e.nz);
    if (needed > free_total) {
        text += devices.size() == 1
                    ? "; the device has " + memory_text(free_total) + " free"
                    : "; the " + std::to_string(devices.size()) + " devices have " + memory_text(free_total) + " free";
    } else {
        text += ", " + memory_text(short_needs) + " of it on device " + std::to_string(short_device) + ", which has " +
                memory_text(short_free) + " free";
    }
    throw tvreg::DeviceMemoryShortage(text);
}

}  // namespace tvreg::detail
