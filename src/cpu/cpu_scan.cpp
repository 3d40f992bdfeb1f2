#include "cpu/cpu_scan.h"

#include <algorithm>
#include <cstring>

#include "cpu/cpu_isa.h"
#include "cpu/cpu_threads.h"

namespace tvreg::detail {

namespace {

// Values a range of the scan holds: small enough to stay in cache, large enough for the
// loop over it to run in long vectors.
constexpr int64_t kRange = 1 << 14;
constexpr uint32_t kExponent = 0x7f800000u;
constexpr uint32_t kMagnitude = 0x7fffffffu;

// The bits of v[i] as the float it rounds to.
inline uint32_t float_bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline uint32_t float_bits(double value) { return float_bits(static_cast<float>(value)); }

// What one range of v holds: its count of non-finite values (all exponent bits set) and
// the largest magnitude of the others, as bits. The magnitudes of finite floats order as
// their bits do, so that the loop runs on integers, branch-free, and vectorises.
struct RangeScan {
    uint32_t count;
    uint32_t largest_bits;
};

template <class Value>
TV_CPU_CLONES RangeScan scan_range(const Value* v, int64_t begin, int64_t end)
{
    uint32_t count = 0;  // at most kRange
    uint32_t largest = 0;
#pragma omp simd reduction(+ : count) reduction(max : largest)
    for (int64_t i = begin; i < end; ++i) {
        const uint32_t magnitude = float_bits(v[i]) & kMagnitude;
        const bool bad = magnitude >= kExponent;
        count += bad ? 1u : 0u;
        largest = std::max(largest, bad ? 0u : magnitude);
    }
    return RangeScan{count, largest};
}

template <class Value>
int64_t first_non_finite(const Value* v, int64_t begin, int64_t end)
{
    for (int64_t i = begin; i < end; ++i) {
        if ((float_bits(v[i]) & kMagnitude) >= kExponent) {
            return i;
        }
    }
    return end;
}

// dst[i] <- src[i] for i in [begin, end), and the range's scan.
TV_CPU_CLONES RangeScan copy_and_scan_range(float* dst, const float* src, int64_t begin, int64_t end)
{
    uint32_t count = 0;  // at most kRange
    uint32_t largest = 0;
#pragma omp simd reduction(+ : count) reduction(max : largest)
    for (int64_t i = begin; i < end; ++i) {
        const float value = src[i];
        dst[i] = value;
        const uint32_t magnitude = float_bits(value) & kMagnitude;
        const bool bad = magnitude >= kExponent;
        count += bad ? 1u : 0u;
        largest = std::max(largest, bad ? 0u : magnitude);
    }
    return RangeScan{count, largest};
}

// The scan of v, each value as the float it rounds to, in ranges that stay in cache, with
// scan(begin, end) the RangeScan of one range; the first non-finite index is looked for
// only in a range that holds one.
template <class Value, class Scan>
NonFiniteScan scan_as_floats(const Value* v, int64_t n, Scan scan)
{
    int64_t count = 0;
    int64_t first = n;
    uint32_t largest = 0;
#pragma omp parallel for schedule(static) num_threads(cpu_team_size(n)) reduction(+ : count) reduction(min : first) \
    reduction(max : largest)
    for (int64_t begin = 0; begin < n; begin += kRange) {
        const int64_t end = std::min(n, begin + kRange);
        const RangeScan range = scan(begin, end);
        count += range.count;
        largest = std::max(largest, range.largest_bits);
        if (range.count > 0) {
            first = std::min(first, first_non_finite(v, begin, end));
        }
    }
    float magnitude;
    std::memcpy(&magnitude, &largest, sizeof magnitude);
    return NonFiniteScan{count, first, magnitude};
}

}  // namespace

NonFiniteScan scan_non_finite(const float* v, int64_t n)
{
    return scan_as_floats(v, n, [v](int64_t begin, int64_t end) {
        return scan_range(v, begin, end);
    });
}

NonFiniteScan scan_non_finite(const double* v, int64_t n)
{
    return scan_as_floats(v, n, [v](int64_t begin, int64_t end) {
        return scan_range(v, begin, end);
    });
}

NonFiniteScan copy_and_scan_non_finite(float* dst, const float* src, int64_t n)
{
    return scan_as_floats(src, n, [dst, src](int64_t begin, int64_t end) {
        return copy_and_scan_range(dst, src, begin, end);
    });
}

}  // namespace tvreg::detail
