// The toolkit's public C++ API: what every front end (the MEX modules, the Python module)
// calls, and nothing else does. Each module has a function that checks its
// hyperparameters as the user gave them and one that runs it on a volume: on the GPU when
// the build has one and the runtime reports a device, otherwise on the CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tvreg/params.h"
#include "tvreg/run_control.h"
#include "tvreg/tv_error.h"

namespace tvreg {

// Throws NonFiniteVolume for the scan of a volume of extents (nx, ny, nz) that found
// count non-finite voxels, the first at linear index first; does nothing when count is 0.
void refuse_non_finite(int64_t count, int64_t first, int64_t nx, int64_t ny);

// Hyperparameters as single-precision values and step counts, checked as the user gave
// them; a refused value throws std::invalid_argument with the text the modules show.
//
// gradstep alpha: Used in single precision: NaN and Inf are refused, and so is a magnitude
// whose product with the step count, plus the volume's largest magnitude, exceeds 3e37
// (times the square of the smallest step, when it is below 1), since the TV gradient would
// overflow.
// gradstep ng: Rounded to the nearest integer with halves going up; 0 or less (-Inf
// included) returns the input unchanged; NaN, +Inf and 2^31 or more are refused.
DescentParams gradstep_params(double alpha, double ng);
// edgestep alpha: Used in single precision: NaN and Inf are refused, and so is a magnitude whose
// product with the step count, plus the volume's largest magnitude, exceeds 3e37 (times the square
// of the smallest step, when it is below 1), since the TV gradient would overflow.
// edgestep ng: Rounded to the nearest integer with halves away from zero; 0 or less (-Inf
// included) returns the input unchanged; NaN, +Inf and 2^31 or more are refused.
// edgestep delta: Used in single precision: 0 and NaN are refused; Inf gives every
// difference the weight 1 (the result of gradstep).
EdgeParams edgestep_params(double alpha, double ng, double delta);
// pdsmooth lambda: Used in single precision: NaN and magnitudes below 1e-28 are refused,
// since every iteration divides by it and the result would overflow; so is a volume whose
// largest magnitude, plus twice the sum of the steps' reciprocals (6 on the unit grid)
// divided by this magnitude, times the larger of 1 and 0.3 + 0.02 times the iteration
// count, exceeds 5e36 (times the smallest step, when it is below 1). A negative value is
// kept: the iterations then sharpen the volume instead of smoothing it.
// pdsmooth ng: Rounded to the nearest integer with halves away from zero; 0 or less (-Inf
// included) returns the input unchanged; NaN, +Inf and 2^31 or more are refused.
SmoothParams pdsmooth_params(double lambda, double ng);
// rofsolve lambda: Used in single precision: it must be positive and finite, with a finite
// reciprocal, and when iterations run, on the unit grid from 2.1e-18 to 1e39 / (1 + the
// most iterations / 4) (the smallest grows with the steps' reciprocals, the largest with
// their squared reciprocals; the message gives both), since the duality gap's squares and
// the step sizes would overflow; a volume whose values would overflow the iterations or the
// duality gap is refused, with the largest magnitude it may hold.
// rofsolve tol: It must be 0 or more (NaN is refused); 0 runs every iteration up to the
// most allowed.
// rofsolve max_iter: Rounded to the nearest integer with halves away from zero; it must be
// from 0 to 2^31 - 1 (NaN is refused); 0 returns the input unchanged.
RofParams rofsolve_params(double lambda, double tol, double max_iter);
// pdsmooth's and rofsolve's lambda as an array, the field `lambda_map` of their parameters
// (params.h), which every call checks: refused ones throw std::invalid_argument.
// lambda array: An array of the volume's shape in place of the number gives each voxel its
// own weight: each entry is checked as the number is (NaN and infinite entries are
// refused), an array of another shape is refused, rofsolve's step sizes are set from the
// least entry, and a constant array gives the number's result bit for bit.
// The grid steps along x, y and z, checked; every module's parameters take them in their
// field `spacing` (1, 1, 1, the voxel grid, when it is left as it is).
// spacing: One step per axis, used in single precision: each must be positive and finite,
// from 1e-18 to 1e18 (beyond them rofsolve's step bound leaves single precision); every
// difference along an axis is divided by its step.
VoxelSpacing voxel_spacing(double x, double y, double z);
// Throws std::invalid_argument with voxel_spacing()'s text for steps it refuses; every
// module call checks its parameters' spacing so.
void check_spacing(const VoxelSpacing& spacing);
// pdsmooth's and rofsolve's bounds on their result, the fields `lower` and `upper` of their
// parameters (-Inf and +Inf, no bounds, when they are left as they are), which every call
// checks: refused ones throw std::invalid_argument.
// lower: The least value of the result, used in single precision: every primal update is
// projected onto [lower, upper], and rofsolve then gives the minimiser over that box. NaN,
// +Inf and values above upper are refused.
// upper: The greatest value of the result, used in single precision: every primal update is
// projected onto [lower, upper], and rofsolve then gives the minimiser over that box. NaN,
// -Inf and values below lower are refused.
void check_bounds(float lower, float upper);
// The TV norm of a name, the field `norm` of pdsmooth's and rofsolve's parameters.
// norm: isotropic (the Euclidean length of the gradient at each voxel) or anisotropic (the
// sum of its components' magnitudes, which favours edges along the axes); any other name is
// refused.
TvNorm tv_norm(const std::string& name);

// The module on img, its result in dst (img's size, in the same memory, not overlapping
// it). A volume in device memory (img.memory) stays there: it is scanned and smoothed on
// the device and the result written to dst on the device, with no copy through the host;
// without a GPU it throws std::invalid_argument. A volume without voxels runs nothing; one
// with NaN or infinite voxels throws NonFiniteVolume, and one whose magnitude or parameters would
// overflow the module's arithmetic std::invalid_argument (a result or a duality gap that is not
// finite all the same throws NonFiniteResult). Failures of the device throw TvError
// (label and text), a lack of host memory std::bad_alloc. control is asked between
// iterations whether to go on; when it says no, Stopped is thrown once everything the run
// held is released.
void gradstep(VolumeView img, float* dst, DescentParams params, RunControl& control = run_to_the_end());
void edgestep(VolumeView img, float* dst, EdgeParams params, RunControl& control = run_to_the_end());
void pdsmooth(VolumeView img, float* dst, SmoothParams params, RunControl& control = run_to_the_end());
// The minimiser of TV(u) + lambda/2 |u - img|^2 by an accelerated primal-dual method, to a
// relative duality gap of tol, or for max_iter iterations (all of them when tol is 0).
// control is asked every few iterations; when the gap is reached it is told that all
// max_iter are done.
RofInfo rofsolve(VolumeView img, float* dst, RofParams params, RunControl& control = run_to_the_end());
// The same with rofsolve's dual field from dual.start (null: zero) and into dual.result
// (null: not kept), for callers that keep the state of a loop themselves: a start from
// the result of the call before on a volume that changed little stops in a few of the
// cold start's iterations, at a result that is still the minimiser to tol. A start that is
// refused throws std::invalid_argument.
// rofsolve dual: The dual field to start from instead of zero (a warm start), that of a
// call on a volume of the same shape, one component per axis: NaN and infinite entries are
// refused, and the components on the last plane of their axis are taken as 0, where the
// gradient is.
RofInfo rofsolve(VolumeView img, float* dst, RofParams params, RofDual dual, RunControl& control = run_to_the_end());

// The standard deviation of additive white Gaussian noise in img (in host memory), for
// choosing the modules' parameters: the median absolute deviation of its finest diagonal
// Haar wavelet coefficients over 0.6745 (Donoho and Johnstone's estimate), taken at every
// block of 2 x 2 x 2 neighbours (2 x 2 in a plane), in one pass on the CPU threads of the
// calls. The coefficient vanishes on flat regions, linear ramps and edges along an axis,
// so a piecewise-smooth volume's structure adds little: on the demo's 128^3 phantom the
// estimate is 1 % to 3 % above the true value, 6 % at 64^3 (edges are a larger share of
// its blocks). A volume with NaN or infinite voxels throws NonFiniteVolume; one without 2
// voxels along any axis, or in device memory, std::invalid_argument. A batch's estimate is
// that of all its volumes together (blocks within each), doubles rounded to floats as the
// modules round them.
double estimate_sigma(VolumeView img);
double estimate_sigma(BatchView img);

// The modules on a batch of volumes, their results in dst (img's size and precision, in the
// same memory, not overlapping it): each volume smoothed as if it were alone, with the bits
// of a call of its own (its own descent norm; rofsolve's own stop, iterations and gap, one
// RofInfo per volume). Doubles are rounded to floats, smoothed in single precision and the
// result written back as doubles (in host memory only). A batch holding NaN or infinite
// values (as floats) is refused before any work (NonFiniteVolume names the volume). Small
// volumes run side by side: each with a share of the CPU threads, or each on a GPU of its
// own when several are in use; others run in turn, each over every thread or GPU. control
// is asked on the calling thread, with the batch's iterations done of all; when it says no,
// or one volume fails, the whole batch stops and throws.
void gradstep(BatchView img, void* dst, DescentParams params, RunControl& control = run_to_the_end());
void edgestep(BatchView img, void* dst, EdgeParams params, RunControl& control = run_to_the_end());
void pdsmooth(BatchView img, void* dst, SmoothParams params, RunControl& control = run_to_the_end());
std::vector<RofInfo> rofsolve(BatchView img, void* dst, RofParams params, RunControl& control = run_to_the_end());
// With the dual fields of every volume, one after another (each 3 * nx * ny * nz floats).
std::vector<RofInfo> rofsolve(BatchView img, void* dst, RofParams params, RofDual dual,
                              RunControl& control = run_to_the_end());

// The parameters of a module from the standard deviation sigma of img's noise (given, or
// estimate_sigma's), by the rules measured on the demo's phantom; each value the caller
// gives is kept, and those it does not are set from sigma (and from the values given).
// The results are the values as given: the modules' *_params check them. A refused sigma
// throws std::invalid_argument.
//
// gradstep sigma: The standard deviation of the volume's noise, or auto to estimate it; a
// step length and number of steps not given are set from it: 50 steps that move the volume
// by 1.25 sigma sqrt(N) in all (N voxels; 1.5 sigma sqrt(N) in a plane). It must be
// positive and finite.
// edgestep sigma: The standard deviation of the volume's noise, or auto to estimate it; a
// step length, number of steps and edge scale not given are set from it: 50 steps that move
// the volume by 3 sigma sqrt(N) in all (N voxels), and an edge scale of 2 sigma. It must be
// positive and finite.
// pdsmooth sigma: The standard deviation of the volume's noise, or auto to estimate it; a
// data weight and number of iterations not given are set from it: a data weight of 1.6 /
// sigma (1.2 / sigma in a plane), and 30 times its square root iterations, at least 100. It
// must be positive and finite.
// rofsolve sigma: The standard deviation of the volume's noise, or auto to estimate it; a
// data weight not given is set from it: 1.6 / sigma (1.2 / sigma in a plane). It must be
// positive and finite.
struct DescentValues {
    double alpha;
    double ng;
};
struct EdgeValues {
    double alpha;
    double ng;
    double delta;
};
struct SmoothValues {
    double lambda;
    double ng;
};
DescentValues gradstep_values(double sigma, VolumeView img, std::optional<double> alpha, std::optional<double> ng);
EdgeValues edgestep_values(double sigma, VolumeView img, std::optional<double> alpha, std::optional<double> ng,
                           std::optional<double> delta);
SmoothValues pdsmooth_values(double sigma, VolumeView img, std::optional<double> lambda, std::optional<double> ng);
// rofsolve's data weight (and pdsmooth's when it is not given).
double lambda_for_noise(double sigma, VolumeView img);

// Whether a workspace's rofsolve starts from the dual field its last warm call on a volume
// (or batch) of the same shape left.
enum class WarmStart { Off, On };

// Keeps the device buffers of the modules' calls from one call to the next, so that a loop
// of calls on one volume shape (the TV steps of a reconstruction) allocates them once; a
// call on a larger volume replaces them. On the CPU it keeps each module's scratch fields
// of the last shape it ran (one set per volume of a batch run side by side), so that later
// calls neither map them nor pay their page faults: the fields that must start at zero
// are set to zero by the call's threads, and the results are the bits of a call without a
// workspace. Its methods are the modules, with their results; the calls of every module
// may share one workspace. One thread at a time may use a workspace.
//
// With WarmStart::On, rofsolve keeps the dual field of its result (12 bytes per voxel: in
// host memory on the CPU, in device memory on the GPU, where it stays on the devices of the
// call that left it and moves between them only when the devices in use change), one for
// each shape, and starts the next warm call of that shape from it instead of from zero
// (the first one starts from zero): inside a
// reconstruction loop, whose volume changes little from one outer iteration to the next,
// the iterations to tol drop to a few of the cold start's, and the result is still the
// minimiser to tol.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(Workspace&&) noexcept;
    Workspace& operator=(Workspace&&) noexcept;

