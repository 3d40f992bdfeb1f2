#include "gpu/gpu_runtime.h"

#include <cuda_runtime.h>

#include "tvreg/tv_error.h"
#include "gpu/device_api.cuh"
#include "gpu/gpu_drivers.h"

namespace tvreg::detail {

void check_gpu_error(const char* label)
{
    const cudaError_t code = cudaGetLastError();
    if (code != cudaSuccess) {
        throw TvError(label, cudaGetErrorString(code));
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

// Whether p is in the memory of a device (or managed memory, which a device reads as its
// own). An address the runtime does not know is host memory.
static bool in_device_memory(const void* p)
{
    cudaPointerAttributes attributes{};
    const cudaError_t code = cudaPointerGetAttributes(&attributes, p);
    cudaGetLastError();
    return code == cudaSuccess && (attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged);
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

DeviceBuffer::DeviceBuffer(size_t bytes)
{
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) == cudaSuccess) {
        data_ = static_cast<float*>(p);
    }
}

DeviceBuffer::~DeviceBuffer() { release(); }

void DeviceBuffer::release()
{
    if (data_ != nullptr) {
        cudaFree(data_);
        data_ = nullptr;
    }
}

void clear_pending_gpu_error() { cudaGetLastError(); }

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
