// STREAM triad, a[i] = b[i] + s * c[i], on float arrays far larger than the caches: the
// memory bandwidth a sweep over whole volumes can reach with the running threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <memory>

class Triad {
public:
    // The arrays are first touched here, by the threads that run the timed passes, so that
    // no pass pays for page faults.
    Triad() : a_(new float[kFloats]), b_(new float[kFloats]), c_(new float[kFloats])
    {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < kFloats; ++i) {
            a_[i] = 0.0f;
            b_[i] = 1.0f;
            c_[i] = 2.0f;
        }
    }

    // The best bandwidth of a number of passes in bytes per second, counting 12 bytes per
    // element (two floats read, one written).
    double best_bandwidth(int passes)
    {
        double best = 1e300;
        for (int r = 0; r < passes; ++r) {
            const float s = 0.5f + static_cast<float>(r);
            const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
            for (long i = 0; i < kFloats; ++i) {
                a_[i] = b_[i] + s * c_[i];
            }
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return 12.0 * kFloats / best;
    }

    // An element of the result, printed so that the passes cannot be left out.
    float sample() const { return a_[kFloats / 2]; }

private:
    static constexpr long kFloats = 1L << 26;
    std::unique_ptr<float[]> a_, b_, c_;
};
