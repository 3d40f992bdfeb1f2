#include "cpu/noise_estimate.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu/cpu_isa.h"
#include "cpu/cpu_threads.h"
#include "math/noise_estimate.h"

namespace tvreg::detail {

namespace {

// A magnitude's bin: its top 16 bits (the sign bit is clear), 8 exponent bits and the 7
// leading bits of the mantissa, so that a bin spans at most 0.8 % of its values and the
// bins are in the order of the values. Bins from 0x7f80 on hold NaN and infinities.
constexpr int kBinShift = 16;
constexpr int64_t kBins = int64_t{1} << (31 - kBinShift);
constexpr int64_t kFirstNonFiniteBin = 0x7f800000 >> kBinShift;

inline uint32_t magnitude_bits(float c)
{
    uint32_t bits;
    std::memcpy(&bits, &c, sizeof bits);
    return bits & 0x7fffffffu;
}

inline float float_of_bits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The axes of 2 voxels or more, as the strides of their neighbours (x first).
struct BlockAxes {
    int count = 0;
    int64_t stride[3] = {0, 0, 0};
};

BlockAxes block_axes(const Extents& e)
{
    BlockAxes a;
    const int64_t extents[3] = {e.nx, e.ny, e.nz};
    const int64_t strides[3] = {1, row_stride(e), plane_stride(e)};
    for (int k = 0; k < 3; ++k) {
        if (extents[k] >= 2) {
            a.stride[a.count++] = strides[k];
        }
    }
    return a;
}

// Coefficients computed at once before they are binned, so that their loop vectorises.
constexpr int64_t kChunk = 1024;

// The coefficients of the blocks whose first voxels are p[0], ..., p[count - 1].
TV_CPU_CLONES void chunk_coefficients(const float* p, int64_t count, const BlockAxes& a, float* c)
{
    switch (a.count) {
    case 1:
#pragma omp simd
        for (int64_t i = 0; i < count; ++i) {
            c[i] = haar_difference(p + i, a.stride[0]);
        }
        break;
    case 2:
#pragma omp simd
        for (int64_t i = 0; i < count; ++i) {
            c[i] = haar_diagonal(p + i, a.stride[0], a.stride[1]);
        }
        break;
    default:
#pragma omp simd
        for (int64_t i = 0; i < count; ++i) {
            c[i] = haar_diagonal(p + i, a.stride[0], a.stride[1], a.stride[2]);
        }
        break;
    }
}

// The median of the magnitudes a histogram counts (their finite bins), interpolated
// linearly inside the bin that holds it; 0 in the first bin, which holds zeros and the
// smallest subnormals.
double median_of(const std::vector<uint64_t>& histogram)
{
    uint64_t total = 0;
    for (int64_t b = 0; b < kFirstNonFiniteBin; ++b) {
        total += histogram[b];
    }
    const double half = 0.5 * static_cast<double>(total);
    double below = 0.0;
    for (int64_t b = 0; b < kFirstNonFiniteBin; ++b) {
        const double count = static_cast<double>(histogram[b]);
        if (count > 0.0 && below + count >= half) {
            if (b == 0) {
                return 0.0;
            }
            const double low = float_of_bits(static_cast<uint32_t>(b) << kBinShift);
            const double high = float_of_bits(static_cast<uint32_t>(b + 1) << kBinShift);
            return low + (high - low) * (half - below) / count;
        }
        below += count;
    }
    return 0.0;
}

}  // namespace

CoefficientHistogram::CoefficientHistogram(const Extents& whole) : whole_(whole), counts_(kBins, 0) {}

void CoefficientHistogram::add(const float* v, int64_t planes)
{
    const Extents e{whole_.nx, whole_.ny, planes};
    const BlockAxes a = block_axes(whole_);
    // Blocks start at every voxel but the last along each axis they span.
    const int64_t bx = e.nx >= 2 ? e.nx - 1 : e.nx;
    const int64_t by = e.ny >= 2 ? e.ny - 1 : e.ny;
    const int64_t bz = whole_.nz >= 2 ? e.nz - 1 : e.nz;
    const int64_t rows = by * std::max<int64_t>(bz, 0);
#pragma omp parallel num_threads(cpu_team_size(rows* e.nx))
    {
        std::vector<uint64_t> mine(kBins, 0);
        std::vector<float> c(kChunk);
#pragma omp for schedule(static)
        for (int64_t r = 0; r < rows; ++r) {
            const float* row = v + voxel_index(0, r % by, r / by, e);
            for (int64_t x = 0; x < bx; x += kChunk) {
                const int64_t count = std::min(kChunk, bx - x);
                chunk_coefficients(row + x, count, a, c.data());
                for (int64_t i = 0; i < count; ++i) {
                    ++mine[magnitude_bits(c[i]) >> kBinShift];
                }
            }
        }
#pragma omp critical
        for (int64_t b = 0; b < kBins; ++b) {
            counts_[b] += mine[b];
        }
    }
}

CoefficientMedian CoefficientHistogram::median() const
{
    uint64_t non_finite = 0;
    for (int64_t b = kFirstNonFiniteBin; b < kBins; ++b) {
        non_finite += counts_[b];
    }
    return CoefficientMedian{median_of(counts_), block_axes(whole_).count, static_cast<int64_t>(non_finite)};
}

}  // namespace tvreg::detail
