#include <cuda_runtime.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <cstdio>
#include <utility>
#include <algorithm>
#include <vector>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <omp.h>
#include <sys/mman.h>

#include "cpu/cpu_threads.h"
#include "sim/tv_sim_control.h"

namespace ctx = boost::context;

namespace {

// Limits of the device the stand-in models (those of every current NVIDIA GPU).
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockX = 1024, kMaxBlockY = 1024, kMaxBlockZ = 64;
constexpr uint64_t kMaxGridX = 2147483647u, kDeviceMaxGridYZ = 65535;
constexpr size_t kMaxDynamicShared = 48 * 1024;
constexpr unsigned kWarpSize = 32;
constexpr size_t kFiberStack = 64 * 1024;

// The largest grid along y and z; tests may lower it.
std::atomic<uint64_t> g_max_grid_yz{kDeviceMaxGridYZ};

// The runtime's last error belongs to the calling host thread.
thread_local cudaError_t t_last_error = cudaSuccess;

cudaError_t fail(cudaError_t code)
{
    t_last_error = code;
    return code;
}

// Injected failures: a countdown per kind of call.
std::mutex g_fault_mutex;
std::array<int64_t, static_cast<size_t>(SimCall::Count)> g_fail_countdown{};

// The devices the stand-in models: how many, and the memory of each.
constexpr int kMaxDevices = 16;
constexpr uint64_t kDefaultDeviceMemory = 80000000000ull;  // an 80 GB device

struct DeviceModel {
    int count;
    uint64_t memory;
};

// TV_SIM_DEVICES (1 to 16, default 1) and TV_SIM_DEVICE_MEMORY (bytes per device, default
// 80 GB), read once.
DeviceModel model_from_environment()
{
    DeviceModel model{1, kDefaultDeviceMemory};
    if (const char* devices = std::getenv("TV_SIM_DEVICES")) {
        const long count = std::strtol(devices, nullptr, 10);
        model.count = count >= 1 && count <= kMaxDevices ? static_cast<int>(count) : 1;
    }
    if (const char* memory = std::getenv("TV_SIM_DEVICE_MEMORY")) {
        const unsigned long long bytes = std::strtoull(memory, nullptr, 10);
        model.memory = bytes > 0 ? bytes : kDefaultDeviceMemory;
    }
    return model;
}

std::mutex g_model_mutex;
DeviceModel g_model = model_from_environment();

DeviceModel device_model()
{
    std::lock_guard<std::mutex> lock(g_model_mutex);
    return g_model;
}

// The device the calling host thread works with, as the runtime keeps it.
thread_local int t_device = 0;

std::mutex g_counter_mutex;
std::array<SimCounters, kMaxDevices> g_counters{};

void count(int device, int64_t SimCounters::*counter, int64_t amount)
{
    std::lock_guard<std::mutex> lock(g_counter_mutex);
    g_counters[static_cast<size_t>(device)].*counter += amount;
}

bool injected_failure(SimCall call)
{
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    int64_t& countdown = g_fail_countdown[static_cast<size_t>(call)];
    return countdown > 0 && --countdown == 0;
}

// Live device allocations by start address, and the bytes each device has given out.
struct Allocation {
    size_t bytes;
    int device;
};
std::mutex g_memory_mutex;
std::map<uintptr_t, Allocation> g_allocations;
std::array<uint64_t, kMaxDevices> g_used{};

// The device whose live allocation holds all of [p, p + bytes); -1 when none does.
int device_of_range(const void* p, size_t bytes)
{
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    auto it = g_allocations.upper_bound(begin);
    if (it == g_allocations.begin()) {
        return -1;
    }
    --it;
    return begin >= it->first && begin - it->first + bytes <= it->second.bytes ? it->second.device : -1;
}

bool is_device_range(const void* p, size_t bytes) { return device_of_range(p, bytes) >= 0; }

bool valid_device(int device) { return device >= 0 && device < device_model().count; }

// ---- kernel execution -------------------------------------------------------------

enum class Wait { None, Block, Warp };

// Fiber stacks of one worker. A stack given back is kept for the next fiber, so a worker
// holds as many as it ever had fibers alive at once: one for kernels without barriers,
// whose threads each finish before the next starts, a block's worth for the others.
//
// Nothing on a worker throws: the C++ runtime's state for exceptions is thread-local
// storage of a library loaded at run time, which the system allocates on a thread's first
// throw and, when memory has run out, cannot allocate, ending the whole process.
class StackPool {
public:
    StackPool() { free_.reserve(kMaxThreadsPerBlock); }  // at most a block's worth, so giving back cannot fail
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;
    ~StackPool()
    {
        for (void* stack : free_)
            munmap(stack, kFiberStack);
    }

