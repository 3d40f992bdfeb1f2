// The noise estimate against the median of the Haar coefficients computed the plain way
// (every block, sorted, in double precision), on volumes spanning one, two and three axes;
// the same bits for any thread count; structure it ignores; its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tvreg/tvreg.h"

namespace {

struct Shape {
    int64_t nx;
    int64_t ny;
    int64_t nz;
};

// Gaussian noise of standard deviation sigma on a ball of 10 sigma.
std::vector<float> noisy_ball(const Shape& s, double sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<float> v(static_cast<size_t>(s.nx * s.ny * s.nz));
    for (int64_t z = 0; z < s.nz; ++z) {
        for (int64_t y = 0; y < s.ny; ++y) {
            for (int64_t x = 0; x < s.nx; ++x) {
                const double r2 =
                    std::pow(x - s.nx / 2.0, 2) + std::pow(y - s.ny / 2.0, 2) + std::pow(z - s.nz / 2.0, 2);
                v[static_cast<size_t>((z * s.ny + y) * s.nx + x)] =
                    static_cast<float>((r2 < 100.0 ? 10.0 * sigma : 0.0) + noise(rng));
            }
        }
    }
    return v;
}

// The estimate by its definition: the median magnitude of the differences of differences
// along every axis of 2 voxels or more, at every block, over 0.6745 sqrt(2^axes).
double plain_estimate(const std::vector<float>& v, const Shape& s)
{
    const int64_t extents[3] = {s.nx, s.ny, s.nz};
    const int64_t strides[3] = {1, s.nx, s.nx * s.ny};
    std::vector<int64_t> used;
    for (int k = 0; k < 3; ++k) {
        if (extents[k] >= 2) {
            used.push_back(k);
        }
    }
    std::vector<double> magnitudes;
    for (int64_t z = 0; z + (s.nz >= 2) < s.nz; ++z) {
        for (int64_t y = 0; y + (s.ny >= 2) < s.ny; ++y) {
            for (int64_t x = 0; x + (s.nx >= 2) < s.nx; ++x) {
                double c = 0.0;
                for (int corner = 0; corner < (1 << used.size()); ++corner) {
                    int64_t at = (z * s.ny + y) * s.nx + x;
                    int ones = 0;
                    for (size_t k = 0; k < used.size(); ++k) {
                        if (corner >> k & 1) {
                            at += strides[used[k]];
                            ++ones;
                        }
                    }
                    const int sign = (static_cast<int>(used.size()) - ones) % 2 == 0 ? 1 : -1;
                    c += sign * static_cast<double>(v[static_cast<size_t>(at)]);
                }
                magnitudes.push_back(std::fabs(c));
            }
        }
    }
    std::sort(magnitudes.begin(), magnitudes.end());
    const size_t m = magnitudes.size();
    const double median = m % 2 == 1 ? magnitudes[m / 2] : 0.5 * (magnitudes[m / 2 - 1] + magnitudes[m / 2]);
    return median / (0.6744897501960817 * std::sqrt(std::pow(2.0, static_cast<double>(used.size()))));
}

double estimate_on(const std::vector<float>& v, const Shape& s, int threads)
{
    tvreg::set_cpu_threads(threads);
    const double sigma = tvreg::estimate_sigma(tvreg::VolumeView{v.data(), s.nx, s.ny, s.nz});
    tvreg::set_cpu_threads(0);
    return sigma;
}

}  // namespace

TEST(NoiseEstimate, IsTheMedianOfTheCoefficientsWithTheSameBitsOnAnyThreads)
{
    // Three axes with odd extents and a plane, both over several threads (a thread per 32768
    // voxels), planes across the other pairs of axes, and lines.
    const std::vector<Shape> shapes = {{81, 67, 43}, {640, 480, 1}, {1, 57, 45}, {39, 1, 52}, {1, 300, 1}, {2, 2, 2}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.nx << " x " << s.ny << " x " << s.nz);
        const std::vector<float> v = noisy_ball(s, 0.003, 7);
        const double one = estimate_on(v, s, 1);
        // The median is interpolated inside a histogram bin of at most 0.8 % of its values.
        EXPECT_NEAR(one, plain_estimate(v, s), plain_estimate(v, s) / 128);
        EXPECT_EQ(one, estimate_on(v, s, 4));
        EXPECT_EQ(one, estimate_on(v, s, 13));
    }
}

TEST(NoiseEstimate, FindsTheNoiseOfALargeVolumeAndNothingOnRampsAndFlatRegions)
{
    const Shape s{96, 80, 64};
    EXPECT_NEAR(estimate_on(noisy_ball(s, 0.002, 3), s, 0), 0.002, 0.002 * 0.02);
    // Integers, so that the differences are exact: a ramp along every axis, a step along
    // each axis.
    std::vector<float> ramp(static_cast<size_t>(s.nx * s.ny * s.nz));
    for (int64_t z = 0; z < s.nz; ++z) {
        for (int64_t y = 0; y < s.ny; ++y) {
            for (int64_t x = 0; x < s.nx; ++x) {
                ramp[static_cast<size_t>((z * s.ny + y) * s.nx + x)] =
                    static_cast<float>(x + 2 * y - 3 * z + (x > 40 ? 100 : 0) + (z < 9 ? 50 : 0));
            }
        }
    }
    EXPECT_EQ(estimate_on(ramp, s, 0), 0.0);
}

TEST(NoiseEstimate, RefusesNonFiniteVoxelsVolumesTooSmallAndDeviceMemory)
{
    const Shape s{20, 10, 6};
    std::vector<float> v = noisy_ball(s, 1.0, 1);
    v[(3 * 10 + 4) * 20 + 19] = std::numeric_limits<float>::infinity();
    v[(5 * 10 + 9) * 20 + 0] = std::numeric_limits<float>::quiet_NaN();
    try {
        tvreg::estimate_sigma(tvreg::VolumeView{v.data(), s.nx, s.ny, s.nz});
        FAIL() << "the non-finite voxels were not refused";
    } catch (const tvreg::NonFiniteVolume& e) {
        EXPECT_EQ(e.count, 2);
        EXPECT_EQ(e.x, 19);
        EXPECT_EQ(e.y, 4);
        EXPECT_EQ(e.z, 3);
    }
    const float one = 1.0f;
    for (const Shape& tiny : {Shape{1, 1, 1}, Shape{0, 4, 4}, Shape{4, 4, 0}}) {
        EXPECT_THROW(tvreg::estimate_sigma(tvreg::VolumeView{&one, tiny.nx, tiny.ny, tiny.nz}), std::invalid_argument);
    }
    EXPECT_THROW(tvreg::estimate_sigma(tvreg::VolumeView{v.data(), s.nx, s.ny, s.nz, tvreg::Memory::Device}),
                 std::invalid_argument);
}
