// Volumes whose per-voxel grid is larger than the device allows along y or z (65535
// blocks): each GPU thread then takes the voxels a whole grid further on, with the same
// bits. The stand-in's limit is lowered so that small volumes reach it.
#include <gtest/gtest.h>

#ifdef TV_SIM

#include <vector>

#include "cpu/cpu_drivers.h"
#include "gpu/gpu_drivers.h"
#include "reference.h"
#include "sim/tv_sim_control.h"

using namespace tvreg::detail;

namespace {

struct GridLimit {
    explicit GridLimit(unsigned blocks) { tv_sim_limit_grid_yz(blocks); }
    ~GridLimit() { tv_sim_limit_grid_yz(0); }
};

// The three modules on the GPU path and on the CPU, one after the other.
std::vector<float> run_modules(bool gpu, const ref::Volume& img)
{
    const int64_t size[3] = {img.nx, img.ny, img.nz};
    const float spacing[3] = {1.0f, 2.0f, 0.5f};
    const size_t n = img.v.size();
    std::vector<float> out(3 * n);
    (gpu ? pocs_tv_cuda : pocs_tv_cpu)(img.v.data(), out.data(), 0.3f, tvreg::kUnitSpacing.data(), size, 2,
                                       tvreg::run_to_the_end());
    (gpu ? aw_pocs_tv_cuda : aw_pocs_tv_cpu)(img.v.data(), out.data() + n, 0.3f, tvreg::kUnitSpacing.data(), size, 2,
                                             0.4f, tvreg::run_to_the_end());
    (gpu ? tvdenoising_cuda : tvdenoising_cpu)(img.v.data(), out.data() + 2 * n,
                                               tvreg::SmoothParams{4.0f, 3, {spacing[0], spacing[1], spacing[2]}}, size,
                                               tvreg::run_to_the_end());
    return out;
}

}  // namespace

TEST(GridLimit, VolumesBeyondTheLargestGridGiveTheSameBits)
{
    for (unsigned limit : {1u, 2u, 3u}) {
        GridLimit grid(limit);
        for (const ref::Volume& img : {ref::random_volume(7, 45, 33, 1), ref::random_volume(12, 31, 9, 2)}) {
            EXPECT_EQ(ref::first_mismatch(run_modules(true, img), run_modules(false, img)), -1)
                << img.nx << "x" << img.ny << "x" << img.nz << ", at most " << limit << " blocks along y and z";
        }
    }
}

#endif
