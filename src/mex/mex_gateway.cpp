#include "mex/mex_gateway.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Whether the user has pressed Ctrl-C. The host's flag is looked up at run time, so that
// the modules link no library of MATLAB or Octave beyond what the host provides.
#ifdef TV_OCTAVE_MEX
// liboctave's octave_interrupt_state is above zero while an interrupt is pending.
bool host_interrupt_pending()
{
    static const auto* const state =
        static_cast<const volatile sig_atomic_t*>(dlsym(RTLD_DEFAULT, "octave_interrupt_state"));
    return state != nullptr && *state > 0;
}
#else
// MATLAB's libut reports a pending interrupt through utIsInterruptPending.
using InterruptPending = bool (*)();

InterruptPending matlab_interrupt_query()
{
#ifdef _WIN32
    const HMODULE ut = GetModuleHandleA("libut.dll");
    return ut == nullptr ? nullptr : reinterpret_cast<InterruptPending>(GetProcAddress(ut, "utIsInterruptPending"));
#else
    return reinterpret_cast<InterruptPending>(dlsym(RTLD_DEFAULT, "utIsInterruptPending"));
#endif
}

bool host_interrupt_pending()
{
    static const InterruptPending pending = matlab_interrupt_query();
    return pending != nullptr && pending();
}
#endif

}  // namespace

bool HostInterrupt::proceed(int32_t, int32_t) { return !host_interrupt_pending(); }

void raise_module_error(const char* identifier, const char* message)
{
    mexErrMsgIdAndTxt(identifier, "%s", message);
    std::terminate();  // not reached: raising an error does not return
}

void check_input_count(const char* identifier, int nrhs, int max_inputs, const char* usage,
                       const char* only_one_parameter)
{
    if (nrhs == 0) {
        raise_module_error(identifier, usage);
    }
    if (nrhs == 2) {
        raise_module_error(identifier, only_one_parameter);
    }
    if (nrhs > max_inputs) {
        raise_module_error(identifier, texts::kTooManyInputs);
    }
}

static bool is_one_by_one(const mxArray* a) { return mxGetM(a) == 1 && mxGetN(a) == 1; }

void require_each_one_by_one(const char* identifier, const mxArray* const* params, int count, const char* message)
{
    for (int k = 0; k < count; ++k) {
        if (!is_one_by_one(params[k])) {
            raise_module_error(identifier, message);
        }
    }
}

