#include "gpu/gpu_runtime.h"

#include <cuda_runtime.h>

#include <string>

#include "tvreg/tv_error.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"

namespace tvreg::detail {

namespace {

// The error of the calling thread's last failed device allocation since its last check.
// The runtime's last error is then often that of the copy or fill into the buffer the
// allocation did not give ("invalid argument"), while the cause is the allocation's: the
// lack of memory, or no usable device at all.
thread_local cudaError_t t_allocation_error = cudaSuccess;

}  // namespace

void check_gpu_error(const char* label)
{
    const cudaError_t code = cudaGetLastError();
    const cudaError_t allocation = t_allocation_error;
    t_allocation_error = cudaSuccess;
    if (allocation == cudaErrorMemoryAllocation || code == cudaErrorMemoryAllocation) {
        throw DeviceOutOfMemory(label, cudaGetErrorString(code == cudaSuccess ? cudaErrorMemoryAllocation : code));
    }
    if (code != cudaSuccess || allocation != cudaSuccess) {
        throw TvError(label, cudaGetErrorString(code != cudaSuccess ? code : allocation));
    }
}

bool cuda_device_present()
{
    int count = 0;
    const cudaError_t code = cudaGetDeviceCount(&count);
    cudaGetLastError();  // a machine without a GPU must not fail the next check
    return code == cudaSuccess && count > 0;
}

dim3 gpu_max_grid()
{
    int device = 0;
    int x = 2147483647, y = 65535, z = 65535;
    if (cudaGetDevice(&device) == cudaSuccess) {
        cudaDeviceGetAttribute(&x, cudaDevAttrMaxGridDimX, device);
        cudaDeviceGetAttribute(&y, cudaDevAttrMaxGridDimY, device);
        cudaDeviceGetAttribute(&z, cudaDevAttrMaxGridDimZ, device);
    }
    return dim3(static_cast<unsigned>(x), static_cast<unsigned>(y), static_cast<unsigned>(z));
}

static cudaMemcpyKind to_cuda(CopyKind kind)
{
    switch (kind) {
    case CopyKind::HostToDevice:
        return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToHost:
        return cudaMemcpyDeviceToHost;
    case CopyKind::DeviceToDevice:
        break;
    }
    return cudaMemcpyDeviceToDevice;
}

// The device whose memory (or managed memory, which a device reads as its own) holds p;
// -1 for an address the runtime does not know as device memory.
static int device_of_byte(const void* p)
{
    cudaPointerAttributes attributes{};
    const cudaError_t code = cudaPointerGetAttributes(&attributes, p);
    cudaGetLastError();
    const bool on_device =
        code == cudaSuccess && (attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged);
    return on_device ? attributes.device : -1;
}

// Whether p is in the memory of a device. An address the runtime does not know is host
// memory.
static bool in_device_memory(const void* p) { return device_of_byte(p) >= 0; }

int gpu_device_holding(const void* p, size_t bytes)
{
    if (p == nullptr || bytes == 0) {
        return -1;
    }
    const int first = device_of_byte(p);
    const int last = device_of_byte(static_cast<const char*>(p) + (bytes - 1));
    return first >= 0 && first == last ? first : -1;
}

CopyKind copy_to_device_from(const void* src)
{
    return in_device_memory(src) ? CopyKind::DeviceToDevice : CopyKind::HostToDevice;
}

CopyKind copy_from_device_to(const void* dst)
{
    return in_device_memory(dst) ? CopyKind::DeviceToDevice : CopyKind::DeviceToHost;
}

void gpu_copy(void* dst, const void* src, size_t bytes, CopyKind kind) { cudaMemcpy(dst, src, bytes, to_cuda(kind)); }

void gpu_zero(void* dst, size_t bytes) { cudaMemset(dst, 0, bytes); }

void gpu_copy_peer(void* dst, int dst_device, const void* src, int src_device, size_t bytes)
{
    cudaMemcpyPeer(dst, dst_device, src, src_device, bytes);
}

int current_gpu_device()
{
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return device;
}

CurrentDevice::CurrentDevice(int device) : previous_(current_gpu_device())
{
    if (device != previous_) {
        cudaSetDevice(device);
    }
}

CurrentDevice::~CurrentDevice()
{
    if (current_gpu_device() != previous_) {
        cudaSetDevice(previous_);
    }
}

int gpu_device_count()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return count;
}

CudaStatus cuda_status()
{
    CudaStatus s{0, 0, 0, {}};
    cudaRuntimeGetVersion(&s.runtime_version);
    if (cudaDriverGetVersion(&s.driver_version) != cudaSuccess) {
        s.driver_version = 0;
    }
    const cudaError_t code = cudaGetDeviceCount(&s.device_count);
    if (code != cudaSuccess) {
        s.device_count = 0;
        s.error = cudaGetErrorString(code);
    }
    cudaGetLastError();
    return s;
}

