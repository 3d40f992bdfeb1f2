// What the gateways share: argument checks, the output array, stopping on the
// host's Ctrl-C, and turning a driver failure into a MATLAB error once the driver has
// released everything it held.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mex/mex_texts.h"
#include "tvreg/tvreg.h"
#include "mex.h"

// A module's error identifier and the format of the label line printed before a
// failed GPU check is raised.
struct ModuleIdentity {
    const char* identifier;
    const char* label_format;
};

[[noreturn]] void raise_module_error(const char* identifier, const char* message);

// The input counts every gateway refuses: none (with its usage), exactly two (with the
// module's message), and more than max_inputs ("Too many imput argumets").
void check_input_count(const char* identifier, int nrhs, int max_inputs, const char* usage,
                       const char* only_one_parameter);

// Each of the count hyperparameters at params must have exactly one row and one column; all
// are tested before any is read.
void require_each_one_by_one(const char* identifier, const mxArray* const* params, int count, const char* message);

// The value of a hyperparameter that must be a real number: numeric or logical, neither
// complex nor sparse; its first element, 0 for an empty one. Text, cells, structs and
// function handles are refused, empty ones too.
double real_scalar_or_raise(const char* identifier, const mxArray* a, const char* name);

// The module's checked hyperparameters, check(); a value it refuses raises the module's
// error with the refusal's text.
template <class Check>
auto params_or_raise(const char* identifier, Check check) -> decltype(check())
{
    char message[256] = {};
    try {
        return check();
    } catch (const std::invalid_argument& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    }
    raise_module_error(identifier, message);
}

// The volumes of an image array as the modules take them: a 2-D array is one plane, a 3-D
// array one volume, a 4-D array a batch of volumes along its last dimension, and with
// `slices` each plane an image of its own; single arrays are read in place, double ones
// rounded to single. An array of more dimensions is refused ("Image is not 3D"), as is one
// of another class or a complex one.
tvreg::BatchView volumes_or_raise(const char* identifier, const mxArray* img, bool slices = false);

// The noise of a call, from a 'sigma', S pair: S a number, or 'auto' to estimate it from
// the volume.
struct Noise {
    bool given = false;
    bool estimate = false;
    double sigma = 0.0;
};

// The name-value options a call may give after its positional arguments, in any order;
// one table in the gateway support reads them ('sigma', S, 'spacing', [dx dy dz] and
// 'slices', TF: each plane an image of its own; rofsolve's 'dual', P; pdsmooth's and
// rofsolve's 'lower', L, 'upper', U and 'norm', NAME).
struct CallOptions {
    Noise noise;
    tvreg::VoxelSpacing spacing = tvreg::kUnitSpacing;
    bool slices = false;
    const mxArray* dual = nullptr;        // rofsolve's 'dual', unchecked
    double lower = tvreg::kNoLowerBound;  // as given; used in single precision
    double upper = tvreg::kNoUpperBound;
    tvreg::TvNorm norm = tvreg::TvNorm::Isotropic;
};

// The number of positional arguments of a call (the image among them): the inputs before
// the first one after the image that names an option (text spelling an option's name, in
// any case). Looks at the inputs' classes only, and raises nothing.
int positional_count(int nrhs, const mxArray* const* prhs);

// The options of the inputs from `first` on, in name-value pairs: an unknown name, a name
// without a value or a value the option refuses raises the module's error; so do bounds
// that check_bounds() refuses.
CallOptions read_call_options(const char* identifier, int nrhs, const mxArray* const* prhs, int first);

// params (pdsmooth's or rofsolve's) with the bounds and norm of options.
template <class Params>
Params with_bounds_and_norm(Params params, const CallOptions& options)
{
    params.lower = static_cast<float>(options.lower);
    params.upper = static_cast<float>(options.upper);
    params.norm = options.norm;
    return params;
}

// Adds to every element of s, a struct of the values a call used, the bounds and the norm
// of options that are not the defaults (lower and upper as given, norm by its name), as
// Python's return_info reports them: a call without them reports what it always has.
void add_bounds_and_norm(mxArray* s, const CallOptions& options);

