// STREAM triad, a[i] = b[i] + s * c[i] on float arrays far larger than the caches:
// prints the best bandwidth in bytes per second, counting 12 bytes per element.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

int main()
{
    const long n = 1L << 26;
    std::unique_ptr<float[]> a(new float[n]), b(new float[n]), c(new float[n]);
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
        a[i] = 0.0f;
        b[i] = 1.0f;
        c[i] = 2.0f;
    }
    double best = 1e300;
    for (int r = 0; r < 12; ++r) {
        const float s = 0.5f + static_cast<float>(r);
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i)
            a[i] = b[i] + s * c[i];
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%.6g %g\n", 12.0 * n / best, a[n / 2]);
    return 0;
}
