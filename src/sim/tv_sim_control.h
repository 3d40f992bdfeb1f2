// Test controls of the CUDA stand-in: injected failures and a count of device buffers.
#pragma once

#include <cstdint>

enum class SimCall { Malloc, Memcpy, Memset, Launch, Free, Count };

// The nth call of this kind from now on (1: the next one) fails once, as the device
// would fail it: an allocation with "out of memory", a copy, fill or free with
// "invalid argument" (a failed free still releases the buffer), a launch with "too many
// resources requested for launch" (the kernel does not run).
void tv_sim_fail_nth(SimCall call, int64_t nth);

// Disarms every injected failure that has not happened yet.
void tv_sim_clear_faults();

// Device buffers allocated and not yet freed.
int64_t tv_sim_live_buffers();

// What the GPUs would have done since the last tv_sim_reset_counters(): kernel launches,
// bytes copied host to device, device to host, within a device and between devices
// (counted on the receiving one), and device allocations. A launch counts on the device
// current when it was made, a copy on the device whose memory it reads or writes.
struct SimCounters {
    int64_t launches;
    int64_t h2d;
    int64_t d2h;
    int64_t d2d;
    int64_t peer;
    int64_t mallocs;
};
// All devices together, and one of them.
SimCounters tv_sim_counters();
SimCounters tv_sim_device_counters(int device);
void tv_sim_reset_counters();

// Models `count` devices (at most 16) of `memory` bytes each (0: 80 GB); count 0 goes back
// to TV_SIM_DEVICES and TV_SIM_DEVICE_MEMORY, which the stand-in reads when it loads
// (default one device of 80 GB). An allocation beyond a device's memory fails with "out
// of memory". Set it while no device buffer is live.
void tv_sim_set_devices(int count, uint64_t memory);

// Bytes of device memory live on `device`.
int64_t tv_sim_device_bytes(int device);

// Makes the device's largest grid along y and z `blocks` blocks (0: the 65535 of every
// current GPU), so that tests can reach that limit with small volumes.
void tv_sim_limit_grid_yz(unsigned blocks);
