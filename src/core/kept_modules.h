// The modules on one volume with the device buffers `kept` (a workspace's; null: the
// call's own): what the API's calls on a volume and on a batch of volumes both run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tvreg/tvreg.h"

namespace tvreg::detail {

class DevicePools;

void gradstep_kept(VolumeView img, float* dst, DescentParams p, RunControl& control, DevicePools* kept);
void edgestep_kept(VolumeView img, float* dst, EdgeParams p, RunControl& control, DevicePools* kept);
void pdsmooth_kept(VolumeView img, float* dst, SmoothParams p, RunControl& control, DevicePools* kept);
RofInfo rofsolve_kept(VolumeView img, float* dst, RofParams p, RunControl& control, DevicePools* kept);

// The modules on a batch of volumes (the API's calls on a BatchView), with the device
// buffers `kept`.
void gradstep_batch(BatchView img, void* dst, DescentParams p, RunControl& control, DevicePools* kept);
void edgestep_batch(BatchView img, void* dst, EdgeParams p, RunControl& control, DevicePools* kept);
void pdsmooth_batch(BatchView img, void* dst, SmoothParams p, RunControl& control, DevicePools* kept);
std::vector<RofInfo> rofsolve_batch(BatchView img, void* dst, RofParams p, RunControl& control, DevicePools* kept);

#if TV_HAS_CUDA
// The device that holds volumes in device memory at img, extents (nx, ny, nz, count) of
// floats (or doubles), once they and the result's buffer dst have been found in that
// device's live memory by the runtime's pointer attributes; std::invalid_argument otherwise
// (a null, freed, host or wild address, or a buffer shorter than the volumes), before any
// kernel or copy would read or write them.
int device_of_buffers(const void* img, const void* dst, const std::array<int64_t, 4>& extents,
                      Precision precision = Precision::Single);
#endif

// Makes the workspace `kept` (null: none) hold a pool on each of `devices` now, so that
// calls on different devices may then run side by side on other threads.
void prepare_pools(DevicePools* kept, const std::vector<int>& devices);

}  // namespace tvreg::detail
