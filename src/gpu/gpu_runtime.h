// Host-side helpers around the CUDA runtime: the check after GPU operations, an owning
// device buffer, and the device query of the `auto` backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvreg::detail {

// Reads the runtime's pending error once and throws a TvError with `label` and the
// runtime's text when there is one.
void check_gpu_error(const char* label);

enum class CopyKind { HostToDevice, DeviceToHost, DeviceToDevice };

// The copy into a device buffer from a caller's volume, and out of one into a caller's
// result: host or device memory, as the runtime knows the caller's address. Leaves no
// error pending.
CopyKind copy_to_device_from(const void* src);
CopyKind copy_from_device_to(const void* dst);

// Copies bytes; a failure stays pending for the next check.
void gpu_copy(void* dst, const void* src, size_t bytes, CopyKind kind);

// Copies bytes and checks the runtime's error with `label`.
inline void copy_checked(void* dst, const void* src, size_t bytes, CopyKind kind, const char* label)
{
    gpu_copy(dst, src, bytes, kind);
    check_gpu_error(label);
}

// Sets every byte to zero; a failure stays pending for the next check.
void gpu_zero(void* dst, size_t bytes);

// Copies bytes from one device's memory to another's (or within one), ordered after the
// work queued on both: directly where the devices reach each other's memory, through host
// memory otherwise. A failure stays pending for the next check.
void gpu_copy_peer(void* dst, int dst_device, const void* src, int src_device, size_t bytes);

// The device the calling thread's CUDA calls go to while it lives; the one current before
// is current again afterwards. A refused device leaves its error pending.
class CurrentDevice {
public:
    explicit CurrentDevice(int device);
    ~CurrentDevice();
    CurrentDevice(const CurrentDevice&) = delete;
    CurrentDevice& operator=(const CurrentDevice&) = delete;

private:
    int previous_ = 0;
};

// The device the calling thread's calls go to now.
int current_gpu_device();

// The device whose live memory (its own or managed) holds the first and the last of `bytes`
// bytes from p, as the runtime's pointer attributes tell; -1 when either is not in device
// memory (a null, freed, host or wild address) or they are on different devices.
int gpu_device_holding(const void* p, size_t bytes);

// The devices the runtime reports (0 when it reports none or fails), the memory of one of
// them, and its name. They leave no error pending.
int gpu_device_count();
struct DeviceMemory {
    uint64_t free_bytes;
    uint64_t total_bytes;
};
DeviceMemory gpu_device_memory(int device);
std::string gpu_device_name(int device);

// What the runtime says of this machine: its version and that of the driver (1000 * major +
// 10 * minor; 0 when no driver is found), the devices it reports, and its text for the
// error that leaves none (empty when there is no error). Leaves no error pending.
struct CudaStatus {
    int runtime_version;
    int driver_version;
    int device_count;
    std::string error;
};
CudaStatus cuda_status();

// Lets each pair of the devices read and write each other's memory directly where the
// hardware allows it; the copies between the others go through host memory. Leaves no
// error pending.
void enable_peer_access(const std::vector<int>& devices);

// A device allocation of floats on the current device, freed when it goes out of scope. A
// failed allocation leaves the buffer empty and its error pending for the next check.
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t bytes);
    ~DeviceBuffer();
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    float* get() const { return data_; }
    void release();

private:
    float* data_ = nullptr;
    int device_ = 0;
};

// Device buffers that a workspace keeps between calls on one device (the current one):
// buffer k of each kind of driver call is reused while it is large enough, and replaced by
// a larger one when it is not.
class DevicePool {
public:
    // At least `bytes` of device memory for buffer `slot`; a failed allocation leaves its
    // error pending and gives null.
    float* get(size_t slot, size_t bytes);
    // Frees every buffer; what the frees leave stays pending.
    void release();
    // Bytes the pool holds.
    uint64_t bytes() const;

private:
    struct Held {
        std::unique_ptr<DeviceBuffer> buffer;
        size_t bytes = 0;
    };
    std::vector<Held> held_;
};

