#include "cpu/cpu_scan.h"

#include <algorithm>
#include <cstring>

#include "cpu/cpu_threads.h"

namespace tvreg::detail {

namespace {

// All exponent bits set: infinite or NaN, tested on the bits so that the loop vectorises.
inline bool non_finite(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

}  // namespace

NonFiniteScan scan_non_finite(const float* v, int64_t n)
{
    int64_t count = 0;
    int64_t first = n;
#pragma omp parallel for schedule(static) num_threads(cpu_team_size(n)) reduction(+ : count) reduction(min : first)
    for (int64_t i = 0; i < n; ++i) {
        if (non_finite(v[i])) {
            ++count;
            first = std::min(first, i);
        }
    }
    return NonFiniteScan{count, first};
}

}  // namespace tvreg::detail
