// Times one module's CPU backend on an n x n x n volume and reports the memory it takes
// beyond the caller's two volumes.
//   tv_bench MODULE N ITERATIONS REPEATS   MODULE: gradstep, edgestep or pdsmooth
// Prints: module n threads seconds_per_iteration extra_volumes
#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "cpu/cpu_drivers.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_drivers.h"

using namespace tvreg::detail;

namespace {

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A noisy piecewise-constant volume in CT units (mm^-1).
void fill_phantom(float* v, int64_t n)
{
#pragma omp parallel
    {
        std::mt19937 rng(12345u + static_cast<unsigned>(omp_get_thread_num()));
        std::normal_distribution<float> noise(0.0f, 0.002f);
#pragma omp for schedule(static)
        for (int64_t z = 0; z < n; ++z)
            for (int64_t y = 0; y < n; ++y)
                for (int64_t x = 0; x < n; ++x) {
                    const bool inside = (x - n / 2) * (x - n / 2) + (y - n / 2) * (y - n / 2) < n * n / 5;
                    const bool insert = x > n / 3 && x < n / 2 && z > n / 4 && z < n / 2;
                    v[(z * n + y) * n + x] = (inside ? 0.02f : 0.0f) + (insert ? 0.008f : 0.0f) + noise(rng);
                }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tv_bench MODULE N ITERATIONS REPEATS\n");
        return 2;
    }
    const std::string module = argv[1];
    const int64_t n = std::atoll(argv[2]);
    const int32_t iterations = std::atoi(argv[3]);
    const int repeats = std::atoi(argv[4]);
    const int64_t voxels = n * n * n;
    const int64_t size[3] = {n, n, n};
    std::unique_ptr<float[]> img(new float[voxels]);
    std::unique_ptr<float[]> dst(new float[voxels]);
    fill_phantom(img.get(), n);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < voxels; ++i)
        dst[i] = 0.0f;

    auto run = [&] {
        if (module == "gradstep") {
            pocs_tv_cpu(img.get(), dst.get(), 0.05f, tvreg::kUnitSpacing.data(), size, iterations);
        } else if (module == "edgestep") {
            aw_pocs_tv_cpu(img.get(), dst.get(), 0.05f, tvreg::kUnitSpacing.data(), size, iterations, 0.005f);
        } else if (module == "pdsmooth") {
            tvdenoising_cpu(img.get(), dst.get(), tvreg::SmoothParams{300.0f, iterations}, size);
        } else {
            std::fprintf(stderr, "unknown module %s\n", module.c_str());
            std::exit(2);
        }
    };
    const long rss_before = peak_rss_kib();
    run();
    const double extra_volumes = (peak_rss_kib() - rss_before) * 1024.0 / (4.0 * voxels);
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%s %lld %d %.9g %.3f\n", module.c_str(), static_cast<long long>(n), omp_get_max_threads(),
                best / iterations, extra_volumes);
    return 0;
}
