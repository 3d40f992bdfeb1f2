// The API's calls on a batch of volumes: each volume is a call of its own (its own norm,
// stop and result), with the bits that call would give. Small volumes run side by side,
// each on a share of the CPU threads or on a GPU of its own, while the calling thread
// follows them and asks the caller's control whether to go on; a stop, or a failure of
// one volume, stops the whole batch. Double-precision values are rounded to floats one
// volume at a time and the result written back as doubles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tvreg/tvreg.h"
#include "core/device_choice.h"
#include "core/kept_modules.h"
#include "core/overflow_bounds.h"
#include "cpu/cpu_scan.h"
#include "cpu/cpu_threads.h"
#include "gpu/gpu_drivers.h"
#if TV_HAS_CUDA
#include "gpu/device_dual.h"
#include "gpu/gpu_runtime.h"
#endif

namespace tvreg::detail {
namespace {

int64_t voxels_of(const BatchView& b) { return b.nx * b.ny * b.nz; }

// Refuses a batch holding NaN or infinite values (as floats), before any work: the first
// one's volume and its place in that volume; and one whose largest magnitude is beyond what
// the module keeps finite with its parameters p on a volume.
template <class Params>
void refuse_batch_values(const BatchView& b, const Params& p, [[maybe_unused]] KeptBuffers kept)
{
    const int64_t n = voxels_of(b);
    NonFiniteScan scan{0, 0, 0.0f};
    if (b.memory == Memory::Device) {
#if TV_HAS_CUDA
        const CurrentDevice on(gpu_device_holding(b.data, static_cast<size_t>(n * b.count) * sizeof(float)));
        scan = scan_non_finite_cuda(static_cast<const float*>(b.data), n * b.count,
                                    kept.devices != nullptr ? &kept.devices->on(current_gpu_device()) : nullptr);
#endif
    } else if (b.precision == Precision::Double) {
        scan = scan_non_finite(static_cast<const double*>(b.data), n * b.count);
    } else {
        scan = scan_non_finite(static_cast<const float*>(b.data), n * b.count);
    }
    if (scan.count > 0) {
        const int64_t at = scan.first % n;
        throw NonFiniteVolume(scan.count, at % b.nx, at / b.nx % b.ny, at / (b.nx * b.ny), scan.first / n);
    }
    refuse_overflowing_volume(p, scan.largest, n);
}

// How a batch runs: `workers` threads side by side, each with `threads` CPU threads and, on
// the GPU, a device of its own (devices[w]); one worker runs the volumes in turn on the
// calling thread, each as a call of its own with everything the caller set.
struct Plan {
    int workers = 1;
    int threads = 0;
    std::vector<int> devices;
};

// On the CPU: as many volumes side by side as leaves each the threads it would use alone
// (one per kVoxelsPerThread voxels), so that a volume large enough for every thread runs
// alone. On several GPUs: one volume on each, when there are at least as many volumes and
// one fits each device (otherwise each volume is split over them, as a call of its own).
// Volumes in device memory run in turn on their device.
template <class Needs>
Plan plan_of(const BatchView& b, [[maybe_unused]] Needs needs)
{
    Plan plan;
    if (b.count < 2 || b.memory == Memory::Device || voxels_of(b) == 0) {
        return plan;
    }
    const int threads = cpu_threads();
    const std::vector<int> devices = gpu_devices_in_use();
    if (runs_on_gpu()) {
#if TV_HAS_CUDA
        const uint64_t bytes = needs(Extents{b.nx, b.ny, b.nz});
        const bool fit = std::all_of(devices.begin(), devices.end(), [&](int d) {
            return gpu_device_memory(d).free_bytes >= bytes;
        });
        if (devices.size() > 1 && b.count >= static_cast<int64_t>(devices.size()) && fit) {
            plan.workers = static_cast<int>(devices.size());
            plan.threads = std::max(1, threads / plan.workers);
            plan.devices = devices;
        }
#endif
        return plan;
    }
    const int alone = cpu_team_limit(voxels_of(b));
    plan.workers = static_cast<int>(std::min<int64_t>(b.count, threads / alone));
    plan.threads = threads / plan.workers;
    return plan;
}

// done of total iterations, cut to what RunControl counts in: both scaled down together
// when the batch's total is beyond int32_t.
bool report(RunControl& control, int64_t done, int64_t total)
{
    const int64_t most = std::numeric_limits<int32_t>::max();
    const int64_t scale = (total + most - 1) / most;
    return control.proceed(static_cast<int32_t>(done / std::max<int64_t>(1, scale)),
                           static_cast<int32_t>(total / std::max<int64_t>(1, scale)));
}

// The control of volume k of a batch run in turn: the batch's progress through it.
class InTurn final : public RunControl {
public:
    InTurn(RunControl& whole, int64_t k, int64_t count) : whole_(whole), k_(k), count_(count) {}

