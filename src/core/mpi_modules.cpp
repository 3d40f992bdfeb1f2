// The modules inside an MPI program: the checks the processes make together before any
// work, and the hand-over of each process's slab to the slab drivers.
#include "tvreg/mpi.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tvreg/tvreg.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_scan.h"
#include "cpu/cpu_threads.h"
#include "cpu/noise_estimate.h"
#include "dist/agreement.h"
#include "core/device_choice.h"
#include "core/kept_modules.h"
#include "core/overflow_bounds.h"
#include "dist/dist_drivers.h"
#include "dist/gpu_slab_drivers.h"  // declared in every build; defined in builds with a GPU backend
#include "dist/slab_comm.h"
#include "math/noise_estimate.h"

namespace tvreg::mpi {
namespace {

using detail::Extents;
using detail::JobFailure;
using detail::Slab;

int size_of(MPI_Comm comm)
{
    int size = 1;
    MPI_Comm_size(comm, &size);
    return size;
}

std::string planes_text(int64_t begin, int64_t end)
{
    return end - begin == 1 ? "plane " + std::to_string(begin)
                            : "planes " + std::to_string(begin) + " to " + std::to_string(end - 1);
}

// What a process's slab must be whatever the others hold.
void check_own_slab(const SlabView& slab, const float* dst)
{
    if (slab.planes < 0 || slab.z0 < 0) {
        throw std::invalid_argument("a slab's plane count and first plane must be 0 or more, not " +
                                    std::to_string(slab.planes) + " and " + std::to_string(slab.z0));
    }
    if (slab.planes > 0 && (slab.nx < 0 || slab.ny < 0)) {
        throw std::invalid_argument("a slab's extents must be 0 or more, not " + std::to_string(slab.nx) + " x " +
                                    std::to_string(slab.ny));
    }
    if (slab.planes > 0 && slab.nx > 0 && slab.ny > 0 && (slab.data == nullptr || dst == nullptr)) {
        throw std::invalid_argument("a slab that holds voxels needs its data and a result buffer");
    }
}

// Where this process's planes lie in the whole volume, once every process has checked its
// own slab and all have seen that the holders' slabs tile a volume of the same nx and ny.
// Every process finds the same and throws alike.
struct Placement {
    Extents whole;
    Slab own;
};

Placement place_slabs(MPI_Comm comm, const SlabView& slab, const float* dst)
{
    detail::on_every_process(comm, [&] {
        check_own_slab(slab, dst);
    });
    const int size = size_of(comm);
    const std::array<int64_t, 4> mine = {slab.nx, slab.ny, slab.planes, slab.z0};
    std::vector<int64_t> all(4 * static_cast<size_t>(size));
    MPI_Allgather(mine.data(), 4, MPI_INT64_T, all.data(), 4, MPI_INT64_T, comm);
    std::vector<int> holders;
    for (int r = 0; r < size; ++r) {
        if (all[4 * r + 2] > 0) {
            holders.push_back(r);
        }
    }
    const auto refuse = [size](int rank, const std::string& text) {
        throw JobFailure(rank, 0, size, text, JobFailure::Kind::InvalidArgument);
    };
    if (holders.empty()) {
        return Placement{Extents{0, 0, 0}, Slab{0, 0}};
    }
    const int first = holders.front();
    for (const int r : holders) {
        if (all[4 * r] != all[4 * first] || all[4 * r + 1] != all[4 * first + 1]) {
            refuse(r, "process " + std::to_string(r) + " holds planes of " + std::to_string(all[4 * r]) + " x " +
                          std::to_string(all[4 * r + 1]) + " voxels, process " + std::to_string(first) + " of " +
                          std::to_string(all[4 * first]) + " x " + std::to_string(all[4 * first + 1]));
        }
    }
    std::stable_sort(holders.begin(), holders.end(), [&](int a, int b) {
        return all[4 * a + 3] < all[4 * b + 3];
    });
    int64_t next = 0;
    for (const int r : holders) {
        const int64_t z0 = all[4 * r + 3];
        if (z0 != next) {
            refuse(r, "the slabs do not tile a volume: process " + std::to_string(r) + " holds " +
                          planes_text(z0, z0 + all[4 * r + 2]) + ", where plane " + std::to_string(next) +
                          " should come next");
        }
        next = z0 + all[4 * r + 2];
    }
    const Extents whole{all[4 * first], all[4 * first + 1], next};
    return Placement{whole, slab.planes > 0 ? Slab{slab.z0, slab.z0 + slab.planes} : Slab{next, next}};
}

// A module's call as the processes compare it: the module and its parameters in the order
// the API takes them. Every module's record has the same size, so that processes that call
// different modules still make matching collective calls and all refuse alike.
struct ModuleCall {
    int module;  // index in kModuleNames
    std::array<double, 8> values;
};

struct ModuleNames {
    const char* module;
    std::array<const char*, 8> parameters;  // null past the module's last
};

// "lambda_map" and "dual" are 1 where a call gives a weight per voxel (its lambda is then
// 0: the map stands in its place) and a dual field to start from, else 0.
constexpr std::array<ModuleNames, 4> kModuleNames = {
    {{"gradstep", {"alpha", "ng", nullptr}},
     {"edgestep", {"alpha", "ng", "delta", nullptr}},
     {"pdsmooth", {"lambda", "ng", "lower", "upper", "norm", "lambda_map", nullptr}},
     {"rofsolve", {"lambda", "tol", "max_iter", "lower", "upper", "norm", "lambda_map", "dual"}}}};

double norm_value(TvNorm norm) { return norm == TvNorm::Anisotropic ? 1.0 : 0.0; }

ModuleCall call_of(const DescentParams& p) { return {0, {p.alpha, static_cast<double>(p.ng)}}; }
ModuleCall call_of(const EdgeParams& p) { return {1, {p.alpha, static_cast<double>(p.ng), p.delta}}; }
ModuleCall call_of(const SmoothParams& p)
{
    const bool map = p.lambda_map != nullptr;
    return {2,
            {map ? 0.0 : p.lambda, static_cast<double>(p.ng), p.lower, p.upper, norm_value(p.norm), map ? 1.0 : 0.0}};
}
ModuleCall call_of(const RofParams& p, bool dual_start = false)
{
    const bool map = p.lambda_map != nullptr;
    return {3,
            {map ? 0.0 : p.lambda, p.tol, static_cast<double>(p.max_iter), p.lower, p.upper, norm_value(p.norm),
             map ? 1.0 : 0.0, dual_start ? 1.0 : 0.0}};
}

// The shortest text that reads back as the same float.
std::string float_text(double value)
{
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, static_cast<float>(value));
    return std::string(text, end.ptr);
}

// "pdsmooth with lambda 15, ng 100"
std::string call_text(const ModuleCall& call)
{
    const ModuleNames& names = kModuleNames[static_cast<size_t>(call.module)];
    std::string text = std::string(names.module) + " with";
    bool per_voxel = false;
    for (size_t k = 0; k < names.parameters.size() && names.parameters[k] != nullptr; ++k) {
        per_voxel = per_voxel || (std::string(names.parameters[k]) == "lambda_map" && call.values[k] == 1.0);
    }
    for (size_t k = 0; k < names.parameters.size() && names.parameters[k] != nullptr; ++k) {
        const std::string name = names.parameters[k];
        const double v = call.values[k];
        // The bounds, the norm, the map and the dual are named only where they are not the
        // defaults; lambda is named as a weight per voxel where a map stands in its place.
        if ((name == "lower" && v == kNoLowerBound) || (name == "upper" && v == kNoUpperBound) ||
            ((name == "norm" || name == "lambda_map" || name == "dual") && v == 0.0)) {
            continue;
        }
        const std::string item = name == "lambda" && per_voxel ? "a lambda per voxel"
                                 : name == "lambda_map"        ? ""
                                 : name == "dual"              ? "a dual field to start from"
                                 : name == "norm"              ? "norm anisotropic"
                                                               : name + " " + float_text(v);
        if (!item.empty()) {
            text += std::string(k == 0 ? " " : ", ") + item;
        }
    }
    return text;
}

// Refuses, on every process alike and with the same message, a call whose module or
// parameters (bit for bit) differ between processes.
void refuse_differing_calls(MPI_Comm comm, const ModuleCall& mine)
{
    const int size = size_of(comm);
    std::vector<ModuleCall> all(static_cast<size_t>(size));
    MPI_Allgather(&mine, sizeof(ModuleCall), MPI_BYTE, all.data(), sizeof(ModuleCall), MPI_BYTE, comm);
    for (int r = 1; r < size; ++r) {
        const ModuleCall& other = all[static_cast<size_t>(r)];
        if (other.module != all[0].module || std::memcmp(&other.values, &all[0].values, sizeof other.values) != 0) {
            throw JobFailure(r, 0, size,
                             "process " + std::to_string(r) + " of " + std::to_string(size) + " called " +
                                 call_text(other) + ", process 0 " + call_text(all[0]) +
                                 ": every process must call the same module with the same parameters",
                             JobFailure::Kind::InvalidArgument);
        }
    }
}

template <class Params>
void refuse_differing_params(MPI_Comm comm, const Params& params)
{
    refuse_differing_calls(comm, call_of(params));
}

bool has_lambda_map(const DescentParams&) { return false; }
bool has_lambda_map(const EdgeParams&) { return false; }
bool has_lambda_map(const SmoothParams& p) { return p.lambda_map != nullptr; }
bool has_lambda_map(const RofParams& p) { return p.lambda_map != nullptr; }

// p as the checks of its other values take it: where a map stands in place of lambda, with
// lambda 1.
template <class Params>
Params with_lambda_for_checks(Params p)
{
    return p;
}

template <>
SmoothParams with_lambda_for_checks(SmoothParams p)
{
    p.lambda = p.lambda_map != nullptr ? 1.0f : p.lambda;
    return p;
}

template <>
RofParams with_lambda_for_checks(RofParams p)
{
    p.lambda = p.lambda_map != nullptr ? 1.0f : p.lambda;
    return p;
}

// Checks that every process's parameters are valid (check throws for a refused value,
// check_spacing for refused steps, and the bounds for parameters that would overflow on any
// volume) and that all processes call the same module with the same ones (`call`, which
// is call_of(params) but where a call has more to agree on). Where a map of weights stands
// in place of lambda, check is given lambda 1 and the overflow bounds wait for the map's
// entries (with_agreed_lambda_map).
template <class Params, class Check>
void agree_on_params(MPI_Comm comm, const Params& params, Check check, const ModuleCall& call)
{
    detail::on_every_process(comm, [&] {
        check(with_lambda_for_checks(params));
        check_spacing(params.spacing);
        if (!has_lambda_map(params)) {
            detail::refuse_overflowing_params(params);
        }
    });
    refuse_differing_calls(comm, call);
}

template <class Params, class Check>
void agree_on_params(MPI_Comm comm, const Params& params, Check check)
{
    agree_on_params(comm, params, check, call_of(params));
}

// The modules without a weight per voxel have nothing to agree on.
template <class Params>
Params with_agreed_lambda_map(MPI_Comm, const Params& p, const Placement&)
{
    return p;
}

// The lambda of every process's map: the least (rofsolve), or of least magnitude
// (pdsmooth), the first of the volume's where processes' are alike, as one process sets
// it from the whole map. `own` is this process's (from with_checked_lambda_map); a process
// without planes has none.
float whole_maps_lambda(MPI_Comm comm, const Placement& at, float own, bool by_magnitude)
{
    const bool holds = at.own.planes() > 0;
    const double mine[2] = {holds ? static_cast<double>(at.own.z_begin) : -1.0, own};
    std::vector<double> all(2 * static_cast<size_t>(size_of(comm)));
    MPI_Allgather(mine, 2, MPI_DOUBLE, all.data(), 2, MPI_DOUBLE, comm);
    double first = std::numeric_limits<double>::infinity();
    float chosen = own;
    const auto key = [by_magnitude](double v) {
        return by_magnitude ? std::fabs(v) : v;
    };
    for (size_t r = 0; r < all.size() / 2; ++r) {
        const double z0 = all[2 * r];
        const float v = static_cast<float>(all[2 * r + 1]);
        if (z0 < 0.0) {
            continue;
        }
        const bool better = first == std::numeric_limits<double>::infinity() || key(v) < key(chosen) ||
                            (key(v) == key(chosen) && z0 < first);
        if (better) {
            chosen = v;
            first = z0;
        }
    }
    return chosen;
}

// p with every process's planes of its map (lambda_map: this process's planes, laid out as
// its slab) checked as one process checks a whole map, the first process with a refused
// entry named, and lambda set as one process sets it from the whole map.
template <class Params>
Params with_agreed_map(MPI_Comm comm, Params p, const Placement& at, bool by_magnitude)
{
    if (p.lambda_map == nullptr) {
        return p;
    }
    const int64_t own_voxels = at.own.planes() * detail::plane_stride(at.whole);
    Params own = p;
    detail::on_every_process(comm, [&] {
        own = detail::with_checked_lambda_map(p, own_voxels);
    });
    p.lambda = whole_maps_lambda(comm, at, own.lambda, by_magnitude);
    return p;
}

SmoothParams with_agreed_lambda_map(MPI_Comm comm, const SmoothParams& p, const Placement& at)
{
    return with_agreed_map(comm, p, at, true);
}

RofParams with_agreed_lambda_map(MPI_Comm comm, const RofParams& p, const Placement& at)
{
    return with_agreed_map(comm, p, at, false);
}

// Refuses, on every process alike, a volume holding NaN or infinite voxels, with the whole
// volume's count and its first such voxel; returns the largest magnitude of its voxels.
float refuse_non_finite_slabs(MPI_Comm comm, const Placement& at, const SlabView& slab)
{
    const int64_t nxy = detail::plane_stride(at.whole);
    const detail::NonFiniteScan own = detail::scan_non_finite(slab.data, at.own.planes() * nxy);
    const int64_t local[2] = {own.count,
                              own.count > 0 ? at.own.z_begin * nxy + own.first : std::numeric_limits<int64_t>::max()};
    int64_t count = 0;
    int64_t first = 0;
    float largest = 0.0f;
    MPI_Allreduce(&local[0], &count, 1, MPI_INT64_T, MPI_SUM, comm);
    MPI_Allreduce(&local[1], &first, 1, MPI_INT64_T, MPI_MIN, comm);
    MPI_Allreduce(&own.largest, &largest, 1, MPI_FLOAT, MPI_MAX, comm);
    refuse_non_finite(count, first, at.whole.nx, at.whole.ny);
    return largest;
}

// Throws NonFiniteResult on every process alike when the result's planes hold NaN or
// infinite voxels on any.
void refuse_non_finite_result_slabs(MPI_Comm comm, const Placement& at, const float* dst, const char* module)
{
    const int64_t own = detail::scan_non_finite(dst, at.own.planes() * detail::plane_stride(at.whole)).count;
    int64_t count = 0;
    MPI_Allreduce(&own, &count, 1, MPI_INT64_T, MPI_SUM, comm);
    detail::refuse_non_finite_result(module, count);
}

// Where this process computes its slab: on its GPU `device`, or on its CPU threads.
struct SlabDevice {
    bool gpu;
    int device;
};

// The GPU of this process: of the devices in use on its machine, the one at its rank among
// the machine's processes of comm, modulo their count. The processes compute on GPUs only
// when every one of them has one: they must all run the same exchanges.
SlabDevice slab_device(MPI_Comm comm)
{
    MPI_Comm machine = MPI_COMM_NULL;
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &machine);
    int local_rank = 0;
    MPI_Comm_rank(machine, &local_rank);
    MPI_Comm_free(&machine);
    int device = -1;
    detail::on_every_process(comm, [&] {
        const std::vector<int> devices = detail::gpu_devices_in_use();
        if (!devices.empty()) {
            device = devices[static_cast<size_t>(local_rank) % devices.size()];
        }
    });
    const int here = device >= 0 ? 1 : 0;
    int everywhere = 0;
    MPI_Allreduce(&here, &everywhere, 1, MPI_INT, MPI_LAND, comm);
    return SlabDevice{everywhere != 0, device};
}

