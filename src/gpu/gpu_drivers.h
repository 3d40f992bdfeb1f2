// The GPU backend's drivers: each module's iterations on the current CUDA device, from a
// volume in host or device memory to a result in the same memory (the runtime tells them
// apart by their addresses, so a device volume is never copied through the host).
//
// img and dst hold image_size[0] * image_size[1] * image_size[2] floats (x, y, z); a step
// count of zero or less returns img unchanged. A failed GPU operation throws TvError with
// the label of its check, once every device buffer is freed and no error is left pending.
// control is asked between iterations whether to go on; when it says no, tvreg::Stopped is
// thrown in the same way.
#pragma once

#include <cstdint>
#include <functional>

#include "tvreg/run_control.h"
#include "tvreg/params.h"
#include "math/non_finite.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

void pocs_tv_cuda(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                  int32_t maxIter, tvreg::RunControl& control = tvreg::run_to_the_end());
void aw_pocs_tv_cuda(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                     int32_t maxIter, float delta, tvreg::RunControl& control = tvreg::run_to_the_end());
void tvdenoising_cuda(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                      tvreg::RunControl& control = tvreg::run_to_the_end());
tvreg::RofInfo rofsolve_cuda(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                             tvreg::RunControl& control = tvreg::run_to_the_end(), const tvreg::RofDual& dual = {});

class DevicePool;
class DeviceDual;

// The same with their device buffers in `kept` (a workspace's), where they stay for the
// next call: a call on the shape of the one before allocates nothing. Null: the call's own.
// rofsolve's kept_dual (a workspace's warm start; null: none) is laid out on the current
// device and, when it holds a field, taken as the start in place of dual.start; the
// result's dual field goes into it.
void pocs_tv_cuda_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                       int32_t maxIter, tvreg::RunControl& control, DevicePool* kept);
void aw_pocs_tv_cuda_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                          int32_t maxIter, float delta, tvreg::RunControl& control, DevicePool* kept);
void tvdenoising_cuda_kept(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                           tvreg::RunControl& control, DevicePool* kept);
tvreg::RofInfo rofsolve_cuda_kept(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                                  tvreg::RunControl& control, DevicePool* kept, const tvreg::RofDual& dual = {},
                                  DeviceDual* kept_dual = nullptr);

class DeviceSlabs;
class DevicePools;
using SlabSetup = std::function<void(const std::function<void()>& step)>;

// The modules on a volume split into z-slabs over several devices (and the processes of an
// MPI job), with the single-device bits: src holds the own planes of the local slabs in z
// order in host memory, and dst receives the result's. setup runs the check of the
// devices' memory (tvreg::DeviceMemoryShortage before any allocation), the allocations
// and the uploads. The device buffers are kept's (a workspace's, on each device) when it
// is given, else the call's own.
void pocs_tv_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, float alpha, const float* spacing,
                        int32_t maxIter, tvreg::RunControl& control, const SlabSetup& setup, DevicePools* kept);
void aw_pocs_tv_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, float alpha, const float* spacing,
                           int32_t maxIter, float delta, tvreg::RunControl& control, const SlabSetup& setup,
                           DevicePools* kept);
void tvdenoising_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, tvreg::SmoothParams params,
                            tvreg::RunControl& control, const SlabSetup& setup, DevicePools* kept);
// rofsolve's dual starts from dual.start and goes to dual.result as in rofsolve_cuda, or
// stays in kept_dual laid out as the slabs, as in rofsolve_cuda_kept; pdsmooth's and
// rofsolve's lambda_map holds the weights. The dual and the weights are in host memory as
// src holds the volume: the local slabs' own planes (a dual: of each component, one after
// another).
tvreg::RofInfo rofsolve_slabs_cuda(DeviceSlabs& slabs, const float* src, float* dst, tvreg::RofParams params,
                                   tvreg::RunControl& control, const SlabSetup& setup, DevicePools* kept,
                                   const tvreg::RofDual& dual = {}, DeviceDual* kept_dual = nullptr);

// Device memory the single-device driver of each module needs for a volume of extents e,
// for the check before it allocates.
uint64_t descent_device_bytes(const Extents& e);
uint64_t pdsmooth_device_bytes(const Extents& e, bool weight_map = false);
uint64_t rofsolve_device_bytes(const Extents& e, bool weight_map = false);

// Whether the CUDA runtime reports at least one device. Leaves no error pending.
bool cuda_device_present();

// The NaN and infinite values among the n floats of a volume in device memory, found on
// the device; a failure throws TvError with the label of the upload of the volume.
NonFiniteScan scan_non_finite_cuda(const float* device_data, int64_t n, DevicePool* kept = nullptr);

// run(floats, result) on a float copy of the n doubles at src in device memory (on the
// current device, each rounded to the nearest float), and the floats result left widened
// into dst; both copies are freed before it returns. A failure throws TvError with the
// label of the conversion.
void with_floats_cuda(const double* src, double* dst, uint64_t n, const std::function<void(const float*, float*)>& run);

}  // namespace tvreg::detail
