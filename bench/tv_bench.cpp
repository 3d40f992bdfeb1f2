// Times one module's CPU backend on an n x n x n volume per iteration, and what a call
// costs beyond its iterations, with the triad bandwidth measured beside every call.
//   tv_bench MODULE N ITERATIONS REPEATS   MODULE: gradstep, edgestep, pdsmooth or rofsolve
// Each repeat times a driver's call of ITERATIONS iterations (at least 200) and one of 10,
// then the API's 10-iteration call without a workspace and through one, each after a triad
// pass. The difference of the drivers' best times over the difference of the iterations is
// the cost of an iteration alone: the fields' allocation and first touch, which every call
// without a workspace pays, cancel out. The workspace's first call, outside the timing,
// maps its fields; its timed calls show what a call in a loop of calls costs, and that call
// less 10 iterations at that cost is its fixed cost (the scans of the volume and of the
// result, the dual fields set to zero, rofsolve's gap at the start): the line through the
// two calls of the drivers, continued to no iterations, where an error in the long call's
// time moves it by a twentieth as much.
// Prints: module n threads seconds_per_iteration triad_bytes_per_second
//         seconds_per_10_iteration_call extra_volumes seconds_of_the_api_call
//         seconds_of_the_call_through_a_workspace triad_sample iterations_per_sweep
// (the last: the iterations pdsmooth's and rofsolve's sweeps run while their planes are in
// cache, chosen from the cache and the volume; 1 for the other modules).
#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "tvreg/tvreg.h"
#include "cpu/cpu_drivers.h"
#include "cpu/cpu_threads.h"
#include "cpu/pdsmooth_sweep.h"
#include "triad.h"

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

// Runs a call of the module and returns the iterations it ran.
int32_t run_module(const std::string& module, const float* img, float* dst, const int64_t* size, int32_t iterations)
{
    if (module == "gradstep") {
        pocs_tv_cpu(img, dst, 0.05f, tvreg::kUnitSpacing.data(), size, iterations);
    } else if (module == "edgestep") {
        aw_pocs_tv_cpu(img, dst, 0.05f, tvreg::kUnitSpacing.data(), size, iterations, 0.005f);
    } else if (module == "pdsmooth") {
        tvdenoising_cpu(img, dst, tvreg::SmoothParams{300.0f, iterations}, size);
    } else {
        // A tolerance no run reaches, so that it runs every iteration and its gap every 10.
        return rofsolve_cpu(img, dst, tvreg::RofParams{300.0f, 1e-30f, iterations}, size).iterations;
    }
    return iterations;
}

double seconds_of(const std::string& module, const float* img, float* dst, const int64_t* size, int32_t iterations,
                  int32_t& ran)
{
    const auto start = std::chrono::steady_clock::now();
    ran = run_module(module, img, dst, size, iterations);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same call through the API, as the front ends make it (the volume's scan, the
// result's), on the fields of `workspace` (null: the call's own).
double api_seconds_of(const std::string& module, const float* img, float* dst, int64_t n, int32_t iterations,
                      tvreg::Workspace* workspace)
{
    const tvreg::VolumeView v{img, n, n, n};
    const auto start = std::chrono::steady_clock::now();
    if (module == "gradstep") {
        const tvreg::DescentParams p = tvreg::gradstep_params(0.05, iterations);
        workspace != nullptr ? workspace->gradstep(v, dst, p) : tvreg::gradstep(v, dst, p);
    } else if (module == "edgestep") {
        const tvreg::EdgeParams p = tvreg::edgestep_params(0.05, iterations, 0.005);
        workspace != nullptr ? workspace->edgestep(v, dst, p) : tvreg::edgestep(v, dst, p);
    } else if (module == "pdsmooth") {
        const tvreg::SmoothParams p = tvreg::pdsmooth_params(300.0, iterations);
        workspace != nullptr ? workspace->pdsmooth(v, dst, p) : tvreg::pdsmooth(v, dst, p);
    } else {
        const tvreg::RofParams p = tvreg::rofsolve_params(300.0, 1e-30, iterations);
        workspace != nullptr ? workspace->rofsolve(v, dst, p) : tvreg::rofsolve(v, dst, p);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    constexpr int32_t kShortCall = 10;
    if (module != "gradstep" && module != "edgestep" && module != "pdsmooth" && module != "rofsolve") {
        std::fprintf(stderr, "unknown module %s\n", module.c_str());
        return 2;
    }
    if (iterations < 200 || repeats < 1) {
        std::fprintf(stderr, "at least 200 iterations per call and one repeat\n");
        return 2;
    }
    const int64_t voxels = n * n * n;
    const int64_t size[3] = {n, n, n};
    std::unique_ptr<float[]> img(new float[voxels]);
    std::unique_ptr<float[]> dst(new float[voxels]);
    fill_phantom(img.get(), n);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < voxels; ++i)
        dst[i] = 0.0f;
    Triad triad;

    int32_t ran = 0;
    const long rss_before = peak_rss_kib();
    seconds_of(module, img.get(), dst.get(), size, kShortCall, ran);
    const double extra_volumes = (peak_rss_kib() - rss_before) * 1024.0 / (4.0 * voxels);
    double bandwidth = 0.0;
    double best_long = 1e300;
    double best_short = 1e300;
    double best_api = 1e300;
    double best_kept = 1e300;
    int32_t long_ran = 0;
    int32_t short_ran = 0;
    tvreg::Workspace workspace;
    api_seconds_of(module, img.get(), dst.get(), n, kShortCall, &workspace);
    for (int r = 0; r < repeats; ++r) {
        bandwidth = std::max(bandwidth, triad.best_bandwidth(1));
        best_long = std::min(best_long, seconds_of(module, img.get(), dst.get(), size, iterations, long_ran));
        bandwidth = std::max(bandwidth, triad.best_bandwidth(1));
        best_short = std::min(best_short, seconds_of(module, img.get(), dst.get(), size, kShortCall, short_ran));
        bandwidth = std::max(bandwidth, triad.best_bandwidth(1));
        best_api = std::min(best_api, api_seconds_of(module, img.get(), dst.get(), n, kShortCall, nullptr));
        bandwidth = std::max(bandwidth, triad.best_bandwidth(1));
        best_kept = std::min(best_kept, api_seconds_of(module, img.get(), dst.get(), n, kShortCall, &workspace));
    }
    const double per_iteration = (best_long - best_short) / (long_ran - short_ran);
    const bool swept = module == "pdsmooth" || module == "rofsolve";
    const int swept_fields = module == "pdsmooth" ? smooth_swept_fields(false) : rof_swept_fields(false);
    const int32_t per_sweep =
        swept ? sweep_block(Extents{n, n, n}, swept_fields, cpu_team_limit(voxels)).iterations : 1;
    std::printf("%s %lld %d %.9g %.6g %.9g %.3f %.9g %.9g %g %d\n", module.c_str(), static_cast<long long>(n),
                omp_get_max_threads(), per_iteration, bandwidth, best_short, extra_volumes, best_api, best_kept,
                triad.sample(), per_sweep);
    return 0;
}
