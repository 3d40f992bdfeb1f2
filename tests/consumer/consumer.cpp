// A program of another project that uses the installed library: one call of each module on
// a fixed volume, the bits of each result as a digest.
#include <tvreg/tvreg.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

uint64_t digest(const std::vector<float>& v)
{
    uint64_t hash = 14695981039346656037ull;
    for (const float f : v) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        hash = (hash ^ bits) * 1099511628211ull;
    }
    return hash;
}

}  // namespace

int main()
{
    const int64_t nx = 13, ny = 11, nz = 7;
    std::vector<float> img(nx * ny * nz);
    for (size_t i = 0; i < img.size(); ++i) {
        img[i] = static_cast<float>((i * 7919) % 13) / 13.0f;
    }
    const tvreg::VolumeView v{img.data(), nx, ny, nz};
    std::vector<float> out(img.size());
    tvreg::gradstep(v, out.data(), tvreg::gradstep_params(0.5, 3));
    std::printf("gradstep %016" PRIx64 "\n", digest(out));
    tvreg::edgestep(v, out.data(), tvreg::edgestep_params(0.5, 3, 0.3));
    std::printf("edgestep %016" PRIx64 "\n", digest(out));
    tvreg::pdsmooth(v, out.data(), tvreg::pdsmooth_params(4.0, 5));
    std::printf("pdsmooth %016" PRIx64 "\n", digest(out));
    const tvreg::RofInfo info = tvreg::rofsolve(v, out.data(), tvreg::rofsolve_params(4.0, 1e-3, 50));
    std::printf("rofsolve %016" PRIx64 " %d\n", digest(out), info.iterations);
    return 0;
}
