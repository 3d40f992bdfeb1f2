// The texts users and their scripts see from each MEX module: error identifiers, usage
// lines and messages. They are kept exactly as the modules have always shown them,
// spelling slips included, because callers match on them.
#pragma once

namespace texts {

constexpr const char* kTooManyInputs = "Too many imput argumets";
constexpr const char* kImageNot3d = "Image is not 3D";
constexpr const char* kOutOfMemory = "Out of memory";
constexpr const char* kInterrupted = "Interrupted by the user";

namespace gradstep {
constexpr const char* kIdentifier = "err";
constexpr const char* kLabelFormat = "ERROR in: %s \n";
constexpr const char* kUsage = "Usage: out = gradstep(img) or out = gradstep(img, alpha, ng)";
constexpr const char* kOnlyOneParameter = "Only 1 POCS hyperparemter inputed";
constexpr const char* kParametersNotOneByOne = "POCS parameters shoudl be 1x1";
}  // namespace gradstep

namespace edgestep {
constexpr const char* kIdentifier = "err";
constexpr const char* kLabelFormat = "ERROR in: %s \n";
constexpr const char* kUsage =
    "Usage: out = edgestep(img), edgestep(img, alpha, ng) or edgestep(img, alpha, ng, delta)";
constexpr const char* kOnlyOneParameter = "Only 1 POCS hyperparemter inputed";
constexpr const char* kParametersNotOneByOne = "POCS parameters shoudl be 1x1";
}  // namespace edgestep

namespace pdsmooth {
constexpr const char* kIdentifier = "CBCT:CUDA:TVdenoising";
constexpr const char* kLabelFormat = "%s \n";
constexpr const char* kUsage = "Usage: out = pdsmooth(img) or out = pdsmooth(img, lambda, ng)";
constexpr const char* kOnlyOneParameter = "Only 1 TV hyperparemter inputed";
constexpr const char* kParametersNotOneByOne = "TV parameters shoudl be 1x1";
}  // namespace pdsmooth

namespace rofsolve {
constexpr const char* kIdentifier = "tvreg:rofsolve";
constexpr const char* kLabelFormat = "%s \n";
constexpr const char* kUsage =
    "Usage: out = rofsolve(img, lambda), rofsolve(img, lambda, tol, max_iter) or [out, info, p] = rofsolve(...)";
constexpr const char* kTooManyOutputs = "Too many output arguments: [out, info, p] = rofsolve(...)";
constexpr const char* kDualOfOneVolume =
    "The dual field is that of one volume: give a 2-D or 3-D img without 'slices' to take or return it";
constexpr const char* kDualClass = "dual must be a real single or double array (the p of an earlier call)";
constexpr const char* kParametersNotOneByOne = "rofsolve parameters must be 1x1";
}  // namespace rofsolve

namespace estimate_sigma {
constexpr const char* kIdentifier = "tvreg:estimate_sigma";
constexpr const char* kUsage = "Usage: sigma = estimate_sigma(img)";
}  // namespace estimate_sigma

namespace tv_info {
constexpr const char* kIdentifier = "tvreg:tv_info";
constexpr const char* kUsage = "Usage: tv_info() or info = tv_info()";
}  // namespace tv_info

}  // namespace texts
