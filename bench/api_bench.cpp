// Times one module called through the C++ API on a volume read from a raw float32 file, a
// new result buffer for every call (as a front end allocates its output array).
//   api_bench MODULE FILE NX NY NZ ITERATIONS REPEATS   MODULE: gradstep, edgestep or pdsmooth
// Prints the best seconds per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tvreg/tvreg.h"

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: api_bench MODULE FILE NX NY NZ ITERATIONS REPEATS\n");
        return 2;
    }
    const std::string module = argv[1];
    const int64_t nx = std::atoll(argv[3]), ny = std::atoll(argv[4]), nz = std::atoll(argv[5]);
    const double iterations = std::atof(argv[6]);
    const int repeats = std::atoi(argv[7]);
    const int64_t voxels = nx * ny * nz;
    std::unique_ptr<float[]> img(new float[voxels]);
    FILE* f = std::fopen(argv[2], "rb");
    if (f == nullptr || std::fread(img.get(), sizeof(float), voxels, f) != static_cast<size_t>(voxels)) {
        std::fprintf(stderr, "cannot read %lld floats from %s\n", static_cast<long long>(voxels), argv[2]);
        return 2;
    }
    std::fclose(f);
    const tvreg::VolumeView view{img.get(), nx, ny, nz};
    auto call = [&] {
        std::unique_ptr<float[]> dst(new float[voxels]);
        if (module == "gradstep") {
            tvreg::gradstep(view, dst.get(), tvreg::gradstep_params(0.05, iterations));
        } else if (module == "edgestep") {
            tvreg::edgestep(view, dst.get(), tvreg::edgestep_params(0.05, iterations, 0.005));
        } else {
            tvreg::pdsmooth(view, dst.get(), tvreg::pdsmooth_params(300.0, iterations));
        }
    };
    call();
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        call();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.9g\n", best);
    return 0;
}
