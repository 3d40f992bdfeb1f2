#include "cpu/cpu_scan.h"

#include <algorithm>
#include <cmath>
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

// The scan of v, each value as the float it rounds to.
template <class Value>
NonFiniteScan scan_as_floats(const Value* v, int64_t n)
{
    int64_t count = 0;
    int64_t first = n;
    float largest = 0.0f;
#pragma omp parallel for schedule(static) num_threads(cpu_team_size(n)) reduction(+ : count) reduction(min : first) \
    reduction(max : largest)
    for (int64_t i = 0; i < n; ++i) {
        const float value = static_cast<float>(v[i]);
        const bool bad = non_finite(value);
        if (bad) {
            ++count;
            first = std::min(first, i);
        }
        largest = std::max(largest, bad ? 0.0f : std::fabs(value));
    }
    return NonFiniteScan{count, first, largest};
}

}  // namespace

NonFiniteScan scan_non_finite(const float* v, int64_t n) { return scan_as_floats(v, n); }

NonFiniteScan scan_non_finite(const double* v, int64_t n) { return scan_as_floats(v, n); }

}  // namespace tvreg::detail