// on_cpu() with the CPU slab drivers, or on_gpu(device) with the GPU ones, as `where` says.
template <class OnCpu, class OnGpu>
auto on_cpu_or_gpu([[maybe_unused]] SlabDevice where, OnCpu on_cpu, [[maybe_unused]] OnGpu on_gpu)
{
#if TV_HAS_CUDA
    if (where.gpu) {
        return on_gpu(where.device);
    }
#endif
    return on_cpu();
}

// Runs drive(whole, own, buffer, control) on every process of comm with the process's
// planes one plane into a buffer with room for the neighbours' planes, and copies the
// result's planes to dst. A stop on any process stops every one. A map of weights in p is
// checked and p's lambda set from it (with_agreed_lambda_map), and a volume beyond what the
// module keeps finite with its parameters p is refused, beforehand; a result that is not
// finite all the same afterwards, on every process alike.
template <class Params, class Drive>
auto run_on_slabs(MPI_Comm comm, const SlabView& slab, float* dst, RunControl& control, Params& p, Drive drive)
    -> decltype(drive(Extents{}, Slab{}, nullptr, control, SlabDevice{}))
{
    using Result = decltype(drive(Extents{}, Slab{}, nullptr, control, SlabDevice{}));
    const Placement at = place_slabs(comm, slab, dst);
    if (detail::voxel_count(at.whole) == 0) {
        return Result();
    }
    p = with_agreed_lambda_map(comm, p, at);
    detail::refuse_overflowing_volume(p, refuse_non_finite_slabs(comm, at, slab), detail::voxel_count(at.whole));
    const SlabDevice where = slab_device(comm);
    const int64_t own_voxels = at.own.planes() * detail::plane_stride(at.whole);
    std::unique_ptr<detail::FieldStorage> storage;
    detail::on_every_process(comm, [&] {
        if (own_voxels > 0) {
            storage = std::make_unique<detail::FieldStorage>(detail::slab_buffer_floats(at.whole, at.own));
        }
    });
    float* buffer = storage ? storage->get() : nullptr;
    const int threads = detail::cpu_team_size(own_voxels);
    if (buffer != nullptr) {
        detail::parallel_copy(detail::own_planes_in(buffer, at.whole), slab.data, own_voxels, threads);
    }
    int stopped_here = 0;
    Result result{};
    try {
        result = drive(at.whole, at.own, buffer, control, where);
    } catch (const Stopped&) {
        stopped_here = 1;
    }
    int stopped = 0;
    MPI_Allreduce(&stopped_here, &stopped, 1, MPI_INT, MPI_LOR, comm);
    if (stopped != 0) {
        throw Stopped();
    }
    if (buffer != nullptr) {
        detail::parallel_copy(dst, detail::own_planes_in(buffer, at.whole), own_voxels, threads);
    }
    refuse_non_finite_result_slabs(comm, at, dst, detail::module_name(p));
    return result;
}

