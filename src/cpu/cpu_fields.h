// Whole-volume fields of the CPU backend: their storage, filling them in parallel (which
// also places their pages with the threads that later sweep them) and where they start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "math/tv_platform.h"

namespace tvreg::detail {

void parallel_copy(float* dst, const float* src, int64_t n, int team);
// dst[i] <- 0 for i < n on `team` threads, each taking the same share as parallel_copy.
void parallel_zero(float* dst, int64_t n, int team);

// Large allocations start at the same offset within a page, so fields allocated one by one
// compete for the same cache sets in a sweep that streams through all of them at once.
// Shifting each field by a different number of cache lines (17 lines apart) avoids that.
constexpr int64_t kStaggerFloats = 17 * 16;

// A call with no iteration to run (no voxels, or a count of zero or less): its result, a
// copy of img, goes to dst and true is returned. Otherwise nothing happens.
bool result_without_iterations(const float* img, float* dst, int64_t n, int32_t maxIter);

// Zero-filled room for a number of floats, released when it goes out of scope. Large
// fields are mapped afresh, so the system hands them out zeroed and each page is first
// touched by the thread that sweeps it, and they sit on transparent huge pages where the
// system offers them: the first touch of a 256^3 field then takes 32 page faults instead
// of 16384, which on 2 threads cost as much as several iterations. Throws std::bad_alloc.
class FieldStorage {
public:
    explicit FieldStorage(int64_t floats);
    ~FieldStorage();
    FieldStorage(const FieldStorage&) = delete;
    FieldStorage& operator=(const FieldStorage&) = delete;

    float* get() const { return data_; }

private:
    float* data_;
    void* mapping_;  // nullptr for small fields, which come from calloc
    size_t mapped_bytes_;
};

// Which driver's fields a storage holds: each kind keeps its own, so that calls of one
// module find theirs again whatever other modules run in between.
enum class FieldUse { Descent, Pdsmooth, Rofsolve };

// The CPU fields a workspace keeps from one call to the next, for each use those of the
// size its last call took (a call of another size lets the others go). Calls that run side
// by side (a batch's volumes) each take a storage of their own; taking and giving back are
// safe from any thread.
class FieldPool {
public:
    // An idle storage of `floats` for `use`, or null when there is none.
    std::unique_ptr<FieldStorage> take(FieldUse use, int64_t floats);
    void give_back(FieldUse use, int64_t floats, std::unique_ptr<FieldStorage> storage);

private:
    std::mutex mutex_;
    std::multimap<std::pair<FieldUse, int64_t>, std::unique_ptr<FieldStorage>> idle_;
};

// The fields of one driver call: the pool's (given back when the call ends, however it
// ends) or, without a pool or with none idle, a fresh zero-filled mapping.
class CallFields {
public:
    CallFields(FieldPool* pool, FieldUse use, int64_t floats);
    ~CallFields();
    CallFields(const CallFields&) = delete;
    CallFields& operator=(const CallFields&) = delete;

    float* get() const { return storage_->get(); }
    // Whether the fields hold what an earlier call left, instead of zeros.
    bool reused() const { return reused_; }

private:
    FieldPool* pool_;
    FieldUse use_;
    int64_t floats_;
    std::unique_ptr<FieldStorage> storage_;
    bool reused_;
};

}  // namespace tvreg::detail
