// The edge weights' own cost: the time per voxel of its three weights (a division, a square
// and the exponential each), on data in cache, with the same threads. edgestep does this on
// top of all of gradstep's work, so its time is at least gradstep's plus this.
//   weights   prints seconds per voxel
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "math/edge_weight.h"

using namespace tvreg::detail;

namespace {

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float run(const float* z, const float* y,
                                                                                        const float* x, float* w,
                                                                                        int64_t n, int repeats)
{
    const EdgeWeight weight{0.005f};
    float keep = 0.0f;
    for (int r = 0; r < repeats; ++r) {
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) {
            w[i] = (weight(z[i]) + weight(y[i])) + weight(x[i]);
        }
        keep += w[r % n];
    }
    return keep;
}

}  // namespace

int main()
{
    const int64_t n = 4096;  // per thread, in L1/L2
    const int repeats = 2000;
    double seconds = 0.0;
    float keep = 0.0f;
#pragma omp parallel reduction(max : seconds) reduction(+ : keep)
    {
        std::vector<float> z(n), y(n), x(n), w(n);
        for (int64_t i = 0; i < n; ++i) {
            z[i] = static_cast<float>(i) * 3e-6f;
            y[i] = -static_cast<float>(i) * 2e-6f;
            x[i] = static_cast<float>(n - i) * 5e-6f;
        }
        run(z.data(), y.data(), x.data(), w.data(), n, 10);
#pragma omp barrier
        const auto start = std::chrono::steady_clock::now();
        keep += run(z.data(), y.data(), x.data(), w.data(), n, repeats);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double voxels = static_cast<double>(n) * repeats * omp_get_max_threads();
    std::printf("%.6g %g\n", seconds / voxels, keep);
    return 0;
}