double real_scalar_or_raise(const char* identifier, const mxArray* a, const char* name)
{
    const bool number = (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a);
    if (!number) {
        char message[160];
        std::snprintf(message, sizeof message, "%s must be a real number, got %s%s%s", name,
                      mxIsSparse(a) ? "sparse " : "", mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
        raise_module_error(identifier, message);
    }
    return mxIsEmpty(a) ? 0.0 : mxGetScalar(a);
}

tvreg::BatchView volumes_or_raise(const char* identifier, const mxArray* img, bool slices)
{
    const mwSize dims = mxGetNumberOfDimensions(img);
    if (dims > 4) {
        raise_module_error(identifier, texts::kImageNot3d);
    }
    if (!(mxIsSingle(img) || mxIsDouble(img)) || mxIsComplex(img)) {
        char message[160];
        std::snprintf(message, sizeof message, "Image must be a real single array, got %s%s",
                      mxIsComplex(img) ? "complex " : "", mxGetClassName(img));
        raise_module_error(identifier, message);
    }
    const mwSize* extents = mxGetDimensions(img);
    const auto extent = [&](mwSize k) {
        return k < dims ? static_cast<int64_t>(extents[k]) : int64_t{1};
    };
    return tvreg::BatchView{mxGetData(img),
                            extent(0),
                            extent(1),
                            slices ? 1 : extent(2),
                            slices ? extent(2) * extent(3) : extent(3),
                            tvreg::Memory::Host,
                            mxIsDouble(img) ? tvreg::Precision::Double : tvreg::Precision::Single};
}

tvreg::NonFiniteVolume in_image(const tvreg::NonFiniteVolume& e, const mxArray* img, bool slices)
{
    if (!slices) {
        return e;
    }
    const int64_t nz = mxGetNumberOfDimensions(img) > 2 ? static_cast<int64_t>(mxGetDimensions(img)[2]) : 1;
    return tvreg::NonFiniteVolume(e.count, e.x, e.y, e.volume % nz, e.volume / nz);
}

mxArray* create_output_like([[maybe_unused]] const char* identifier, const mxArray* img)
{
    const mwSize dims = mxGetNumberOfDimensions(img);
    const mxClassID kind = mxGetClassID(img);
#ifdef TV_OCTAVE_MEX
    // Octave reports a failed allocation by throwing its own error, without an identifier;
    // MATLAB ends the call itself and cannot be intercepted here.
    mxArray* out = nullptr;
    try {
        out = mxCreateNumericArray(dims, mxGetDimensions(img), kind, mxREAL);
    } catch (...) {
    }
    if (out == nullptr) {
        raise_module_error(identifier, texts::kOutOfMemory);
    }
    return out;
#else
    return mxCreateNumericArray(dims, mxGetDimensions(img), kind, mxREAL);
#endif
}

void DriverFailure::record(const char* failed_label, const char* failed_message)
{
    failed = true;
    has_label = failed_label != nullptr;
    if (has_label) {
        std::snprintf(label, sizeof label, "%s", failed_label);
    }
    std::snprintf(message, sizeof message, "%s", failed_message);
}

std::string non_finite_text(const tvreg::NonFiniteVolume& e, int dims)
{
    const int64_t index[4] = {e.x, e.y, e.z, e.volume};
    std::string at;
    for (int k = 0; k < std::max(dims, 3); ++k) {
        at += (k > 0 ? ", " : "") + std::to_string(index[k] + 1);
    }
    return "Image " + e.holds() + ", the first at img(" + at + ")";
}

void report_driver_failure(const ModuleIdentity& module, const DriverFailure& failure)
{
    if (failure.has_label) {
        mexPrintf(module.label_format, failure.label);
    }
    raise_module_error(module.identifier, failure.message);
}

// Whether a is the text `word`.
static bool is_text(const mxArray* a, const char* word)
{
    char text[16] = {};
    return mxIsChar(a) && mxGetNumberOfElements(a) < sizeof text && mxGetString(a, text, sizeof text) == 0 &&
           std::strcmp(text, word) == 0;
}

namespace {

// One name-value option: its name and how its value is read into the options of a call
// whose inputs are prhs (the image first).
struct OptionReader {
    const char* name;
    void (*read)(const char* identifier, const mxArray* const* prhs, const mxArray* value, CallOptions& into);
    // The modules that take it (the second null for one); null: every module.
    const char* module = nullptr;
    const char* also = nullptr;
};

// 'sigma', S: S a number, or 'auto' to estimate it from the image.
void read_sigma(const char* identifier, const mxArray* const*, const mxArray* value, CallOptions& into)
{
    into.noise.given = true;
    if (mxIsChar(value)) {
        if (!is_text(value, "auto")) {
            raise_module_error(identifier, "sigma must be a number or 'auto'");
        }
        into.noise.estimate = true;
    } else {
        if (!is_one_by_one(value)) {
            raise_module_error(identifier, "sigma must be 1x1 (a number) or 'auto'");
        }
        into.noise.sigma = real_scalar_or_raise(identifier, value, "sigma");
    }
}

// 'spacing', [dx dy dz]: the grid steps along MATLAB's dimensions (two, [dx dy], for a 2-D
// image), as voxel_spacing() checks them.
void read_spacing(const char* identifier, const mxArray* const* prhs, const mxArray* value, CallOptions& into)
{
    const size_t wanted = mxGetNumberOfDimensions(prhs[0]) == 2 ? 2 : 3;
    const bool numbers = (mxIsDouble(value) || mxIsSingle(value)) && !mxIsComplex(value) && !mxIsSparse(value);
    const size_t count = mxGetNumberOfElements(value);
    if (!numbers || count != wanted || mxGetNumberOfDimensions(value) != 2 ||
        (mxGetM(value) != 1 && mxGetN(value) != 1)) {
        raise_module_error(identifier, wanted == 2 ? "spacing must be a real double or single vector [dx dy]"
                                                   : "spacing must be a real double or single vector [dx dy dz]");
    }
    double steps[3] = {1.0, 1.0, 1.0};
    for (size_t k = 0; k < count; ++k) {
        steps[k] = mxIsDouble(value) ? mxGetPr(value)[k] : static_cast<const float*>(mxGetData(value))[k];
    }
    into.spacing = params_or_raise(identifier, [&] {
        return tvreg::voxel_spacing(steps[0], steps[1], steps[2]);
    });
}

// 'slices', TF: TF true or false (a logical or a number, 1 or 0).
void read_slices(const char* identifier, const mxArray* const*, const mxArray* value, CallOptions& into)
{
    const double flag =
        is_one_by_one(value) && !mxIsChar(value) ? real_scalar_or_raise(identifier, value, "slices") : -1.0;
    if (flag != 0.0 && flag != 1.0) {
        raise_module_error(identifier, "slices must be true or false");
    }
    into.slices = flag == 1.0;
}

// 'dual', P: rofsolve's dual field to start from, checked against the image by the module.
void read_dual(const char*, const mxArray* const*, const mxArray* value, CallOptions& into) { into.dual = value; }

// A bound, L or U: a real scalar, used in single precision.
double bound_or_raise(const char* identifier, const mxArray* value, const char* name)
{
    if (!is_one_by_one(value) || mxIsChar(value)) {
        char message[64];
        std::snprintf(message, sizeof message, "%s must be 1x1 (a number)", name);
        raise_module_error(identifier, message);
    }
    return real_scalar_or_raise(identifier, value, name);
}

// 'lower', L and 'upper', U: the bounds of pdsmooth's and rofsolve's result.
void read_lower(const char* identifier, const mxArray* const*, const mxArray* value, CallOptions& into)
{
    into.lower = bound_or_raise(identifier, value, "lower");
}

void read_upper(const char* identifier, const mxArray* const*, const mxArray* value, CallOptions& into)
{
    into.upper = bound_or_raise(identifier, value, "upper");
}

// 'norm', NAME: the TV norm, as tv_norm() names it.
void read_norm(const char* identifier, const mxArray* const*, const mxArray* value, CallOptions& into)
{
    char name[32] = {};
    if (!mxIsChar(value) || mxGetM(value) > 1 || mxGetString(value, name, sizeof name) != 0) {
        raise_module_error(identifier, "norm must be 'isotropic' or 'anisotropic'");
    }
    into.norm = params_or_raise(identifier, [&] {
        return tvreg::tv_norm(name);
    });
}

constexpr const char* kPdsmooth = texts::pdsmooth::kIdentifier;
constexpr const char* kRofsolve = texts::rofsolve::kIdentifier;

// The options of the modules, by name.
constexpr OptionReader kOptions[] = {{"sigma", read_sigma},
                                     {"spacing", read_spacing},
                                     {"slices", read_slices},
                                     {"dual", read_dual, kRofsolve},
                                     {"lower", read_lower, kPdsmooth, kRofsolve},
                                     {"upper", read_upper, kPdsmooth, kRofsolve},
                                     {"norm", read_norm, kPdsmooth, kRofsolve}};

// Whether the module of `identifier` takes the option.
bool takes(const char* identifier, const OptionReader& option)
{
    return option.module == nullptr || std::strcmp(option.module, identifier) == 0 ||
           (option.also != nullptr && std::strcmp(option.also, identifier) == 0);
}

// The text of a char row vector of up to 63 characters, in fixed storage: raising an error
// does not return.
struct OptionText {
    char text[64] = {};
};

// Whether a is a char row vector; its text into out.
bool text_of(const mxArray* a, OptionText& out)
{
    out.text[0] = '\0';
    return mxIsChar(a) && mxGetM(a) == 1 && mxGetNumberOfDimensions(a) == 2 &&
           mxGetString(a, out.text, sizeof out.text) == 0 && out.text[0] != '\0';
}

// Whether text is name in any case.
bool same_name(const char* text, const char* name)
{
    for (; *text != '\0' && *name != '\0'; ++text, ++name) {
        if (std::tolower(static_cast<unsigned char>(*text)) != *name) {
            return false;
        }
    }
    return *text == *name;
}

const OptionReader* option_named(const mxArray* a)
{
    OptionText t;
    if (!text_of(a, t)) {
        return nullptr;
    }
    for (const OptionReader& option : kOptions) {
        if (same_name(t.text, option.name)) {
            return &option;
        }
    }
    return nullptr;
}

// "'sigma' and 'spacing'": the names a caller of the module of `identifier` may give, into
// names.
void option_names(const char* identifier, char* names, size_t size)
{
    size_t count = 0;
    for (const OptionReader& option : kOptions) {
        count += takes(identifier, option) ? 1 : 0;
    }
    names[0] = '\0';
    size_t k = 0;
    for (const OptionReader& option : kOptions) {
        if (!takes(identifier, option)) {
            continue;
        }
        const size_t used = std::strlen(names);
        std::snprintf(names + used, size - used, "%s'%s'", k == 0 ? "" : k + 1 == count ? " and " : ", ", option.name);
        ++k;
    }
}

}  // namespace

int positional_count(int nrhs, const mxArray* const* prhs)
{
    for (int k = 1; k < nrhs; ++k) {
        if (option_named(prhs[k]) != nullptr) {
            return k;
        }
    }
    return nrhs;
}

CallOptions read_call_options(const char* identifier, int nrhs, const mxArray* const* prhs, int first)
{
    CallOptions options;
    for (int k = first; k < nrhs; k += 2) {
        const OptionReader* option = option_named(prhs[k]);
        char message[256];
        if (option == nullptr || !takes(identifier, *option)) {
            OptionText t;
            char names[128];
            option_names(identifier, names, sizeof names);
            if (text_of(prhs[k], t)) {
                std::snprintf(message, sizeof message, "Unknown option '%s'; the options are %s", t.text, names);
            } else {
                std::snprintf(message, sizeof message,
                              "Options come in name-value pairs after the positional arguments; the options are %s",
                              names);
            }
            raise_module_error(identifier, message);
        }
        if (k + 1 == nrhs) {
            std::snprintf(message, sizeof message, "The option '%s' needs a value", option->name);
            raise_module_error(identifier, message);
        }
        option->read(identifier, prhs, prhs[k + 1], options);
    }
    params_or_raise(identifier, [&] {
        tvreg::check_bounds(static_cast<float>(options.lower), static_cast<float>(options.upper));
        return 0;
    });
    return options;
}

tvreg::VolumeView volume_extents_or_raise(const char* identifier, const mxArray* img, bool slices)
{
    const tvreg::BatchView b = volumes_or_raise(identifier, img, slices);
    return tvreg::VolumeView{nullptr, b.nx, b.ny, b.nz};
}

double estimate_or_raise(const char* identifier, const mxArray* img, bool slices)
{
    const tvreg::BatchView volumes = volumes_or_raise(identifier, img, slices);
    char message[512] = {};
    try {
        return tvreg::estimate_sigma(volumes);
    } catch (const tvreg::NonFiniteVolume& e) {
        std::snprintf(
            message, sizeof message, "%s",
            non_finite_text(in_image(e, img, slices), static_cast<int>(mxGetNumberOfDimensions(img))).c_str());
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    }
    raise_module_error(identifier, message);
}

double sigma_or_raise(const char* identifier, const Noise& noise, const mxArray* img, bool slices)
{
    return noise.estimate ? estimate_or_raise(identifier, img, slices) : noise.sigma;
}

mxArray* values_struct(const std::vector<std::pair<const char*, double>>& values, const Noise& noise, double sigma)
{
    mxArray* s = mxCreateStructMatrix(1, 1, 0, nullptr);
    for (const auto& [name, value] : values) {
        mxAddField(s, name);
        mxSetField(s, 0, name, mxCreateDoubleScalar(value));
    }
    if (noise.given) {
        mxAddField(s, "sigma");
        mxSetField(s, 0, "sigma", mxCreateDoubleScalar(sigma));
    }
    return s;
}

void add_bounds_and_norm(mxArray* s, const CallOptions& options)
{
    const auto add = [s](const char* name, const auto& make) {
        mxAddField(s, name);
        for (size_t k = 0; k < mxGetNumberOfElements(s); ++k) {
            mxSetField(s, k, name, make());
        }
    };
    if (options.lower != tvreg::kNoLowerBound) {
        add("lower", [&] {
            return mxCreateDoubleScalar(options.lower);
        });
    }
    if (options.upper != tvreg::kNoUpperBound) {
        add("upper", [&] {
            return mxCreateDoubleScalar(options.upper);
        });
    }
    if (options.norm != tvreg::TvNorm::Isotropic) {
        add("norm", [] {
            return mxCreateString("anisotropic");
        });
    }
}

// Whether lambda is a weight per voxel: a real single or double array of img's size, with
// more than one element.
bool is_weight_map(const mxArray* lambda, const mxArray* img)
{
    const bool numbers = (mxIsDouble(lambda) || mxIsSingle(lambda)) && !mxIsComplex(lambda) && !mxIsSparse(lambda);
    const mwSize count = mxGetNumberOfDimensions(lambda);
    return numbers && mxGetNumberOfElements(lambda) > 1 && count == mxGetNumberOfDimensions(img) &&
           std::equal(mxGetDimensions(lambda), mxGetDimensions(lambda) + count, mxGetDimensions(img));
}

// The values of a real single or double array as floats, in its order.
std::vector<float> singles_of(const mxArray* a)
{
    std::vector<float> values(mxGetNumberOfElements(a));
    for (size_t k = 0; k < values.size(); ++k) {
        values[k] = mxIsDouble(a) ? static_cast<float>(mxGetPr(a)[k]) : static_cast<const float*>(mxGetData(a))[k];
    }
    return values;
}