    void gradstep(VolumeView img, float* dst, DescentParams params, RunControl& control = run_to_the_end());
    void edgestep(VolumeView img, float* dst, EdgeParams params, RunControl& control = run_to_the_end());
    void pdsmooth(VolumeView img, float* dst, SmoothParams params, RunControl& control = run_to_the_end());
    RofInfo rofsolve(VolumeView img, float* dst, RofParams params, RunControl& control = run_to_the_end());
    void gradstep(BatchView img, void* dst, DescentParams params, RunControl& control = run_to_the_end());
    void edgestep(BatchView img, void* dst, EdgeParams params, RunControl& control = run_to_the_end());
    void pdsmooth(BatchView img, void* dst, SmoothParams params, RunControl& control = run_to_the_end());
    std::vector<RofInfo> rofsolve(BatchView img, void* dst, RofParams params, RunControl& control = run_to_the_end());
    RofInfo rofsolve(VolumeView img, float* dst, RofParams params, WarmStart warm,
                     RunControl& control = run_to_the_end());
    std::vector<RofInfo> rofsolve(BatchView img, void* dst, RofParams params, WarmStart warm,
                                  RunControl& control = run_to_the_end());

    // Frees what the workspace holds (device buffers, CPU fields and the kept dual fields);
    // the next call allocates again.
    void release();

private:
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// Whether calls run on the GPU.
bool runs_on_gpu();

// A GPU that calls use: its CUDA device number and name, and its memory now.
struct GpuDevice {
    int index;
    std::string name;
    uint64_t free_bytes;
    uint64_t total_bytes;
};

// The GPUs of the calls the calling thread makes from now on (CUDA device numbers); empty
// (the start) is the default: the devices TVREG_DEVICES lists ("0,2") when it is set,
// otherwise every device the runtime reports. A call on a volume in host memory splits it
// into z-slabs over the devices, as even as possible, with the same result, bit for bit,
// as on one device; a volume in device memory runs on the device that holds it. A list
// naming a device the runtime does not report, or one device twice, makes the next call
// on the GPU throw std::invalid_argument. Calls that run on the CPU ignore the list.
void set_gpu_devices(std::vector<int> devices);
// The GPUs the calling thread's calls use now, with their free memory; none when calls run
// on the CPU.
std::vector<GpuDevice> gpu_devices();

// What the library was built with and what it finds where it runs, as show_config(),
// tvreg --version and tv_info() report it.
struct Configuration {
    std::string version;             // the project's version
    std::string backend;             // the backend compiled in: cpu, cuda, auto or sim
    std::string cuda_runtime;        // the CUDA runtime built in ("13.0"), or what stands for it
    std::string cuda_architectures;  // the GPU architectures compiled ("75-real 80-real ...")
    std::string driver;              // the CUDA version the NVIDIA driver supports ("13.0")
    std::vector<GpuDevice> devices;  // the GPUs calls use, with their memory
    std::string reason;              // where calls run and why ("no CUDA device: ...")
    int cpu_threads;                 // the CPU threads of a call, cpu_threads()
    std::string openmp;              // the OpenMP version the CPU backend is built with
    std::string mpi;                 // the MPI library tvreg::mpi and the program use
    std::string hdf5;                // the HDF5 library of the program
};
// The configuration now, for the calling thread's calls.
Configuration configuration();
// Its lines, "name: value", as the front ends print them.
std::string configuration_text(const Configuration& c);

// Threads of the CPU backend for the calls the calling thread makes from now on; 0 (the
// start) is the default: OMP_NUM_THREADS when it is set, otherwise the cores this process
// may run on (its affinity mask, cut to its cgroup's CPU quota). Results are the same bits
// for any count.
void set_cpu_threads(int threads);
// The threads the calling thread's calls use now.
int cpu_threads();

}  // namespace tvreg