DeviceMemory gpu_device_memory(int device)
{
    const CurrentDevice on(device);
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
        cudaGetLastError();
        return DeviceMemory{0, 0};
    }
    return DeviceMemory{free_bytes, total_bytes};
}

std::string gpu_device_name(int device)
{
    cudaDeviceProp properties{};
    if (cudaGetDeviceProperties(&properties, device) != cudaSuccess) {
        cudaGetLastError();
        return "device " + std::to_string(device);
    }
    return properties.name;
}

void enable_peer_access(const std::vector<int>& devices)
{
    for (const int device : devices) {
        const CurrentDevice on(device);
        for (const int peer : devices) {
            int can = 0;
            if (peer != device && cudaDeviceCanAccessPeer(&can, device, peer) == cudaSuccess && can != 0) {
                // Already enabled by an earlier call is as good as enabled now.
                cudaDeviceEnablePeerAccess(peer, 0);
            }
        }
    }
    cudaGetLastError();
}

DeviceBuffer::DeviceBuffer(size_t bytes) : device_(current_gpu_device())
{
    void* p = nullptr;
    const cudaError_t code = cudaMalloc(&p, bytes);
    if (code == cudaSuccess) {
        data_ = static_cast<float*>(p);
    } else {
        t_allocation_error = code;
    }
}

DeviceBuffer::~DeviceBuffer() { release(); }

void DeviceBuffer::release()
{
    if (data_ != nullptr) {
        const CurrentDevice on(device_);
        cudaFree(data_);
        data_ = nullptr;
    }
}

void clear_pending_gpu_error()
{
    cudaGetLastError();
    t_allocation_error = cudaSuccess;
}

float* DevicePool::get(size_t slot, size_t bytes)
{
    if (held_.size() <= slot) {
        held_.resize(slot + 1);
    }
    Held& held = held_[slot];
    if (held.buffer == nullptr || held.buffer->get() == nullptr || held.bytes < bytes) {
        held.buffer.reset();
        held.buffer = std::make_unique<DeviceBuffer>(bytes);
        held.bytes = held.buffer->get() != nullptr ? bytes : 0;
    }
    return held.buffer->get();
}

void DevicePool::release() { held_.clear(); }

uint64_t DevicePool::bytes() const
{
    uint64_t total = 0;
    for (const Held& held : held_) {
        total += held.bytes;  // 0 for a failed allocation
    }
    return total;
}

uint64_t DevicePools::bytes_on(int device) const
{
    const auto found = pools_.find(device);
    return found == pools_.end() ? 0 : found->second.bytes();
}

uint64_t still_needed(uint64_t needs, const DevicePools* kept, int device)
{
    const uint64_t held = kept != nullptr ? kept->bytes_on(device) : 0;
    return needs > held ? needs - held : 0;
}

EventPair::EventPair()
{
    for (void*& event : events_) {
        cudaEvent_t e = nullptr;
        cudaEventCreateWithFlags(&e, cudaEventDisableTiming);
        event = e;
    }
}

EventPair::~EventPair()
{
    for (void* event : events_) {
        if (event != nullptr) {
            cudaEventDestroy(static_cast<cudaEvent_t>(event));
        }
    }
}

void EventPair::record(int slot)
{
    if (events_[slot] != nullptr) {
        cudaEventRecord(static_cast<cudaEvent_t>(events_[slot]));
    }
}

void EventPair::wait(int slot)
{
    if (events_[slot] != nullptr) {
        cudaEventSynchronize(static_cast<cudaEvent_t>(events_[slot]));
    }
}

void IterationPacer::iteration_queued()
{
    events_.record(queued_ % 2);
    ++queued_;
    if (queued_ >= 2) {
        events_.wait(queued_ % 2);
    }
}

StepSums::StepSums()
{
    void* p = nullptr;
    if (cudaMallocHost(&p, 2 * sizeof(float)) == cudaSuccess) {
        sums_ = static_cast<float*>(p);
    }
}

StepSums::~StepSums()
{
    if (sums_ != nullptr) {
        cudaFreeHost(sums_);
    }
}

void StepSums::queue(const float* device_sum)
{
    const int slot = queued_ % 2;
    if (sums_ != nullptr) {
        cudaMemcpyAsync(sums_ + slot, device_sum, sizeof(float), cudaMemcpyDeviceToHost);
    }
    events_.record(slot);
    ++queued_;
}

bool StepSums::step_before_last(float& sum)
{
    if (queued_ < 2 || sums_ == nullptr) {
        return false;
    }
    const int slot = (queued_ - 2) % 2;
    events_.wait(slot);
    sum = sums_[slot];
    return true;
}

}  // namespace tvreg::detail