// The result type of the modules that return none.
struct Nothing {};

// The parameters check() makes of every process's values, once every process has made its
// own and all are the same.
template <class Check>
auto checked_together(MPI_Comm comm, Check check) -> decltype(check())
{
    decltype(check()) params{};
    detail::on_every_process(comm, [&] {
        params = check();
    });
    refuse_differing_params(comm, params);
    return params;
}

}  // namespace

DescentParams gradstep_params(MPI_Comm comm, double alpha, double ng)
{
    return checked_together(comm, [&] {
        return tvreg::gradstep_params(alpha, ng);
    });
}

EdgeParams edgestep_params(MPI_Comm comm, double alpha, double ng, double delta)
{
    return checked_together(comm, [&] {
        return tvreg::edgestep_params(alpha, ng, delta);
    });
}

SmoothParams pdsmooth_params(MPI_Comm comm, double lambda, double ng)
{
    return checked_together(comm, [&] {
        return tvreg::pdsmooth_params(lambda, ng);
    });
}

RofParams rofsolve_params(MPI_Comm comm, double lambda, double tol, double max_iter)
{
    return checked_together(comm, [&] {
        return tvreg::rofsolve_params(lambda, tol, max_iter);
    });
}

void gradstep(MPI_Comm comm, SlabView slab, float* dst, DescentParams params, RunControl& control)
{
    agree_on_params(comm, params, [](const DescentParams& p) {
        tvreg::gradstep_params(p.alpha, p.ng);
    });
    run_on_slabs(comm, slab, dst, control, params,
                 [&](const Extents& whole, Slab own, float* buffer, RunControl& c, SlabDevice where) {
                     on_cpu_or_gpu(
                         where,
                         [&] {
                             detail::gradstep_slabs(comm, whole, own, buffer, params, c);
                         },
                         [&](int device) {
                             detail::gradstep_gpu_slabs(comm, whole, own, buffer, params, c, device);
                         });
                     return Nothing{};
                 });
}

