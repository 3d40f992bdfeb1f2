// The divider's floor: the time per voxel that the correctly rounded divisions and square
// roots of one iteration take by themselves, on data in cache, with the same threads.
//   divider DIVISIONS   prints seconds per voxel for DIVISIONS (3, 5 or 8) divisions and one
// square root (a descent step needs 5 and 1, edgestep 8 and 1, a primal-dual iteration 3 and 1).
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Each voxel: one square root and D independent quotients by it.
template <int D>
__attribute__((always_inline)) inline float run_fixed(float* a, float* b, int64_t n, int repeats)
{
    float keep = 0.0f;
    for (int r = 0; r < repeats; ++r) {
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) {
            const float length = std::sqrt(a[i]) + 1e-8f;
            float sum = 0.0f;
            for (int d = 0; d < D; ++d) {
                sum += (b[i] + static_cast<float>(d)) / length;
            }
            b[i] = sum * 1e-3f;
        }
        keep += b[r % n];
    }
    return keep;
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float run(float* a, float* b, int64_t n,
                                                                                        int divisions, int repeats)
{
    switch (divisions) {
    case 3:
        return run_fixed<3>(a, b, n, repeats);
    case 5:
        return run_fixed<5>(a, b, n, repeats);
    default:
        return run_fixed<8>(a, b, n, repeats);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int divisions = argc > 1 ? std::atoi(argv[1]) : 5;
    const int64_t n = 4096;  // per thread, in L1/L2
    const int repeats = 4000;
    double seconds = 0.0;
    float keep = 0.0f;
#pragma omp parallel reduction(max : seconds) reduction(+ : keep)
    {
        std::vector<float> a(n, 2.0f), b(n, 1.0f);
        run(a.data(), b.data(), n, divisions, 10);
#pragma omp barrier
        const auto start = std::chrono::steady_clock::now();
        keep += run(a.data(), b.data(), n, divisions, repeats);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double voxels = static_cast<double>(n) * repeats * omp_get_max_threads();
    std::printf("%.6g %g\n", seconds / voxels, keep);
    return 0;
}
