// Host-side helpers around the CUDA runtime: the check after GPU operations, an owning
// device buffer, and the device query of the `auto` backend.
#pragma once

#include <cstddef>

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

// A device allocation of floats, freed when it goes out of scope. A failed allocation
// leaves the buffer empty and its error pending for the next check.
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

// Releases the buffers of a driver that does not examine its frees, and discards what
// error they leave, so that it does not fail the next call.
template <class... Buffers>
void release_unexamined(Buffers&... buffers)
{
    (buffers.release(), ...);
    clear_pending_gpu_error();
}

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
