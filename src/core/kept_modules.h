// The modules on one volume with the buffers `kept` (a workspace's; none: the call's own):
// what the API's calls on a volume and on a batch of volumes both run.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tvreg/tvreg.h"

namespace tvreg::detail {

class DevicePools;
class DeviceDual;
class FieldPool;

// What a workspace keeps from one call to the next (each null: nothing): the device
// buffers on each device, and the CPU backend's fields.
struct KeptBuffers {
    DevicePools* devices = nullptr;
    FieldPool* fields = nullptr;
};

void gradstep_kept(VolumeView img, float* dst, DescentParams p, RunControl& control, KeptBuffers kept);
void edgestep_kept(VolumeView img, float* dst, EdgeParams p, RunControl& control, KeptBuffers kept);
void pdsmooth_kept(VolumeView img, float* dst, SmoothParams p, RunControl& control, KeptBuffers kept);
// rofsolve's dual field starts from dual.start and goes to dual.result (either null:
// zero, nowhere); a start is one checked_dual_start() made. On the GPU, a workspace's
// kept_dual (null: none) takes the place of both, in device memory.
RofInfo rofsolve_kept(VolumeView img, float* dst, RofParams p, RunControl& control, KeptBuffers kept,
                      const RofDual& dual = {}, DeviceDual* kept_dual = nullptr);

// The modules on a batch of volumes (the API's calls on a BatchView), with the buffers
// `kept`; rofsolve's volume k with kept_duals[k] (kept_duals null: none).
void gradstep_batch(BatchView img, void* dst, DescentParams p, RunControl& control, KeptBuffers kept);
void edgestep_batch(BatchView img, void* dst, EdgeParams p, RunControl& control, KeptBuffers kept);
void pdsmooth_batch(BatchView img, void* dst, SmoothParams p, RunControl& control, KeptBuffers kept);
std::vector<RofInfo> rofsolve_batch(BatchView img, void* dst, RofParams p, RunControl& control, KeptBuffers kept,
                                    const RofDual& dual = {}, DeviceDual* kept_duals = nullptr);

// p with its lambda_map (of `voxels` entries; null: p as it is) checked, every entry as
// rofsolve_params() and the overflow bounds check a scalar lambda (NaN and infinite entries
// refused with std::invalid_argument), and lambda set to its least entry.
RofParams with_checked_lambda_map(RofParams p, int64_t voxels);
// pdsmooth's likewise, each entry checked as pdsmooth_params() and the overflow bounds check
// a scalar lambda, and lambda set to the entry of least magnitude, which bounds the volume.
SmoothParams with_checked_lambda_map(SmoothParams p, int64_t voxels);
// The same for a map in host memory or, beside volumes in device memory at img (memory:
// where they are), in the memory of their device (checked through a copy in host memory);
// a map in device memory beside volumes in host memory, or on another device, is refused
// with std::invalid_argument.
RofParams with_checked_lambda_map(RofParams p, int64_t voxels, const void* img, Memory memory);
SmoothParams with_checked_lambda_map(SmoothParams p, int64_t voxels, const void* img, Memory memory);
// Throws std::invalid_argument for a weight map holding NaN or infinite entries.
void refuse_non_finite_weights(const float* map, int64_t voxels);

// A dual field of `count` volumes of extents (nx, ny, nz) to start rofsolve from, as the
// drivers take it: a copy of `given` (3 * nx * ny * nz floats per volume) with the
// components on the last plane of their axis 0, where the gradient is; one holding NaN or
// infinite values is refused with std::invalid_argument.
std::vector<float> checked_dual_start(const float* given, int64_t nx, int64_t ny, int64_t nz, int64_t count);
// The same for planes of a volume that end it (ends_volume: their last plane is the
// volume's) or do not (the z components of their last plane are kept: the gradient is not 0
// there).
std::vector<float> checked_dual_start(const float* given, int64_t nx, int64_t ny, int64_t nz, int64_t count,
                                      bool ends_volume);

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
