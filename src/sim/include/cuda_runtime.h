// CPU stand-in for the part of the CUDA runtime and device model that the toolkit's CUDA
// sources use, so that they build and run as plain C++ on a machine without a GPU.
// Kernels run one fiber per GPU thread; barriers, warp shuffles and dynamic shared memory
// behave as on the device, and launches are checked against the device's limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __launch_bounds__(...)

struct uint3 {
    unsigned x, y, z;
};

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorPeerAccessAlreadyEnabled = 704,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

enum cudaMemoryType {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3,
};

struct cudaPointerAttributes {
    cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

// Device memory is what cudaMalloc gave out; any other address is unregistered host memory.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);

cudaError_t cudaMalloc(void** ptr, size_t bytes);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemset(void* ptr, int value, size_t bytes);
// Page-locked host memory: plain host memory here.
cudaError_t cudaMallocHost(void** ptr, size_t bytes);
cudaError_t cudaFreeHost(void* ptr);
// Copies queued on a stream: here, as launches, done before they return.
using cudaStream_t = struct tv_sim_stream*;
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);
// Devices: TV_SIM_DEVICES of them (default 1), each of TV_SIM_DEVICE_MEMORY bytes
// (default 80 GB); every pair can reach the other's memory directly. The current device
// belongs to the calling host thread and takes the allocations and launches it makes.
cudaError_t cudaGetDeviceCount(int* count);
// The stand-in is no CUDA runtime and has no driver: both versions are 0.
cudaError_t cudaRuntimeGetVersion(int* version);
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
};
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device);
cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device, int peer);
cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned flags);
cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, size_t bytes);
cudaError_t cudaDeviceSynchronize();

enum cudaDeviceAttr {
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
};

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device);

// Events: launches here finish before they return, so an event is complete once recorded.
using cudaEvent_t = struct tv_sim_event*;
constexpr unsigned cudaEventDisableTiming = 2;
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags);
cudaError_t cudaEventRecord(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventDestroy(cudaEvent_t event);

namespace tv_sim {

struct ThreadCoordinates {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};

// The coordinates of the GPU thread running on the calling fiber.
const ThreadCoordinates& current_thread();

void sync_block();
void sync_warp();
float shuffle_down(float v, unsigned offset);
void* dynamic_shared();

// Runs thread_body once for every thread of the grid, after checking the configuration
// as the device does; a refused launch runs nothing and leaves its error pending.
void launch(dim3 grid, dim3 block, size_t shared_bytes, const std::function<void()>& thread_body);

}  // namespace tv_sim

#define threadIdx (::tv_sim::current_thread().thread_idx)
#define blockIdx (::tv_sim::current_thread().block_idx)
#define blockDim (::tv_sim::current_thread().block_dim)
#define gridDim (::tv_sim::current_thread().grid_dim)

inline void __syncthreads() { tv_sim::sync_block(); }
inline void __syncwarp(unsigned = 0xffffffffu) { tv_sim::sync_warp(); }
inline float __shfl_down_sync(unsigned, float v, unsigned offset) { return tv_sim::shuffle_down(v, offset); }