void edgestep(MPI_Comm comm, SlabView slab, float* dst, EdgeParams params, RunControl& control)
{
    agree_on_params(comm, params, [](const EdgeParams& p) {
        tvreg::edgestep_params(p.alpha, p.ng, p.delta);
    });
    run_on_slabs(comm, slab, dst, control, params,
                 [&](const Extents& whole, Slab own, float* buffer, RunControl& c, SlabDevice where) {
                     on_cpu_or_gpu(
                         where,
                         [&] {
                             detail::edgestep_slabs(comm, whole, own, buffer, params, c);
                         },
                         [&](int device) {
                             detail::edgestep_gpu_slabs(comm, whole, own, buffer, params, c, device);
                         });
                     return Nothing{};
                 });
}

void pdsmooth(MPI_Comm comm, SlabView slab, float* dst, SmoothParams params, RunControl& control)
{
    agree_on_params(comm, params, [](const SmoothParams& p) {
        tvreg::pdsmooth_params(p.lambda, p.ng);
        check_bounds(p.lower, p.upper);
    });
    run_on_slabs(comm, slab, dst, control, params,
                 [&](const Extents& whole, Slab own, float* buffer, RunControl& c, SlabDevice where) {
                     on_cpu_or_gpu(
                         where,
                         [&] {
                             detail::pdsmooth_slabs(comm, whole, own, buffer, params, c);
                         },
                         [&](int device) {
                             detail::pdsmooth_gpu_slabs(comm, whole, own, buffer, params, c, device);
                         });
                     return Nothing{};
                 });
}

