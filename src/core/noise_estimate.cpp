// The noise estimate of the API: the median of the finest diagonal Haar coefficients'
// magnitudes over the volume, scaled to the standard deviation of Gaussian noise.
#include <stdexcept>

#include "tvreg/tvreg.h"
#include "cpu/cpu_scan.h"
#include "cpu/noise_estimate.h"
#include "math/noise_estimate.h"

namespace tvreg {

double estimate_sigma(VolumeView img)
{
    if (img.memory == Memory::Device) {
        throw std::invalid_argument("the noise estimate takes a volume in host memory");
    }
    const detail::Extents e{img.nx, img.ny, img.nz};
    if (e.nx <= 0 || e.ny <= 0 || e.nz <= 0 || (e.nx < 2 && e.ny < 2 && e.nz < 2)) {
        throw std::invalid_argument("the noise estimate needs a volume of 2 or more voxels along some axis");
    }
    const detail::CoefficientMedian m = detail::haar_coefficient_median(img.data, e);
    if (m.non_finite > 0) {
        const detail::NonFiniteScan scan = detail::scan_non_finite(img.data, detail::voxel_count(e));
        refuse_non_finite(scan.count, scan.first, e.nx, e.ny);
    }
    return detail::sigma_from_median(m.median, m.axes);
}

}  // namespace tvreg