    // Whether a stack is at hand for the next fiber, mapped now if none is kept; false when
    // none can be had.
    bool ready()
    {
        if (free_.empty()) {
            // Mapped one by one: taken from the heap, each worker's stacks would sit in an
            // arena of its own, which reserves far more address space than they fill.
            void* base = mmap(nullptr, kFiberStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) {
                return false;
            }
            free_.push_back(base);
        }
        return true;
    }

    // A stack that ready() made sure of.
    ctx::stack_context allocate()
    {
        void* base = free_.back();
        free_.pop_back();
        ctx::stack_context stack;
        stack.size = kFiberStack;
        stack.sp = static_cast<char*>(base) + kFiberStack;  // stacks grow down
        return stack;
    }

    void deallocate(ctx::stack_context& stack) { free_.push_back(static_cast<char*>(stack.sp) - stack.size); }

private:
    std::vector<void*> free_;
};

// The stack allocator a fiber keeps: a handle on its worker's pool.
struct PooledStack {
    StackPool* pool;
    ctx::stack_context allocate() { return pool->allocate(); }
    void deallocate(ctx::stack_context& stack) { pool->deallocate(stack); }
};

struct SimThread {
    tv_sim::ThreadCoordinates coords;
    unsigned linear = 0;
    Wait wait = Wait::None;
    bool started = false;
    bool done = false;
    ctx::fiber fiber;  // the thread, while it is suspended
    ctx::fiber sink;   // the scheduler, while the thread runs
};

struct SimBlock {
    std::vector<SimThread> threads;
    std::vector<unsigned char> shared;
    std::vector<float> shuffle_slots;
};

// What one worker of a launch keeps from launch to launch. It is made, with room for the
// largest block, by the launching thread: a worker that allocated memory itself would get
// a heap arena of its own, which reserves 64 MB of address space.
struct Worker {
    SimBlock block;
    StackPool stacks;

