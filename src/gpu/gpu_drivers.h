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

#include "tvreg/run_control.h"
#include "tvreg/params.h"
#include "math/non_finite.h"

namespace tvreg::detail {

void pocs_tv_cuda(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                  tvreg::RunControl& control = tvreg::run_to_the_end());
void aw_pocs_tv_cuda(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter, float delta,
                     tvreg::RunControl& control = tvreg::run_to_the_end());
void tvdenoising_cuda(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                      int32_t maxIter, tvreg::RunControl& control = tvreg::run_to_the_end());
tvreg::RofInfo rofsolve_cuda(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                             tvreg::RunControl& control = tvreg::run_to_the_end());

class DevicePool;

// The same with their device buffers in `kept` (a workspace's), where they stay for the
// next call: a call on the shape of the one before allocates nothing. Null: the call's own.
void pocs_tv_cuda_kept(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                       tvreg::RunControl& control, DevicePool* kept);
void aw_pocs_tv_cuda_kept(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                          float delta, tvreg::RunControl& control, DevicePool* kept);
void tvdenoising_cuda_kept(const float* img, float* dst, float lambda, const float* spacing, const int64_t* image_size,
                           int32_t maxIter, tvreg::RunControl& control, DevicePool* kept);
tvreg::RofInfo rofsolve_cuda_kept(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                                  tvreg::RunControl& control, DevicePool* kept);

// Whether the CUDA runtime reports at least one device. Leaves no error pending.
bool cuda_device_present();

// The NaN and infinite values among the n floats of a volume in device memory, found on
// the device; a failure throws TvError with the label of the upload of the volume.
NonFiniteScan scan_non_finite_cuda(const float* device_data, int64_t n, DevicePool* kept = nullptr);

}  // namespace tvreg::detail