RofInfo rofsolve(MPI_Comm comm, SlabView slab, float* dst, RofParams params, RunControl& control)
{
    return rofsolve(comm, slab, dst, params, RofDual{}, control);
}

RofInfo rofsolve(MPI_Comm comm, SlabView slab, float* dst, RofParams params, RofDual dual, RunControl& control)
{
    agree_on_params(
        comm, params,
        [](const RofParams& p) {
            tvreg::rofsolve_params(p.lambda, p.tol, p.max_iter);
            check_bounds(p.lower, p.upper);
        },
        call_of(params, dual.start != nullptr));
    return run_on_slabs(comm, slab, dst, control, params,
                        [&](const Extents& whole, Slab own, float* buffer, RunControl& c, SlabDevice where) {
                            // The start's components on the volume's last planes of their axes taken as 0;
                            // the z components of a slab's last plane only where the volume ends there.
                            std::vector<float> start;
                            detail::on_every_process(comm, [&] {
                                if (dual.start != nullptr && own.planes() > 0) {
                                    start = detail::checked_dual_start(dual.start, whole.nx, whole.ny, own.planes(), 1,
                                                                       own.z_end == whole.nz);
                                }
                            });
                            const RofDual own_dual{dual.start != nullptr ? start.data() : nullptr, dual.result};
                            return on_cpu_or_gpu(
                                where,
                                [&] {
                                    return detail::rofsolve_slabs(comm, whole, own, buffer, params, c, own_dual);
                                },
                                [&](int device) {
                                    return detail::rofsolve_gpu_slabs(comm, whole, own, buffer, params, c, device,
                                                                      own_dual);
                                });
                        });
}

