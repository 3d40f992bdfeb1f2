// The labels of the GPU drivers' checks: a failed CUDA call or launch throws TvError with
// the label of its step. They are kept exactly as the modules have always shown them,
// spelling slips included, because callers match on them.
#pragma once

namespace tvreg::detail::labels {

// The scan of a volume in device memory for NaN and infinite voxels, which takes the place
// of reading it from the host: every module's upload label.
constexpr const char* kScanImage = "Memory Malloc and Memset: SRC";

// The normalised descent (gradstep and edgestep).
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

// Checks of gradstep that edgestep does not make. The step, one kernel, reports with the
// label of the division, the first of the three operations it does.
namespace gradstep {
constexpr const char* kAllocateImage = "Malloc Image error";
constexpr const char* kDivide = "Division error";
}  // namespace gradstep

namespace pdsmooth {
constexpr const char* kUploadImage = "Memory Malloc and Memset: SRC";
constexpr const char* kCopyToU = "Memory Malloc and Memset: U";
constexpr const char* kZeroPx = "Memory Malloc and Memset: PX";
constexpr const char* kZeroPy = "Memory Malloc and Memset: PY";
constexpr const char* kZeroPz = "Memory Malloc and Memset: PZ";
constexpr const char* kIterations = "TV minimization";
constexpr const char* kDownloadResult = "Copy result back";
constexpr const char* kUploadWeights = "Memory Malloc and Memset: LAMBDA";
}  // namespace pdsmooth

namespace rofsolve {
constexpr const char* kUploadImage = "Memory Malloc and Memset: SRC";
constexpr const char* kCopyToU = "Memory Malloc and Memset: U";
constexpr const char* kZeroP = "Memory Malloc and Memset: P";
constexpr const char* kAllocateGap = "Memory Malloc and Memset: GAP";
constexpr const char* kGap = "Duality gap";
constexpr const char* kGapDownload = "cudaMemcpy";
constexpr const char* kIterations = "TV minimization";
constexpr const char* kDownloadResult = "Copy result back";
constexpr const char* kUploadDual = "Copy dual field";
constexpr const char* kDownloadDual = "Copy dual field back";
constexpr const char* kKeepDual = "Memory Malloc and Memset: kept dual field";
constexpr const char* kUploadWeights = "Memory Malloc and Memset: LAMBDA";
}  // namespace rofsolve

// A batch of doubles in device memory: its copy as floats and the result's as doubles.
constexpr const char* kConvertPrecision = "Precision conversion";

// A volume split over several devices: the copies of the planes at the slabs' boundaries.
namespace slabs {
constexpr const char* kHaloExchange = "Halo exchange";
}  // namespace slabs

}  // namespace tvreg::detail::labels