    Worker()
    {
        block.threads.reserve(kMaxThreadsPerBlock);
        block.shared.reserve(kMaxDynamicShared);
        block.shuffle_slots.reserve(kMaxThreadsPerBlock);
    }
};

// The workers of the launches of the calling host thread.
thread_local std::vector<std::unique_ptr<Worker>> t_workers;

// The GPU thread and block a worker runs. Static TLS: workers touch these all the time,
// and the dynamic TLS of a module loaded at run time (as MATLAB and Octave load this one)
// is allocated from the heap on a thread's first touch, which gives every worker a heap
// arena reserving 64 MB of address space.
__attribute__((tls_model("initial-exec"))) thread_local SimThread* t_thread = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local SimBlock* t_block = nullptr;

void suspend(Wait wait)
{
    SimThread* self = t_thread;
    self->wait = wait;
    self->sink = std::move(self->sink).resume();
}

// Lets waiting threads go once every live thread they wait for has arrived: a warp at a
// warp barrier, else the whole block at a block barrier. False when nothing can go on.
bool release_barriers(SimBlock& block)
{
    bool released = false;
    const size_t n = block.threads.size();
    for (size_t w = 0; w < n; w += kWarpSize) {
        const size_t end = std::min(n, w + kWarpSize);
        bool all_at_warp = true, any_at_warp = false;
        for (size_t t = w; t < end; ++t) {
            const SimThread& s = block.threads[t];
            if (!s.done) {
                all_at_warp = all_at_warp && s.wait == Wait::Warp;
                any_at_warp = any_at_warp || s.wait == Wait::Warp;
            }
        }
        if (all_at_warp && any_at_warp) {
            for (size_t t = w; t < end; ++t)
                block.threads[t].wait = Wait::None;
            released = true;
        }
    }
    if (released) {
        return true;
    }
    bool all_at_block = true;
    for (const SimThread& s : block.threads) {
        all_at_block = all_at_block && (s.done || s.wait == Wait::Block);
    }
    if (!all_at_block) {
        return false;
    }
    for (SimThread& s : block.threads)
        s.wait = Wait::None;
    return true;
}

enum class BlockEnd { Finished, Deadlocked, OutOfStacks };

// Runs one block's threads as fibers, each until it finishes or waits at a barrier, in
// ascending thread order, until all have finished. A thread's fiber is made when it first
// runs. A block that cannot finish leaves its waiting fibers in block.threads, for the
// launching thread to unwind (unwinding throws).
BlockEnd run_block(SimBlock& block, uint3 block_idx, dim3 grid, dim3 dims, const std::function<void()>& body,
                   StackPool& stacks)
{
    const unsigned count = dims.x * dims.y * dims.z;
    block.threads.clear();
    block.threads.resize(count);
    block.shuffle_slots.assign(count, 0.0f);
    for (unsigned t = 0; t < count; ++t) {
        SimThread& s = block.threads[t];
        s.linear = t;
        s.coords = {uint3{t % dims.x, (t / dims.x) % dims.y, t / (dims.x * dims.y)}, block_idx, dims, grid};
    }
    t_block = &block;
    unsigned live = count;
    BlockEnd end = BlockEnd::Finished;
    while (live > 0 && end == BlockEnd::Finished) {
        for (SimThread& s : block.threads) {
            if (!s.done && s.wait == Wait::None) {
                if (!s.started) {
                    if (!stacks.ready()) {
                        end = BlockEnd::OutOfStacks;
                        break;
                    }
                    s.fiber = ctx::fiber(std::allocator_arg, PooledStack{&stacks}, [&s, &body](ctx::fiber&& sink) {
                        s.sink = std::move(sink);
                        body();
                        s.done = true;
                        return std::move(s.sink);
                    });
                    s.started = true;
                }
                t_thread = &s;
                s.fiber = std::move(s.fiber).resume();
                live -= s.done ? 1 : 0;
            }
        }
        if (end == BlockEnd::Finished && live > 0 && !release_barriers(block)) {
            end = BlockEnd::Deadlocked;
        }
    }
    t_thread = nullptr;
    t_block = nullptr;
    return end;
}

bool configuration_allowed(dim3 grid, dim3 block)
{
    const uint64_t threads = uint64_t{block.x} * block.y * block.z;
    return block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= kMaxBlockX && block.y <= kMaxBlockY &&
           block.z <= kMaxBlockZ && threads <= kMaxThreadsPerBlock && grid.x >= 1 && grid.y >= 1 && grid.z >= 1 &&
           grid.x <= kMaxGridX && grid.y <= g_max_grid_yz && grid.z <= g_max_grid_yz;
}

}  // namespace

// ---- runtime API ----------------------------------------------------------------------

