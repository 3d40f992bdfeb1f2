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

// What a GPU would have done since the last tv_sim_reset_counters(): kernel launches,
// bytes copied host to device, device to host and device to device, and device
// allocations.
struct SimCounters {
    int64_t launches;
    int64_t h2d;
    int64_t d2h;
    int64_t d2d;
    int64_t mallocs;
};
SimCounters tv_sim_counters();
void tv_sim_reset_counters();

// Makes the device's largest grid along y and z `blocks` blocks (0: the 65535 of every
// current GPU), so that tests can reach that limit with small volumes.
void tv_sim_limit_grid_yz(unsigned blocks);
