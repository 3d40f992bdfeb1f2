/*
 * Checks the arguments of MEX calls, creates their output array and turns failures into MATLAB
 * errors. Each check returns only when its condition holds; otherwise it ends in
 * raise_module_error, which does not come back to its caller. create_output_like reads three
 * extents, so require_real_single_volume has to run before it. A driver's failure travels in two
 * steps: DriverFailure::record copies its texts, and report_driver_failure later prints and raises
 * them.
 */
#include "mex_gateway.h"

#include <cmath>
#include <cstdio>
#include <limits>

void raise_module_error(const char* identifier, const char* message)
{
    // The text goes through "%s" so that a percent sign in it is printed rather than read as a
    // format.
    mexErrMsgIdAndTxt(identifier, "%s", message);
    std::terminate();  // not reached: raising an error does not return
}

void check_input_count(const char* identifier, int nrhs, int max_inputs, const char* usage,
                       const char* only_one_parameter)
{
    if (nrhs == 0) {
        raise_module_error(identifier, usage);
    }
    // Two inputs mean an image with one parameter; one input or three pass this test.
    if (nrhs == 2) {
        raise_module_error(identifier, only_one_parameter);
    }
    if (nrhs > max_inputs) {
        raise_module_error(identifier, "Too many imput argumets");
    }
}

static bool is_one_by_one(const mxArray* a) { return mxGetM(a) == 1 && mxGetN(a) == 1; }

void require_one_by_one(const char* identifier, const mxArray* first, const mxArray* second, const char* message)
{
    if (!is_one_by_one(first) || !is_one_by_one(second)) {
        raise_module_error(identifier, message);
    }
}

int32_t step_count_or_raise(const char* identifier, double rounded, const char* name)
{
    // Tested before the cast because converting NaN or an out-of-range double to int32_t is
    // undefined; 2147483648.0, one past the maximum, is refused.
    const bool representable = std::isfinite(rounded) && rounded >= std::numeric_limits<int32_t>::min() &&
                               rounded <= std::numeric_limits<int32_t>::max();
    if (!representable) {
        char message[160];
        std::snprintf(message, sizeof message, "%s must be a finite number of iterations within the 32-bit range",
                      name);
        raise_module_error(identifier, message);
    }
    return static_cast<int32_t>(rounded);
}

void require_real_single_volume(const char* identifier, const mxArray* img)
{
    if (mxGetNumberOfDimensions(img) != 3) {
        raise_module_error(identifier, "Image is not 3D");
    }
    if (!mxIsSingle(img) || mxIsComplex(img)) {
        char message[160];
        std::snprintf(message, sizeof message, "Image must be a real single array, got %s%s",
                      mxIsComplex(img) ? "complex " : "", mxGetClassName(img));
        raise_module_error(identifier, message);
    }
}

mxArray* create_output_like(const mxArray* img, int64_t image_size[3])
{
    const mwSize* dims = mxGetDimensions(img);
    for (int k = 0; k < 3; ++k) {
        image_size[k] = static_cast<int64_t>(dims[k]);
    }
    return mxCreateNumericArray(3, dims, mxSINGLE_CLASS, mxREAL);
}

bool has_no_voxels(const int64_t image_size[3])
{
    return image_size[0] == 0 || image_size[1] == 0 || image_size[2] == 0;
}

void DriverFailure::record(const char* failed_label, const char* failed_message)
{
    failed = true;
    has_label = failed_label != nullptr;
    // A null label leaves the old label text in place, so readers must consult has_label first.
    if (has_label) {
        std::snprintf(label, sizeof label, "%s", failed_label);
    }
    std::snprintf(message, sizeof message, "%s", failed_message);
}

void report_driver_failure(const ModuleIdentity& module, const DriverFailure& failure)
{
    if (failure.has_label) {
        mexPrintf(module.label_format, failure.label);
    }
    raise_module_error(module.identifier, failure.message);
}
