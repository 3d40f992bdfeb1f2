// The volumes and hyperparameters the modules take, and what rofsolve reports: the
// vocabulary the API and its drivers share.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace tvreg {

// Where a volume's floats are: in host memory, or in the memory of the current CUDA device
// (a pointer from cudaMalloc, or from CuPy, PyTorch or Numba on the GPU).
enum class Memory { Host, Device };

// A volume of nx * ny * nz floats, x varying fastest, then y, then z.
struct VolumeView {
    const float* data;
    int64_t nx;
    int64_t ny;
    int64_t nz;
    Memory memory = Memory::Host;
};

// The class of a batch's values: float, or double, which the modules round to float (the
// bits of a float copy), compute in single precision and write back as double.
enum class Precision { Single, Double };

// `count` volumes of nx * ny * nz values each, one after another in memory (x varying
// fastest, then y, then z, then the volume), each smoothed as if it were alone: a stack of
// independent volumes, or of 2-D images (nz = 1).
struct BatchView {
    const void* data;
    int64_t nx;
    int64_t ny;
    int64_t nz;
    int64_t count;
    Memory memory = Memory::Host;
    Precision precision = Precision::Single;
};

constexpr double kDefaultAlpha = 15.0;
constexpr double kDefaultLambda = 15.0;
constexpr double kDefaultIterations = 100.0;
// Differences well below this (noise in mm^-1 CT images, a few 1e-3) are smoothed almost
// fully; tissue edges of 1e-2 and more get weights below 2 %.
constexpr double kDefaultDelta = 0.005;

// The grid steps of a volume along x, y and z (the order of VolumeView's extents), each
// dividing every difference along its axis; unit steps are the voxel grid itself. Every
// module's parameters hold one, which voxel_spacing() makes from the values a user gives
// and every module call checks.
using VoxelSpacing = std::array<float, 3>;
constexpr VoxelSpacing kUnitSpacing{1.0f, 1.0f, 1.0f};

struct DescentParams {
    float alpha;
    int32_t ng;
    VoxelSpacing spacing = kUnitSpacing;
};

struct EdgeParams {
    float alpha;
    int32_t ng;
    float delta;
    VoxelSpacing spacing = kUnitSpacing;
};

// The norm of pdsmooth's and rofsolve's TV: the Euclidean length of the gradient at each
// voxel (isotropic), or the sum of its components' magnitudes (anisotropic, which favours
// edges along the axes).
enum class TvNorm { Isotropic, Anisotropic };

// pdsmooth and rofsolve keep their result in [lower, upper]; the defaults bound nothing.
constexpr float kNoLowerBound = -std::numeric_limits<float>::infinity();
constexpr float kNoUpperBound = std::numeric_limits<float>::infinity();

// lambda_map, when given, is a data weight per voxel in host memory (for volumes in device
// memory: in host memory or in their device's), of the volume's extents (a batch: of all
// its volumes, one after another), in place of lambda; the API checks each entry as lambda.
struct SmoothParams {
    float lambda;
    int32_t ng;
    VoxelSpacing spacing = kUnitSpacing;
    float lower = kNoLowerBound;
    float upper = kNoUpperBound;
    TvNorm norm = TvNorm::Isotropic;
    const float* lambda_map = nullptr;
};

// rofsolve stops once the duality gap is at most tol times the primal energy; a gap of
// 1e-4 leaves a CT volume well within its noise of the minimiser. At the data weights
// attenuation volumes take (a few hundred for values of 1e-2 per mm with noise of a few
// 1e-3) the iterations reach it in 400 to 500 steps at 128^3 and about 900 at 256^3, so
// max_iter bounds runs that cannot get there; info.gap says how far a run got.
constexpr double kDefaultRofTol = 1e-4;
constexpr double kDefaultRofMaxIter = 1000.0;

// lambda_map, when given, is a data weight per voxel in host memory (for volumes in device
// memory: in host memory or in their device's), of the volume's extents (a batch: of all
// its volumes, one after another), in place of lambda: the API checks it and sets lambda to
// its least entry, which sets the step sizes.
struct RofParams {
    float lambda;
    float tol;
    int32_t max_iter;
    VoxelSpacing spacing = kUnitSpacing;
    float lower = kNoLowerBound;
    float upper = kNoUpperBound;
    TvNorm norm = TvNorm::Isotropic;
    const float* lambda_map = nullptr;
};

// rofsolve's dual field in host memory, 3 * nx * ny * nz floats for a volume (a batch: one
// such field per volume, in the volumes' order): its x, y and z components one after
// another, each laid out as the volume. start is the field a run starts from (null: zero, a
// cold start) and result where the field of its result goes (null: nowhere); they may be
// the same buffer. A start within the unit ball at every voxel, such as a result of
// rofsolve on a volume of the same shape, starts the iterations near the minimiser of a
// volume close to the one it came from; its components on the last plane of their axis
// are taken as 0, where the gradient is 0, and the iterations project it into the ball.
struct RofDual {
    const float* start = nullptr;
    float* result = nullptr;
};

// How a rofsolve run ended: the iterations it ran and the relative duality gap of its
// result (the gap over the primal energy).
struct RofInfo {
    int32_t iterations;
    float gap;
};

}  // namespace tvreg