cudaError_t cudaMalloc(void** ptr, size_t bytes)
{
    *ptr = nullptr;
    if (injected_failure(SimCall::Malloc)) {
        return fail(cudaErrorMemoryAllocation);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    const int device = t_device;
    const uint64_t capacity = device_model().memory;
    {
        // The device's memory is taken before the host's, so that two threads cannot both
        // have its last bytes.
        std::lock_guard<std::mutex> lock(g_memory_mutex);
        uint64_t& used = g_used[static_cast<size_t>(device)];
        if (bytes > capacity - std::min(used, capacity)) {
            return fail(cudaErrorMemoryAllocation);
        }
        used += bytes;
    }
    void* p = std::malloc(bytes);
    if (p == nullptr) {
        std::lock_guard<std::mutex> lock(g_memory_mutex);
        g_used[static_cast<size_t>(device)] -= bytes;
        return fail(cudaErrorMemoryAllocation);
    }
    // Fresh device memory holds no particular value; NaN bytes expose reads before writes.
    std::memset(p, 0xff, bytes);
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    g_allocations[reinterpret_cast<uintptr_t>(p)] = Allocation{bytes, device};
    *ptr = p;
    count(device, &SimCounters::mallocs, 1);
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t bytes)
{
    *ptr = std::malloc(bytes == 0 ? 1 : bytes);
    return *ptr == nullptr ? fail(cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr)
{
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr)
{
    if (ptr == nullptr) {
        return cudaSuccess;
    }
    {
        std::lock_guard<std::mutex> lock(g_memory_mutex);
        const auto it = g_allocations.find(reinterpret_cast<uintptr_t>(ptr));
        if (it == g_allocations.end()) {
            return fail(cudaErrorInvalidValue);
        }
        g_used[static_cast<size_t>(it->second.device)] -= it->second.bytes;
        g_allocations.erase(it);
    }
    std::free(ptr);
    return injected_failure(SimCall::Free) ? fail(cudaErrorInvalidValue) : cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    if (injected_failure(SimCall::Memcpy)) {
        return fail(cudaErrorInvalidValue);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    const bool dst_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    const int dst_device = dst_on_device ? device_of_range(dst, bytes) : -1;
    const int src_device = src_on_device ? device_of_range(src, bytes) : -1;
    if ((dst_on_device && dst_device < 0) || (src_on_device && src_device < 0)) {
        return fail(cudaErrorInvalidValue);
    }
    std::memmove(dst, src, bytes);
    const auto amount = static_cast<int64_t>(bytes);
    if (kind == cudaMemcpyHostToDevice) {
        count(dst_device, &SimCounters::h2d, amount);
    } else if (kind == cudaMemcpyDeviceToHost) {
        count(src_device, &SimCounters::d2h, amount);
    } else {
        // With unified addressing a device-to-device copy may join two devices.
        count(dst_device, dst_device == src_device ? &SimCounters::d2d : &SimCounters::peer, amount);
    }
    return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr)
{
    const int owner = ptr != nullptr ? device_of_range(ptr, 1) : -1;
    const bool device = owner >= 0;
    *attributes = cudaPointerAttributes{device ? cudaMemoryTypeDevice : cudaMemoryTypeUnregistered, owner,
                                        device ? const_cast<void*>(ptr) : nullptr, nullptr};
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t)
{
    return cudaMemcpy(dst, src, bytes, kind);
}

cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, size_t bytes)
{
    if (injected_failure(SimCall::Memcpy)) {
        return fail(cudaErrorInvalidValue);
    }
    if (!valid_device(dst_device) || !valid_device(src_device)) {
        return fail(cudaErrorInvalidDevice);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    if (device_of_range(dst, bytes) != dst_device || device_of_range(src, bytes) != src_device) {
        return fail(cudaErrorInvalidValue);
    }
    std::memmove(dst, src, bytes);
    count(dst_device, dst_device == src_device ? &SimCounters::d2d : &SimCounters::peer, static_cast<int64_t>(bytes));
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes)
{
    if (injected_failure(SimCall::Memset)) {
        return fail(cudaErrorInvalidValue);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    if (!is_device_range(ptr, bytes)) {
        return fail(cudaErrorInvalidValue);
    }
    std::memset(ptr, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaGetLastError()
{
    const cudaError_t code = t_last_error;
    t_last_error = cudaSuccess;
    return code;
}

const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess:
        return "no error";
    case cudaErrorInvalidValue:
        return "invalid argument";
    case cudaErrorMemoryAllocation:
        return "out of memory";
    case cudaErrorInvalidConfiguration:
        return "invalid configuration argument";
    case cudaErrorNoDevice:
        return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
        return "invalid device ordinal";
    case cudaErrorPeerAccessAlreadyEnabled:
        return "peer access is already enabled";
    case cudaErrorLaunchOutOfResources:
        return "too many resources requested for launch";
    case cudaErrorLaunchFailure:
        return "unspecified launch failure";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetDeviceCount(int* count)
{
    *count = device_model().count;
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version)
{
    *version = 0;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version)
{
    *version = 0;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device)
{
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    if (!valid_device(device)) {
        return fail(cudaErrorInvalidDevice);
    }
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes)
{
    const uint64_t capacity = device_model().memory;
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    const uint64_t used = g_used[static_cast<size_t>(t_device)];
    *total_bytes = capacity;
    *free_bytes = capacity - std::min(used, capacity);
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device)
{
    if (!valid_device(device)) {
        return fail(cudaErrorInvalidDevice);
    }
    *properties = cudaDeviceProp{};
    std::snprintf(properties->name, sizeof properties->name, "tvreg stand-in device %d", device);
    properties->totalGlobalMem = device_model().memory;
    return cudaSuccess;
}

// Every pair of modelled devices can reach each other's memory directly.
cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device, int peer)
{
    if (!valid_device(device) || !valid_device(peer)) {
        return fail(cudaErrorInvalidDevice);
    }
    *can_access = device != peer ? 1 : 0;
    return cudaSuccess;
}

std::mutex g_peer_mutex;
std::set<std::pair<int, int>> g_peer_access;

cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned)
{
    if (!valid_device(peer) || peer == t_device) {
        return fail(cudaErrorInvalidDevice);
    }
    std::lock_guard<std::mutex> lock(g_peer_mutex);
    if (!g_peer_access.insert({t_device, peer}).second) {
        return fail(cudaErrorPeerAccessAlreadyEnabled);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

struct tv_sim_event {};

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned)
{
    *event = new tv_sim_event;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t) { return cudaSuccess; }

cudaError_t cudaEventSynchronize(cudaEvent_t) { return cudaSuccess; }

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    delete event;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device)
{
    if (!valid_device(device)) {
        return fail(cudaErrorInvalidValue);
    }
    switch (attribute) {
    case cudaDevAttrMaxGridDimX:
        *value = static_cast<int>(kMaxGridX);
        return cudaSuccess;
    case cudaDevAttrMaxGridDimY:
    case cudaDevAttrMaxGridDimZ:
        *value = static_cast<int>(g_max_grid_yz.load());
        return cudaSuccess;
    }
    return fail(cudaErrorInvalidValue);
}

namespace tv_sim {

const ThreadCoordinates& current_thread() { return t_thread->coords; }

void sync_block() { suspend(Wait::Block); }

void sync_warp() { suspend(Wait::Warp); }

float shuffle_down(float v, unsigned offset)
{
    const unsigned self = t_thread->linear;
    std::vector<float>& slots = t_block->shuffle_slots;
    slots[self] = v;
    sync_warp();
    const unsigned lane = self % kWarpSize;
    const float result = lane + offset < kWarpSize && self + offset < slots.size() ? slots[self + offset] : v;
    sync_warp();
    return result;
}

void* dynamic_shared() { return t_block->shared.data(); }

void launch(dim3 grid, dim3 block, size_t shared_bytes, const std::function<void()>& thread_body)
{
    if (injected_failure(SimCall::Launch)) {
        fail(cudaErrorLaunchOutOfResources);
        return;
    }
    if (!configuration_allowed(grid, block)) {
        fail(cudaErrorInvalidConfiguration);
        return;
    }
    if (shared_bytes > kMaxDynamicShared) {
        fail(cudaErrorInvalidValue);
        return;
    }
    count(t_device, &SimCounters::launches, 1);
    const int64_t blocks = int64_t{grid.x} * grid.y * grid.z;
    // The same workers for every launch, so that OpenMP need not start threads anew; only
    // those that get a block take stacks, for one block's threads at a time. No more workers
    // than blocks or than the machine's cores: a GPU's calls do not use the caller's CPU
    // threads, and 100000 of them asked for would otherwise all be started here.
    const int64_t useful = std::min<int64_t>(tvreg::detail::default_cpu_threads(), blocks);
    const int team =
        tvreg::detail::startable_team(static_cast<int>(std::min<int64_t>(tvreg::detail::cpu_threads(), useful)));
    while (t_workers.size() < static_cast<size_t>(team)) {
        t_workers.push_back(std::make_unique<Worker>());
    }
    const std::vector<std::unique_ptr<Worker>>& workers = t_workers;
    bool deadlocked = false;
    bool out_of_memory = false;
#pragma omp parallel num_threads(team)
    {
        SimBlock& sim_block = workers[omp_get_thread_num()]->block;
        StackPool& stacks = workers[omp_get_thread_num()]->stacks;
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < blocks; ++b) {
            // A failed block keeps its worker's fibers waiting, and fails the launch: the
            // blocks after it are not run.
            bool failed;
#pragma omp atomic read
            failed = deadlocked;
            bool short_of_stacks;
#pragma omp atomic read
            short_of_stacks = out_of_memory;
            if (failed || short_of_stacks) {
                continue;
            }
            const uint3 idx{static_cast<unsigned>(b % grid.x), static_cast<unsigned>((b / grid.x) % grid.y),
                            static_cast<unsigned>(b / (int64_t{grid.x} * grid.y))};
            // Shared memory starts with no particular value: NaN bytes expose reads before
            // writes. Its capacity was reserved by the launching thread.
            sim_block.shared.assign(shared_bytes, 0xff);
            const BlockEnd end = run_block(sim_block, idx, grid, block, thread_body, stacks);
            if (end == BlockEnd::Deadlocked) {
#pragma omp atomic write
                deadlocked = true;
            } else if (end == BlockEnd::OutOfStacks) {
                // Stacks that cannot be had fail the launch, as a device short of resources does.
#pragma omp atomic write
                out_of_memory = true;
            }
        }
    }
    for (const std::unique_ptr<Worker>& worker : workers) {
        worker->block.threads.clear();  // unwinds the fibers of a failed block
    }
    if (out_of_memory) {
        fail(cudaErrorLaunchOutOfResources);
    } else if (deadlocked) {
        fail(cudaErrorLaunchFailure);
    }
}

}  // namespace tv_sim

void tv_sim_fail_nth(SimCall call, int64_t nth)
{
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    g_fail_countdown[static_cast<size_t>(call)] = nth;
}

void tv_sim_clear_faults()
{
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    g_fail_countdown.fill(0);
}

int64_t tv_sim_live_buffers()
{
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    return static_cast<int64_t>(g_allocations.size());
}

SimCounters tv_sim_counters()
{
    std::lock_guard<std::mutex> lock(g_counter_mutex);
    SimCounters total{};
    for (const SimCounters& c : g_counters) {
        total.launches += c.launches;
        total.h2d += c.h2d;
        total.d2h += c.d2h;
        total.d2d += c.d2d;
        total.peer += c.peer;
        total.mallocs += c.mallocs;
    }
    return total;
}

SimCounters tv_sim_device_counters(int device)
{
    std::lock_guard<std::mutex> lock(g_counter_mutex);
    return device >= 0 && device < kMaxDevices ? g_counters[static_cast<size_t>(device)] : SimCounters{};
}

void tv_sim_reset_counters()
{
    std::lock_guard<std::mutex> lock(g_counter_mutex);
    g_counters.fill(SimCounters{});
}

void tv_sim_set_devices(int count, uint64_t memory)
{
    std::lock_guard<std::mutex> lock(g_model_mutex);
    g_model = count <= 0 ? model_from_environment()
                         : DeviceModel{std::min(count, kMaxDevices), memory > 0 ? memory : kDefaultDeviceMemory};
    t_device = std::min(t_device, g_model.count - 1);
}

int64_t tv_sim_device_bytes(int device)
{
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    return device >= 0 && device < kMaxDevices ? static_cast<int64_t>(g_used[static_cast<size_t>(device)]) : 0;
}

void tv_sim_limit_grid_yz(unsigned blocks) { g_max_grid_yz = blocks == 0 ? kDeviceMaxGridYZ : blocks; }
