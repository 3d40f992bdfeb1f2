// The texts users and their scripts see from each module: error identifiers, usage lines,
// messages and the labels of failed GPU checks. They are kept exactly as the modules have
// always shown them, spelling slips included, because callers match on them.
#pragma once

namespace texts {

// Shared by the MEX gateways.
constexpr const char* kTooManyInputs = "Too many imput argumets";
constexpr const char* kImageNot3d = "Image is not 3D";
constexpr const char* kOutOfMemory = "Out of memory";
constexpr const char* kInterrupted = "Interrupted by the user";

// Labels of the checks of the normalised descent on the GPU (gradstep and edgestep).
namespace descent {
constexpr const char* kUploadImage = "Memory Malloc and Memset: SRC";
constexpr const char* kAllocateGradient = "Memory Malloc and Memset: TV";
constexpr const char* kAllocateNormPartials = "Memory Malloc and Memset: NORMAux";
constexpr const char* kGradient = "Gradient";
constexpr const char* kFirstReduction = "reduce1";
constexpr const char* kSecondReduction = "reduce2";
constexpr const char* kNormDownload = "cudaMemcpy";
constexpr const char* kIterations = "TV minimization";
constexpr const char* kDownloadResult = "Copy result back";
constexpr const char* kFree = "Memory free";
}  // namespace descent

namespace gradstep {
constexpr const char* kIdentifier = "err";
constexpr const char* kLabelFormat = "ERROR in: %s \n";
constexpr const char* kUsage = "Usage: out = gradstep(img) or out = gradstep(img, alpha, ng)";
constexpr const char* kOnlyOneParameter = "Only 1 POCS hyperparemter inputed";
constexpr const char* kParametersNotOneByOne = "POCS parameters shoudl be 1x1";
// Checks that edgestep does not make.
constexpr const char* kAllocateImage = "Malloc Image error";
constexpr const char* kGradientCopy = "Copy from gradient call error";
constexpr const char* kDivide = "Division error";
constexpr const char* kMultiply = "Multiplication error";
constexpr const char* kSubtract = "Substraction error";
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
constexpr const char* kUploadImage = "Memory Malloc and Memset: SRC";
constexpr const char* kCopyToU = "Memory Malloc and Memset: U";
constexpr const char* kZeroPx = "Memory Malloc and Memset: PX";
constexpr const char* kZeroPy = "Memory Malloc and Memset: PY";
constexpr const char* kZeroPz = "Memory Malloc and Memset: PZ";
constexpr const char* kIterations = "TV minimization";
constexpr const char* kDownloadResult = "Copy result back";
}  // namespace pdsmooth

namespace rofsolve {
constexpr const char* kIdentifier = "tvreg:rofsolve";
constexpr const char* kLabelFormat = "%s \n";
constexpr const char* kUsage =
    "Usage: out = rofsolve(img, lambda), rofsolve(img, lambda, tol, max_iter) or [out, info] = rofsolve(...)";
constexpr const char* kTooManyOutputs = "Too many output arguments: [out, info] = rofsolve(...)";
constexpr const char* kParametersNotOneByOne = "rofsolve parameters must be 1x1";
constexpr const char* kUploadImage = "Memory Malloc and Memset: SRC";
constexpr const char* kCopyToU = "Memory Malloc and Memset: U";
constexpr const char* kCopyToUbar = "Memory Malloc and Memset: UBAR";
constexpr const char* kZeroP = "Memory Malloc and Memset: P";
constexpr const char* kAllocateGap = "Memory Malloc and Memset: GAP";
constexpr const char* kGap = "Duality gap";
constexpr const char* kGapDownload = "cudaMemcpy";
constexpr const char* kIterations = "TV minimization";
constexpr const char* kDownloadResult = "Copy result back";
}  // namespace rofsolve

}  // namespace texts