    bool proceed(int32_t done, int32_t total) override { return report(whole_, k_ * total + done, count_ * total); }

private:
    RunControl& whole_;
    int64_t k_;
    int64_t count_;
};

// What the workers of a batch run side by side share: the next volume to take, each
// volume's progress, the first failure and whether to stop.
struct SideBySide {
    explicit SideBySide(int64_t count) : done(static_cast<size_t>(count)) {}

    std::atomic<int64_t> next{0};
    std::vector<std::atomic<int32_t>> done;
    std::atomic<int32_t> total{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::exception_ptr failure;

    void fail(std::exception_ptr e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) {
            failure = e;
        }
        stop = true;
    }

    int64_t done_so_far() const
    {
        int64_t sum = 0;
        for (const std::atomic<int32_t>& d : done) {
            sum += d.load();
        }
        return sum;
    }
};

// The control of a volume run by a worker: its progress for the calling thread to report,
// and the batch's stop.
class OnWorker final : public RunControl {
public:
    OnWorker(SideBySide& shared, int64_t k) : shared_(shared), k_(k) {}

    bool proceed(int32_t done, int32_t total) override
    {
        shared_.total = total;
        shared_.done[static_cast<size_t>(k_)] = done;
        return !shared_.stop;
    }

private:
    SideBySide& shared_;
    int64_t k_;
};

// The floats of volume k of b for a call: in place, or rounded from doubles into `copy`.
const float* floats_of(const BatchView& b, int64_t k, std::vector<float>& copy)
{
    const int64_t n = voxels_of(b);
    if (b.precision == Precision::Single) {
        return static_cast<const float*>(b.data) + k * n;
    }
    const double* from = static_cast<const double*>(b.data) + k * n;
    copy.resize(static_cast<size_t>(n));
    std::transform(from, from + n, copy.begin(), [](double v) {
        return static_cast<float>(v);
    });
    return copy.data();
}

// one(volume, its result, control, k) on volume k of b, its result into volume k of dst.
template <class One>
auto run_volume(const BatchView& b, void* dst, int64_t k, RunControl& control, One& one)
{
    const int64_t n = voxels_of(b);
    std::vector<float> in;
    const VolumeView volume{floats_of(b, k, in), b.nx, b.ny, b.nz, b.memory};
    if (b.precision == Precision::Single) {
        return one(volume, static_cast<float*>(dst) + k * n, control, k);
    }
    std::vector<float> out(static_cast<size_t>(n));
    const auto result = one(volume, out.data(), control, k);
    std::copy(out.begin(), out.end(), static_cast<double*>(dst) + k * n);
    return result;
}

// A worker of a batch run side by side: volumes taken in turn until none is left or the
// batch stops, on `threads` CPU threads and, on the GPU, on `device`.
template <class One, class Result>
void work(const BatchView& b, void* dst, SideBySide& shared, int threads, int device, One& one,
          std::vector<Result>& results)
{
    try {
        set_cpu_threads(threads);
        if (device >= 0) {
            set_gpu_devices({device});
        }
        for (int64_t k = shared.next++; k < b.count && !shared.stop; k = shared.next++) {
            OnWorker control(shared, k);
            results[static_cast<size_t>(k)] = run_volume(b, dst, k, control, one);
        }
    } catch (...) {
        shared.fail(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    ++shared.finished;
    shared.changed.notify_all();
}

// Starts the plan's workers, reports their progress to control from the calling thread
// until they are done, and raises the first failure (a stop of control: Stopped). False
// when not one worker thread could be started: nothing has run.
template <class One, class Result>
bool run_side_by_side(const BatchView& b, void* dst, RunControl& control, const Plan& plan, One& one,
                      std::vector<Result>& results)
{
    SideBySide shared(b.count);
    std::vector<std::thread> workers;
    try {
        for (int w = 0; w < plan.workers; ++w) {
            const int device = plan.devices.empty() ? -1 : plan.devices[static_cast<size_t>(w)];
            workers.emplace_back([&, device] {
                work(b, dst, shared, plan.threads, device, one, results);
            });
        }
    } catch (const std::system_error&) {
        // Fewer threads could be started: those that were take every volume.
        if (workers.empty()) {
            return false;
        }
    }
    bool stopped_by_control = false;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.finished < static_cast<int>(workers.size())) {
            shared.changed.wait_for(lock, std::chrono::milliseconds(10));
            const int32_t total = shared.total;
            if (total > 0 && !shared.stop && shared.finished < static_cast<int>(workers.size())) {
                lock.unlock();
                if (!report(control, shared.done_so_far(), b.count * total)) {
                    stopped_by_control = true;
                    shared.stop = true;
                }
                lock.lock();
            }
        }
    }
    for (std::thread& t : workers) {
        t.join();
    }
    if (shared.failure && !stopped_by_control) {
        std::rethrow_exception(shared.failure);
    }
    const int32_t total = shared.total;
    if (stopped_by_control || (total > 0 && !report(control, b.count * total, b.count * total))) {
        throw Stopped();
    }
    return true;
}

// one(volume, result, control, k) on every volume k of b with the module's parameters p
// (refused steps, and parameters that would overflow on any volume, are refused first): the
// results in the volumes' order.
template <class Params, class One, class Needs>
auto run_batch(const BatchView& b, const Params& p, void* dst, RunControl& control, KeptBuffers kept, Needs needs,
               One one) -> std::vector<decltype(one(VolumeView{}, nullptr, control, 0))>
{
    using Result = decltype(one(VolumeView{}, nullptr, control, 0));
    check_spacing(p.spacing);
    refuse_overflowing_params(p);
    std::vector<Result> results(static_cast<size_t>(std::max<int64_t>(0, b.count)));
    if (b.count <= 0) {
        return results;
    }
    if (b.memory == Memory::Device && !runs_on_gpu()) {
        // The call on a volume in device memory refuses it, before it reads anything.
        one(VolumeView{nullptr, b.nx, b.ny, b.nz, b.memory}, nullptr, control, 0);
    }
#if TV_HAS_CUDA
    if (b.memory == Memory::Device && voxels_of(b) > 0) {
        const int device = device_of_buffers(b.data, dst, {b.nx, b.ny, b.nz, b.count}, b.precision);
        if (b.precision == Precision::Double) {
            const CurrentDevice on(device);
            with_floats_cuda(static_cast<const double*>(b.data), static_cast<double*>(dst),
                             static_cast<uint64_t>(voxels_of(b) * b.count), [&](const float* floats, float* result) {
                                 BatchView single = b;
                                 single.data = floats;
                                 single.precision = Precision::Single;
                                 results = run_batch(single, p, result, control, kept, needs, one);
                             });
            return results;
        }
    }
#endif
    if (b.count == 1 && b.precision == Precision::Single) {
        results[0] = one(VolumeView{static_cast<const float*>(b.data), b.nx, b.ny, b.nz, b.memory},
                         static_cast<float*>(dst), control, 0);
        return results;
    }
    if (voxels_of(b) > 0) {
        refuse_batch_values(b, p, kept);
    }
    const Plan plan = plan_of(b, needs);
    if (plan.workers > 1) {
        prepare_pools(kept.devices, plan.devices);
        if (run_side_by_side(b, dst, control, plan, one, results)) {
            return results;
        }
    }
    for (int64_t k = 0; k < b.count; ++k) {
        InTurn in_turn(control, k, b.count);
        results[static_cast<size_t>(k)] = run_volume(b, dst, k, in_turn, one);
    }
    return results;
}

// Volume k's field of a workspace's kept_duals (null: none; always, without a GPU backend).
DeviceDual* kept_dual_of([[maybe_unused]] DeviceDual* kept_duals, [[maybe_unused]] int64_t k)
{
#if TV_HAS_CUDA
    return kept_duals != nullptr ? kept_duals + k : nullptr;
#else
    return nullptr;
#endif
}

// The value-less result of the modules other than rofsolve, so that every module's
// batch runs through run_batch.
struct Nothing {};

}  // namespace

void gradstep_batch(BatchView img, void* dst, DescentParams p, RunControl& control, KeptBuffers kept)
{
    run_batch(
        img, p, dst, control, kept,
        [](const Extents& e) {
            return descent_device_bytes(e);
        },
        [&](VolumeView v, float* d, RunControl& c, int64_t) {
            gradstep_kept(v, d, p, c, kept);
            return Nothing{};
        });
}

void edgestep_batch(BatchView img, void* dst, EdgeParams p, RunControl& control, KeptBuffers kept)
{
    run_batch(
        img, p, dst, control, kept,
        [](const Extents& e) {
            return descent_device_bytes(e);
        },
        [&](VolumeView v, float* d, RunControl& c, int64_t) {
            edgestep_kept(v, d, p, c, kept);
            return Nothing{};
        });
}

void pdsmooth_batch(BatchView img, void* dst, SmoothParams p, RunControl& control, KeptBuffers kept)
{
    check_bounds(p.lower, p.upper);
    const int64_t n = voxels_of(img);
    const SmoothParams checked = with_checked_lambda_map(p, n * std::max<int64_t>(0, img.count), img.data, img.memory);
    run_batch(
        img, checked, dst, control, kept,
        [&](const Extents& e) {
            return pdsmooth_device_bytes(e, p.lambda_map != nullptr);
        },
        [&](VolumeView v, float* d, RunControl& c, int64_t k) {
            SmoothParams volume = p;
            volume.lambda_map = p.lambda_map != nullptr ? p.lambda_map + k * n : nullptr;
            pdsmooth_kept(v, d, volume, c, kept);
            return Nothing{};
        });
}

std::vector<RofInfo> rofsolve_batch(BatchView img, void* dst, RofParams p, RunControl& control, KeptBuffers kept,
                                    const RofDual& dual, DeviceDual* kept_duals)
{
    check_bounds(p.lower, p.upper);
    const int64_t n = voxels_of(img);
    // The weights of every volume are checked before any runs; each volume's least sets its
    // own steps, as in a call of its own.
    const RofParams checked = with_checked_lambda_map(p, n * std::max<int64_t>(0, img.count), img.data, img.memory);
    return run_batch(
        img, checked, dst, control, kept,
        [&](const Extents& e) {
            return rofsolve_device_bytes(e, p.lambda_map != nullptr);
        },
        [&](VolumeView v, float* d, RunControl& c, int64_t k) {
            const RofDual own{dual.start != nullptr ? dual.start + k * 3 * n : nullptr,
                              dual.result != nullptr ? dual.result + k * 3 * n : nullptr};
            RofParams volume = p;
            volume.lambda_map = p.lambda_map != nullptr ? p.lambda_map + k * n : nullptr;
            return rofsolve_kept(v, d, volume, c, kept, own, kept_dual_of(kept_duals, k));
        });
}

}  // namespace tvreg::detail
