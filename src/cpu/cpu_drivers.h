// The CPU backend's drivers: each module's iterations on a volume in host memory, on all
// the threads the volume is worth, with the GPU drivers' results bit for bit.
//
// img and dst hold image_size[0] * image_size[1] * image_size[2] floats (x, y, z) and do
// not overlap; a step count of zero or less returns img unchanged. The scratch fields come
// from `kept` (a workspace's, null: none) when it holds some of the size, and go back to it
// at the end; the results are the same bits either way. control is asked
// between iterations whether to go on; when it says no, tvreg::Stopped is thrown after
// everything the driver holds is released. A lack of memory throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>

#include "tvreg/run_control.h"
#include "tvreg/params.h"
#include "math/non_finite.h"

namespace tvreg::detail {

class FieldPool;

// maxIter normalised steps u <- u - alpha * g / |g| on the isotropic TV of the grid whose
// steps along x, y and z are spacing[0], spacing[1] and spacing[2].
void pocs_tv_cpu(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                 int32_t maxIter, tvreg::RunControl& control = tvreg::run_to_the_end());

// The same on the TV whose differences over their steps t are weighted by exp(-(t / delta)^2).
void aw_pocs_tv_cpu(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                    int32_t maxIter, float delta, tvreg::RunControl& control = tvreg::run_to_the_end());

// params.ng primal-dual iterations of TV denoising with the built-in step sizes, on the grid
// params.spacing, with the bounds and norm of params.
void tvdenoising_cpu(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                     tvreg::RunControl& control = tvreg::run_to_the_end());

// rofsolve: the minimiser of TV(u) + lambda/2 |u - img|^2 to a relative duality gap of
// params.tol or for params.max_iter iterations; returns what it ran and reached. The dual
// field starts from dual.start (warm) or zero, and the result's goes to dual.result.
tvreg::RofInfo rofsolve_cpu(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                            tvreg::RunControl& control = tvreg::run_to_the_end(), const tvreg::RofDual& dual = {});

// The drivers above with their scratch fields from `kept` (a workspace's).
void pocs_tv_cpu_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                      int32_t maxIter, tvreg::RunControl& control, FieldPool* kept);
void aw_pocs_tv_cpu_kept(const float* img, float* dst, float alpha, const float* spacing, const int64_t* image_size,
                         int32_t maxIter, float delta, tvreg::RunControl& control, FieldPool* kept);
void tvdenoising_cpu_kept(const float* img, float* dst, tvreg::SmoothParams params, const int64_t* image_size,
                          tvreg::RunControl& control, FieldPool* kept);
// rofsolve's scans img for NaN and infinite voxels in the pass that copies it to its scratch,
// when `check` is given, and hands check the scan before it writes dst or any other field;
// check refuses the volume by throwing.
using VolumeCheck = std::function<void(const NonFiniteScan&)>;
tvreg::RofInfo rofsolve_cpu_kept(const float* img, float* dst, tvreg::RofParams params, const int64_t* image_size,
                                 tvreg::RunControl& control, const tvreg::RofDual& dual, FieldPool* kept,
                                 const VolumeCheck& check = {});

}  // namespace tvreg::detail
