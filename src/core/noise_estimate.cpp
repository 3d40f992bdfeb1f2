// The noise estimate of the API: the median of the finest diagonal Haar coefficients'
// magnitudes over the volumes, scaled to the standard deviation of Gaussian noise.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tvreg/tvreg.h"
#include "cpu/cpu_scan.h"
#include "cpu/noise_estimate.h"
#include "math/noise_estimate.h"

namespace tvreg {
namespace {

// The volume's voxels as floats: itself, or its doubles rounded into `copy`.
const float* floats_of(const BatchView& img, int64_t volume, int64_t n, std::vector<float>& copy)
{
    if (img.precision == Precision::Single) {
        return static_cast<const float*>(img.data) + volume * n;
    }
    const double* d = static_cast<const double*>(img.data) + volume * n;
    copy.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        copy[static_cast<size_t>(i)] = static_cast<float>(d[i]);
    }
    return copy.data();
}

// Refuses the batch as the modules do: the count of its NaN and infinite values (as
// floats), the first one's volume and its place there.
[[noreturn]] void refuse_non_finite_batch(const BatchView& img, int64_t n)
{
    const detail::NonFiniteScan scan =
        img.precision == Precision::Double
            ? detail::scan_non_finite(static_cast<const double*>(img.data), n * img.count)
            : detail::scan_non_finite(static_cast<const float*>(img.data), n * img.count);
    const int64_t at = scan.first % n;
    throw NonFiniteVolume(scan.count, at % img.nx, at / img.nx % img.ny, at / (img.nx * img.ny), scan.first / n);
}

}  // namespace

double estimate_sigma(BatchView img)
{
    if (img.memory == Memory::Device) {
        throw std::invalid_argument("the noise estimate takes a volume in host memory");
    }
    const detail::Extents e{img.nx, img.ny, img.nz};
    if (e.nx <= 0 || e.ny <= 0 || e.nz <= 0 || img.count <= 0 || (e.nx < 2 && e.ny < 2 && e.nz < 2)) {
        throw std::invalid_argument("the noise estimate needs a volume of 2 or more voxels along some axis");
    }
    const int64_t n = detail::voxel_count(e);
    detail::CoefficientHistogram histogram(e);
    std::vector<float> copy;
    for (int64_t k = 0; k < img.count; ++k) {
        histogram.add(floats_of(img, k, n, copy), e.nz);
    }
    const detail::CoefficientMedian m = histogram.median();
    if (m.non_finite > 0) {
        refuse_non_finite_batch(img, n);
    }
    return detail::sigma_from_median(m.median, m.axes);
}

double estimate_sigma(VolumeView img)
{
    return estimate_sigma(BatchView{img.data, img.nx, img.ny, img.nz, 1, img.memory});
}

}  // namespace tvreg