// The extents of one volume of img (checked as volumes_or_raise checks it), for the rules
// that set parameters from the noise; the view holds no data.
tvreg::VolumeView volume_extents_or_raise(const char* identifier, const mxArray* img, bool slices);

// The noise estimate of img's volumes; an image it refuses raises the module's error.
double estimate_or_raise(const char* identifier, const mxArray* img, bool slices = false);

// The noise's sigma: as given, or estimated from img; an image the estimate refuses raises
// the module's error.
double sigma_or_raise(const char* identifier, const Noise& noise, const mxArray* img, bool slices);

// Whether lambda is a weight per voxel: a real single or double array of img's size, with
// more than one element.
bool is_weight_map(const mxArray* lambda, const mxArray* img);

// The values of a real single or double array as floats, in its order.
std::vector<float> singles_of(const mxArray* a);

// A struct of the values a call used, by name, with the noise's sigma when it was given.
mxArray* values_struct(const std::vector<std::pair<const char*, double>>& values, const Noise& noise, double sigma);

// What a failed driver call reports, kept in fixed storage: raising a MATLAB error does
// not return, so nothing that owns heap memory may be alive at that point.
struct DriverFailure {
    bool failed = false;
    bool has_label = false;
    char label[128] = {};
    char message[512] = {};

    void record(const char* failed_label, const char* failed_message);
};

// The refusal of a volume with NaN or infinite voxels, the first one as MATLAB indexes an
// image of `dims` dimensions.
std::string non_finite_text(const tvreg::NonFiniteVolume& e, int dims);

[[noreturn]] void report_driver_failure(const ModuleIdentity& module, const DriverFailure& failure);

// Runs the driver on an image of `dims` dimensions. On failure the output array is
// destroyed and, after the driver's buffers are gone, the label line is printed and the
// module's error raised.
template <class Driver>
void run_driver_or_raise(const ModuleIdentity& module, mxArray** output, int dims, Driver driver)
{
    DriverFailure failure;
    try {
        driver();
    } catch (const TvError& e) {
        failure.record(e.label().c_str(), e.what());
    } catch (const tvreg::Stopped&) {
        failure.record(nullptr, texts::kInterrupted);
    } catch (const tvreg::DeviceMemoryShortage& e) {
        failure.record(nullptr, e.what());
    } catch (const std::bad_alloc&) {
        failure.record(nullptr, texts::kOutOfMemory);
    } catch (const tvreg::NonFiniteVolume& e) {
        failure.record(nullptr, non_finite_text(e, dims).c_str());
    } catch (const std::exception& e) {
        failure.record(nullptr, e.what());
    }
    if (failure.failed) {
        mxDestroyArray(*output);
        *output = nullptr;
        report_driver_failure(module, failure);
    }
}

// A new real array of img's class and extents. When it cannot be allocated, the module's
// "Out of memory" error is raised.
mxArray* create_output_like(const char* identifier, const mxArray* img);

// Stops a run between iterations once the user has pressed Ctrl-C in MATLAB or Octave.
class HostInterrupt final : public tvreg::RunControl {
public:
    bool proceed(int32_t done, int32_t total) override;
};

// The refusal of the volumes of img (with `slices`, its planes) as one of img's own voxels.
tvreg::NonFiniteVolume in_image(const tvreg::NonFiniteVolume& e, const mxArray* img, bool slices);

// Checks the image, creates the output array in plhs[0] and runs
// run(volumes, output data, control) on it (each plane an image of its own with `slices`).
template <class Run>
void smooth_volume(const ModuleIdentity& module, mxArray* plhs[], const mxArray* img, bool slices, Run run)
{
    const tvreg::BatchView volumes = volumes_or_raise(module.identifier, img, slices);
    plhs[0] = create_output_like(module.identifier, img);
    void* dst = mxGetData(plhs[0]);
    HostInterrupt control;
    run_driver_or_raise(module, &plhs[0], static_cast<int>(mxGetNumberOfDimensions(img)), [&] {
        try {
            run(volumes, dst, control);
        } catch (const tvreg::NonFiniteVolume& e) {
            throw in_image(e, img, slices);
        }
    });
}