double estimate_sigma(MPI_Comm comm, SlabView slab)
{
    const Placement at = place_slabs(comm, slab, slab.data);
    const Extents& e = at.whole;
    if (e.nx <= 0 || e.ny <= 0 || e.nz <= 0 || (e.nx < 2 && e.ny < 2 && e.nz < 2)) {
        throw std::invalid_argument("the noise estimate needs a volume of 2 or more voxels along some axis");
    }
    const detail::SlabComm slabs(comm, e, at.own);
    detail::CoefficientHistogram histogram(e);
    if (slabs.holds_planes()) {
        histogram.add(slab.data, slab.planes);
        // The blocks across the boundary above: this process's last plane and the first
        // plane of the process above, which each process sends to the one below.
        const int64_t nxy = detail::plane_stride(e);
        std::vector<float> boundary(2 * static_cast<size_t>(nxy));
        std::copy(slab.data + (slab.planes - 1) * nxy, slab.data + slab.planes * nxy, boundary.begin());
        MPI_Sendrecv(slab.data, static_cast<int>(nxy), MPI_FLOAT, slabs.below(), 0, boundary.data() + nxy,
                     static_cast<int>(nxy), MPI_FLOAT, slabs.above(), 0, slabs.comm(), MPI_STATUS_IGNORE);
        if (slabs.above() != MPI_PROC_NULL) {
            histogram.add(boundary.data(), 2);
        }
    }
    std::vector<uint64_t>& counts = histogram.counts();
    MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(counts.size()), MPI_UINT64_T, MPI_SUM, comm);
    const detail::CoefficientMedian m = histogram.median();
    if (m.non_finite > 0) {
        refuse_non_finite_slabs(comm, at, slab);
    }
    return detail::sigma_from_median(m.median, m.axes);
}

int gpu_device(MPI_Comm comm)
{
    const SlabDevice where = slab_device(comm);
    return where.gpu ? where.device : -1;
}

}  // namespace tvreg::mpi
