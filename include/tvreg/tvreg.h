// The toolkit's public C++ API: what every front end (the MEX modules, the Python module)
// calls, and nothing else does. Each module has a function that checks its
// hyperparameters as the user gave them and one that runs it on a volume: on the GPU when
// the build has one and the runtime reports a device, otherwise on the CPU.
#pragma once

#include <cstdint>

#include "tvreg/params.h"
#include "tvreg/run_control.h"
#include "tvreg/tv_error.h"

namespace tvreg {

// Throws NonFiniteVolume for the scan of a volume of extents (nx, ny, nz) that found
// count non-finite voxels, the first at linear index first; does nothing when count is 0.
void refuse_non_finite(int64_t count, int64_t first, int64_t nx, int64_t ny);

// Hyperparameters as single-precision values and step counts. Values that would make
// every voxel NaN throw std::invalid_argument with the text the modules show: alpha NaN or
// infinite in single precision; lambda NaN or with an overflowing reciprocal; delta 0 or
// NaN; ng NaN, +Inf or 2^31 or more after rounding. Every ng <= 0 becomes 0. gradstep
// rounds ng with halves going up, edgestep and pdsmooth with halves away from zero.
DescentParams gradstep_params(double alpha, double ng);
EdgeParams edgestep_params(double alpha, double ng, double delta);
SmoothParams pdsmooth_params(double lambda, double ng);
// rofsolve refuses lambda <= 0, NaN, infinite or with an overflowing reciprocal, tol < 0 or
// NaN, and max_iter below 0, NaN or above 2^31 - 1 after rounding (halves away from zero).
RofParams rofsolve_params(double lambda, double tol, double max_iter);

// The module on img, its result in dst (img's size, not overlapping it). A volume without
// voxels runs nothing; one with NaN or infinite voxels throws NonFiniteVolume. Failures of the device throw TvError
// (label and text), a lack of host memory std::bad_alloc. control is asked between iterations whether to go on; when it
// says no, Stopped is thrown once everything the run held is released.
void gradstep(VolumeView img, float* dst, DescentParams params, RunControl& control = run_to_the_end());
void edgestep(VolumeView img, float* dst, EdgeParams params, RunControl& control = run_to_the_end());
void pdsmooth(VolumeView img, float* dst, SmoothParams params, RunControl& control = run_to_the_end());
// The minimiser of TV(u) + lambda/2 |u - img|^2 by an accelerated primal-dual method, to a
// relative duality gap of tol, or for max_iter iterations (all of them when tol is 0).
// control is asked every few iterations; when the gap is reached it is told that all
// max_iter are done.
RofInfo rofsolve(VolumeView img, float* dst, RofParams params, RunControl& control = run_to_the_end());

// Whether calls run on the GPU.
bool runs_on_gpu();

// Threads of the CPU backend for the calls the calling thread makes from now on; 0 (the
// start) is the default: OMP_NUM_THREADS when it is set, otherwise the cores this process
// may run on (its affinity mask, cut to its cgroup's CPU quota). Results are the same bits
// for any count.
void set_cpu_threads(int threads);
// The threads the calling thread's calls use now.
int cpu_threads();

}  // namespace tvreg
