// The modules through the C++ API on fixed volumes (one block, several, and more
// blocks than the norm's second stage has threads), printed as a digest of the bits of
// each result. Another platform's build must print the same lines.
//   tvreg_smoke [EXPECTED_FILE]   with a file: exits 1 unless the lines match it
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"

namespace {

// Values in [0, 1) from a fixed linear congruential sequence, the same on every platform.
std::vector<float> volume(int64_t voxels, uint64_t seed)
{
    std::vector<float> v(static_cast<size_t>(voxels));
    uint64_t state = seed;
    for (float& x : v) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(state >> 40) / 16777216.0f;
    }
    return v;
}

// FNV-1a over the bits of the floats.
uint64_t digest(const std::vector<float>& v)
{
    uint64_t h = 1469598103934665603ull;
    for (float x : v) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        for (int k = 0; k < 4; ++k) {
            h = (h ^ ((bits >> (8 * k)) & 0xffu)) * 1099511628211ull;
        }
    }
    return h;
}

}  // namespace

int main(int argc, char** argv)
{
    struct Case {
        int64_t nx, ny, nz;
    };
    std::ostringstream out;
    for (const Case& c : {Case{7, 11, 13}, Case{40, 30, 20}, Case{130, 90, 100}}) {
        const std::vector<float> img = volume(c.nx * c.ny * c.nz, static_cast<uint64_t>(c.nx));
        const tvreg::VolumeView view{img.data(), c.nx, c.ny, c.nz};
        std::vector<float> dst(img.size());
        tvreg::gradstep(view, dst.data(), tvreg::gradstep_params(0.3, 4));
        out << c.nx << "x" << c.ny << "x" << c.nz << " gradstep " << std::hex << digest(dst) << std::dec << "\n";
        tvreg::edgestep(view, dst.data(), tvreg::edgestep_params(0.3, 4, 0.4));
        out << c.nx << "x" << c.ny << "x" << c.nz << " edgestep " << std::hex << digest(dst) << std::dec << "\n";
        tvreg::pdsmooth(view, dst.data(), tvreg::pdsmooth_params(4.0, 5));
        out << c.nx << "x" << c.ny << "x" << c.nz << " pdsmooth " << std::hex << digest(dst) << std::dec << "\n";
        const tvreg::RofInfo info = tvreg::rofsolve(view, dst.data(), tvreg::rofsolve_params(4.0, 5e-3, 60));
        out << c.nx << "x" << c.ny << "x" << c.nz << " rofsolve " << std::hex << digest(dst) << std::dec << " "
            << info.iterations << " " << std::hexfloat << info.gap << std::defaultfloat << "\n";
    }
    std::fputs(out.str().c_str(), stdout);
    if (argc > 1) {
        std::ifstream expected_file(argv[1]);
        std::stringstream expected;
        expected << expected_file.rdbuf();
        if (!expected_file || expected.str() != out.str()) {
            std::fprintf(stderr, "the digests differ from %s:\n%s", argv[1], expected.str().c_str());
            return 1;
        }
        std::puts("the same bits as the expected digests");
    }
    return 0;
}