// A workspace's buffers on each device its calls have used, a pool per device.
class DevicePools {
public:
    DevicePool& on(int device) { return pools_[device]; }
    // Bytes held on `device`, which a call there frees before it allocates anew.
    uint64_t bytes_on(int device) const;

private:
    std::map<int, DevicePool> pools_;
};

// Bytes a call must still get on `device` for buffers of `needs` bytes, when the
// workspace `kept` (null: none) holds some there.
uint64_t still_needed(uint64_t needs, const DevicePools* kept, int device);

// Which driver a call's buffers belong to: the calls of one kind ask for theirs in the same
// order, so that a workspace gives each its own buffers again.
enum class BufferUse { Descent, Pdsmooth, Rofsolve, Scan };

// The device buffers of one driver call: a workspace's when the call has one, otherwise
// the call's own, freed when it ends.
class CallBuffers {
public:
    CallBuffers(DevicePool* kept, BufferUse use) : pool_(kept != nullptr ? *kept : own_), first_(slot_of(use)) {}

    // The next buffer of the call, of at least `bytes`; null (the error pending) when the
    // allocation failed.
    float* next(size_t bytes) { return pool_.get(first_ + count_++, bytes); }
    // Frees the call's own buffers now (a workspace keeps its); whether there were any.
    bool release_own()
    {
        if (&pool_ != &own_) {
            return false;
        }
        own_.release();
        return true;
    }

private:
    static size_t slot_of(BufferUse use) { return 16 * static_cast<size_t>(use); }

    DevicePool own_;
    DevicePool& pool_;
    size_t first_;
    size_t count_ = 0;
};

// Two events on the default stream, which mark how far the device has got. A failed event
// call leaves its error pending for the next check.
class EventPair {
public:
    EventPair();
    ~EventPair();
    EventPair(const EventPair&) = delete;
    EventPair& operator=(const EventPair&) = delete;

    // Marks the work queued so far with event `slot` (0 or 1).
    void record(int slot);
    // Waits until the device has reached the mark of event `slot`.
    void wait(int slot);

private:
    void* events_[2] = {nullptr, nullptr};
};

// Keeps the host at most one iteration ahead of the device: launches are queued without
// waiting, so without it a stop asked between iterations would wait for every iteration
// already queued. After each iteration's launches, iteration_queued() waits for the
// iteration before it, which keeps the device busy.
class IterationPacer {
public:
    void iteration_queued();

private:
    EventPair events_;
    int queued_ = 0;
};

// The descent's sum of squares of each step, copied to page-locked host memory after the
// step's reduction without waiting for it. The host reads a step's sum once the device has
// copied it, a step behind the launches, which also keeps the host at most one step ahead
// of the device. A failed allocation or event call leaves its error pending for the next
// check.
class StepSums {
public:
    StepSums();
    ~StepSums();
    StepSums(const StepSums&) = delete;
    StepSums& operator=(const StepSums&) = delete;

    // Queues the copy of this step's sum from device memory.
    void queue(const float* device_sum);
    // Whether a step was queued before the last one; if so, waits for its copy and gives
    // its sum.
    bool step_before_last(float& sum);

private:
    float* sums_ = nullptr;  // two, page-locked: the step before and the last one
    EventPair events_;
    int queued_ = 0;
};

// Discards whatever error the runtime holds, so that a failed call does not leave an
// error behind for the next one (releasing buffers after a failure can raise one).
void clear_pending_gpu_error();

// Runs a driver body; whatever it throws is rethrown after its buffers are gone and the
// runtime's pending error is cleared.
template <class Body>
void run_gpu_driver(Body body)
{
    try {
        body();
    } catch (...) {
        clear_pending_gpu_error();
        throw;
    }
}

}  // namespace tvreg::detail
