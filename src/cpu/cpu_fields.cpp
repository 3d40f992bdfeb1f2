#include "cpu/cpu_fields.h"

// Fresh mappings where the system has them; elsewhere fields come from calloc alone.
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TV_MAP_FIELDS 1
#else
#define TV_MAP_FIELDS 0
#endif

#include <cstdlib>
#include <new>

#include "cpu/cpu_threads.h"

namespace tvreg::detail {

void parallel_copy(float* dst, const float* src, int64_t n, int team)
{
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void parallel_zero(float* dst, int64_t n, int team)
{
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = 0.0f;
    }
}

bool result_without_iterations(const float* img, float* dst, int64_t n, int32_t maxIter)
{
    if (n > 0 && maxIter <= 0) {
        parallel_copy(dst, img, n, cpu_team_size(n));
    }
    return n == 0 || maxIter <= 0;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

FieldStorage::FieldStorage(int64_t floats) : data_(nullptr), mapping_(nullptr), mapped_bytes_(0)
{
    const size_t bytes = static_cast<size_t>(floats) * sizeof(float);
    // Below a few huge pages, whole pages per field would mostly be zeroed for nothing.
    if (!TV_MAP_FIELDS || bytes < 4 * kHugePage) {
        data_ = static_cast<float*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
        return;
    }
#if TV_MAP_FIELDS
    // A huge page more than needed, so that the field can start on a huge-page boundary;
    // only the pages the field touches take memory.
    mapped_bytes_ = bytes + kHugePage;
    mapping_ = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping_) + kHugePage - 1) / kHugePage * kHugePage;
    data_ = reinterpret_cast<float*>(start);
#ifdef MADV_HUGEPAGE
    // Whole huge pages only, so that the field's last partial one does not take a whole
    // huge page of memory. Advice only: on small pages the field works the same.
    madvise(data_, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
#endif
}

FieldStorage::~FieldStorage()
{
#if TV_MAP_FIELDS
    if (mapping_ != nullptr) {
        munmap(mapping_, mapped_bytes_);
        return;
    }
#endif
    std::free(data_);
}

std::unique_ptr<FieldStorage> FieldPool::take(FieldUse use, int64_t floats)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = idle_.find({use, floats});
    if (kept == idle_.end()) {
        return nullptr;
    }
    std::unique_ptr<FieldStorage> storage = std::move(kept->second);
    idle_.erase(kept);
    return storage;
}

void FieldPool::give_back(FieldUse use, int64_t floats, std::unique_ptr<FieldStorage> storage)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto at = idle_.begin(); at != idle_.end();) {
        at = at->first.first == use && at->first.second != floats ? idle_.erase(at) : std::next(at);
    }
    idle_.emplace(std::make_pair(use, floats), std::move(storage));
}

CallFields::CallFields(FieldPool* pool, FieldUse use, int64_t floats)
    : pool_(pool), use_(use), floats_(floats), storage_(pool != nullptr ? pool->take(use, floats) : nullptr),
      reused_(storage_ != nullptr)
{
    if (storage_ == nullptr) {
        storage_ = std::make_unique<FieldStorage>(floats);
    }
}

CallFields::~CallFields()
{
    if (pool_ != nullptr) {
        // Without room to keep them, the fields are freed with the call, as without a pool.
        try {
            pool_->give_back(use_, floats_, std::move(storage_));
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace tvreg::detail
