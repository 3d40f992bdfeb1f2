// tvreg: the modules on volumes in HDF5 files, in one process or in many (mpirun), with
// the bits of the MEX and Python modules whatever the number of processes.
#include <fcntl.h>
#include <hdf5.h>
#include <mpi.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/file_version.h"
#include "cli/hdf5_volume.h"
#include "cli/progress.h"
#include "cli/replaced_file.h"
#include "cli/stop_signals.h"
#include "tvreg/mpi.h"
#include "tvreg/tvreg.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_scan.h"
#include "cpu/cpu_threads.h"
#include "dist/agreement.h"
#include "dist/node_share.h"

using namespace tvreg::detail;

namespace {

struct Options {
    double alpha = tvreg::kDefaultAlpha;
    double lambda = tvreg::kDefaultLambda;
    double ng = tvreg::kDefaultIterations;
    double delta = tvreg::kDefaultDelta;
    double tol = tvreg::kDefaultRofTol;
    double max_iter = tvreg::kDefaultRofMaxIter;
    // The grid steps along the dataset's axes as h5py shows them, z, y and x: "DZ,DY,DX".
    std::string spacing = "1,1,1";
    // pdsmooth's and rofsolve's bounds and norm.
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    std::string norm = "isotropic";
    // pdsmooth's and rofsolve's weight per voxel, FILE:/DATASET; empty: lambda everywhere.
    std::string lambda_map;
    // rofsolve's dual field to start from, FILE:/DATASET, and the dataset of the output's
    // file its result's goes to, /PATH; empty: none.
    std::string dual_in;
    std::string dual_out;
    std::string input;
    std::string output;
    int threads = 0;
    bool force = false;
    bool quiet = false;
    bool progress = false;
    bool slices = false;
    // The noise's standard deviation, or "auto" to estimate it; empty: not given.
    std::string sigma;
    // The parameter options the user gave ("--alpha" and alike), which sigma leaves alone.
    std::vector<std::string> given;
};

// What a run did: the iterations it ran and what the output records of it beyond the
// module's parameters.
struct Outcome {
    int32_t iterations;
    std::vector<Attribute> attributes;
};

// What a rofsolve run did: its iterations and gap as attributes, one of each per volume
// when `each` (the input is a batch); the summary's iterations are the most of any volume.
Outcome rof_outcome(const std::vector<tvreg::RofInfo>& infos, bool each)
{
    std::vector<double> iterations;
    std::vector<double> gaps;
    int32_t most = 0;
    for (const tvreg::RofInfo& info : infos) {
        iterations.push_back(info.iterations);
        gaps.push_back(info.gap);
        most = std::max(most, info.iterations);
    }
    return Outcome{most, {Attribute("iterations", iterations, each), Attribute("gap", gaps, each)}};
}

// One module as the program runs it: on a batch of volumes in one process (the GPU when
// there is one; a single volume is a batch of one), on the processes' slabs of one volume
// in several, with the weights per voxel of the same voxels (null: --lambda everywhere).
// What they report: rofsolve's info for each volume (none for the others).
struct Module {
    std::function<std::vector<tvreg::RofInfo>(const tvreg::BatchView&, float*, tvreg::RunControl&, const float*)> batch;
    std::function<std::vector<tvreg::RofInfo>(MPI_Comm, const tvreg::mpi::SlabView&, float*, tvreg::RunControl&,
                                              const float*)>
        slabs;
    std::vector<Attribute> attributes;
    int32_t iterations;  // what the modules other than rofsolve run
};

// A module that runs ng iterations: batch(view, dst, control, weights) and slabs(comm,
// slab, dst, control, weights) as the API takes them.
template <class Batch, class Slabs>
Module fixed_iterations(int32_t ng, Batch batch, Slabs slabs, std::vector<Attribute> attributes)
{
    return Module{[=](auto& v, float* dst, auto& c, const float* weights) {
                      batch(v, dst, c, weights);
                      return std::vector<tvreg::RofInfo>();
                  },
                  [=](MPI_Comm comm, auto& slab, float* dst, auto& c, const float* weights) {
                      slabs(comm, slab, dst, c, weights);
                      return std::vector<tvreg::RofInfo>();
                  },
                  std::move(attributes), ng};
}

// p with the weights per voxel `weights` (null: none).
template <class Params>
Params weighted(Params p, const float* weights)
{
    p.lambda_map = weights;
    return p;
}

bool given(const Options& o, const std::string& option)
{
    return std::find(o.given.begin(), o.given.end(), option) != o.given.end();
}

// A parameter's value for the rules: as given, or not given.
std::optional<double> given_value(const Options& o, const std::string& option, double value)
{
    return given(o, option) ? std::optional<double>(value) : std::nullopt;
}

// The options with the parameters not given set from the noise's sigma by the rules, for a
// volume of extents e.
Options with_noise(const std::string& name, Options o, double sigma, const Extents& e)
{
    const tvreg::VolumeView v{nullptr, e.nx, e.ny, e.nz};
    if (name == "gradstep") {
        const tvreg::DescentValues d =
            tvreg::gradstep_values(sigma, v, given_value(o, "--alpha", o.alpha), given_value(o, "--ng", o.ng));
        o.alpha = d.alpha;
        o.ng = d.ng;
    } else if (name == "edgestep") {
        const tvreg::EdgeValues d =
            tvreg::edgestep_values(sigma, v, given_value(o, "--alpha", o.alpha), given_value(o, "--ng", o.ng),
                                   given_value(o, "--delta", o.delta));
        o.alpha = d.alpha;
        o.ng = d.ng;
        o.delta = d.delta;
    } else if (name == "pdsmooth") {
        const tvreg::SmoothValues d =
            tvreg::pdsmooth_values(sigma, v, given_value(o, "--lambda", o.lambda), given_value(o, "--ng", o.ng));
        o.lambda = d.lambda;
        o.ng = d.ng;
    } else if (!given(o, "--lambda")) {
        o.lambda = tvreg::lambda_for_noise(sigma, v);
    }
    return o;
}

// A --sigma given as a number (not "auto"): the number; refuses what is neither.
double sigma_number(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') {
        throw std::invalid_argument("--sigma must be a number or auto, not '" + text + "'");
    }
    return value;
}

// Checks the parameters as given, and --sigma's number on a volume of extents e (the
// estimate of "auto" waits for the volume).
void check_parameters(const std::string& name, const Options& o, const Extents& e)
{
    if (!o.lambda_map.empty() && !o.sigma.empty()) {
        throw std::invalid_argument(
            "--sigma sets lambda from the noise, which --lambda-map gives per voxel: give "
            "one of them");
    }
    if (name == "rofsolve" && o.sigma.empty() && !given(o, "--lambda") && o.lambda_map.empty()) {
        throw std::invalid_argument(
            "rofsolve needs --lambda, or --sigma to set it from (a number, or auto), or "
            "--lambda-map (a weight per voxel)");
    }
    if (!o.sigma.empty() && o.sigma != "auto") {
        with_noise(name, o, sigma_number(o.sigma), e);
    }
}

// The steps of --spacing along x, y and z, checked.
tvreg::VoxelSpacing grid_steps(const Options& o)
{
    double steps[3] = {0.0, 0.0, 0.0};
    size_t at = 0;
    int count = 0;
    for (; count < 3 && at <= o.spacing.size(); ++count) {
        const size_t comma = std::min(o.spacing.find(',', at), o.spacing.size());
        const std::string item = o.spacing.substr(at, comma - at);
        char* end = nullptr;
        steps[count] = std::strtod(item.c_str(), &end);
        if (item.empty() || *end != '\0') {
            break;
        }
        at = comma + 1;
    }
    if (count != 3 || at != o.spacing.size() + 1) {
        throw std::invalid_argument(
            "--spacing must be three steps DZ,DY,DX separated by commas, like 2,0.5,0.5, not '" + o.spacing + "'");
    }
    return tvreg::voxel_spacing(steps[2], steps[1], steps[0]);
}

// p on the grid of --spacing.
template <class Params>
Params on_grid(Params p, const Options& o)
{
    p.spacing = grid_steps(o);
    return p;
}

// pdsmooth's or rofsolve's p on the grid of --spacing, with the bounds of --lower and
// --upper and the norm of --norm, checked.
template <class Params>
Params bounded_on_grid(Params p, const Options& o)
{
    p.lower = static_cast<float>(o.lower);
    p.upper = static_cast<float>(o.upper);
    tvreg::check_bounds(p.lower, p.upper);
    p.norm = tvreg::tv_norm(o.norm);
    return on_grid(p, o);
}

// pdsmooth's and rofsolve's parameters as the output records them and the summary lists
// them: lambda, or the dataset of --lambda-map, then `rest`, the bounds that are given and
// the norm.
std::vector<Attribute> smoothing_attributes(const Options& o, const std::vector<Attribute>& rest)
{
    std::vector<Attribute> attributes;
    if (o.lambda_map.empty()) {
        attributes.emplace_back("lambda", o.lambda);
    } else {
        attributes.emplace_back("lambda_map", o.lambda_map);
    }
    attributes.insert(attributes.end(), rest.begin(), rest.end());
    if (o.lower != -std::numeric_limits<double>::infinity()) {
        attributes.emplace_back("lower", o.lower);
    }
    if (o.upper != std::numeric_limits<double>::infinity()) {
        attributes.emplace_back("upper", o.upper);
    }
    attributes.emplace_back("norm", o.norm);
    return attributes;
}

// rofsolve's dual (this process's planes; null: a cold start, no result's) as it runs.
Module module_named(const std::string& name, const Options& o, tvreg::RofDual dual = {})
{
    if (name == "gradstep") {
        const tvreg::DescentParams p = on_grid(tvreg::gradstep_params(o.alpha, o.ng), o);
        return fixed_iterations(
            p.ng,
            [p](auto& v, float* dst, auto& c, const float*) {
                tvreg::gradstep(v, static_cast<void*>(dst), p, c);
            },
            [p](MPI_Comm comm, auto& slab, float* dst, auto& c, const float*) {
                tvreg::mpi::gradstep(comm, slab, dst, p, c);
            },
            {{"alpha", o.alpha}, {"ng", double(p.ng)}});
    }
    if (name == "edgestep") {
        const tvreg::EdgeParams p = on_grid(tvreg::edgestep_params(o.alpha, o.ng, o.delta), o);
        return fixed_iterations(
            p.ng,
            [p](auto& v, float* dst, auto& c, const float*) {
                tvreg::edgestep(v, static_cast<void*>(dst), p, c);
            },
            [p](MPI_Comm comm, auto& slab, float* dst, auto& c, const float*) {
                tvreg::mpi::edgestep(comm, slab, dst, p, c);
            },
            {{"alpha", o.alpha}, {"ng", double(p.ng)}, {"delta", o.delta}});
    }
    if (name == "rofsolve") {
        const tvreg::RofParams p = bounded_on_grid(tvreg::rofsolve_params(o.lambda, o.tol, o.max_iter), o);
        return Module{[p, dual](auto& v, float* dst, auto& c, const float* weights) {
                          return tvreg::rofsolve(v, static_cast<void*>(dst), weighted(p, weights), dual, c);
                      },
                      [p, dual](MPI_Comm comm, auto& slab, float* dst, auto& c, const float* weights) {
                          return std::vector<tvreg::RofInfo>{
                              tvreg::mpi::rofsolve(comm, slab, dst, weighted(p, weights), dual, c)};
                      },
                      smoothing_attributes(o, {{"tol", o.tol}, {"max_iter", double(p.max_iter)}}), 0};
    }
    const tvreg::SmoothParams p = bounded_on_grid(tvreg::pdsmooth_params(o.lambda, o.ng), o);
    return fixed_iterations(
        p.ng,
        [p](auto& v, float* dst, auto& c, const float* weights) {
            tvreg::pdsmooth(v, static_cast<void*>(dst), weighted(p, weights), c);
        },
        [p](MPI_Comm comm, auto& slab, float* dst, auto& c, const float* weights) {
            tvreg::mpi::pdsmooth(comm, slab, dst, weighted(p, weights), c);
        },
        smoothing_attributes(o, {{"ng", double(p.ng)}}));
}

// The volumes the modules smooth, each as if alone: the input's, or with --slices each of
// its planes.
struct Volumes {
    Extents extents;
    int64_t count;
};

Volumes volumes_of(const Stack& s, bool slices)
{
    return slices ? Volumes{Extents{s.extents.nx, s.extents.ny, 1}, s.planes()} : Volumes{s.extents, s.count};
}

std::string shape_text(const Stack& s)
{
    const Extents& e = s.extents;
    const std::string count = s.rank == 4 ? "x" + std::to_string(s.count) : "";
    return std::to_string(e.nx) + "x" + std::to_string(e.ny) + "x" + std::to_string(e.nz) + count;
}

// The dataset of rofsolve's dual field of a volume of extents e: its three components,
// the one along each of the dataset's axes (h5py's order, z, y, x) one after another.
Stack dual_stack(const Extents& e) { return Stack{e, 3, 4}; }

// What process 0 found when it checked the arguments and the files, for every process: the
// input's planes and type and the version of the file holding it (and those of the lambda
// map's), where the result goes (and that file's version), whether that file exists and
// whether it replaces a link there.
struct Checked {
    bool ok = false;
    std::string message;
    Stack stack{Extents{0, 0, 0}, 1, 3};
    std::string type;
    FileVersion input_version;
    std::string map_type;
    FileVersion map_version;
    std::string dual_type;
    FileVersion dual_version;
    bool dual_replaces = false;
    std::string partial;
    FileVersion partial_version;
    bool target_exists = false;
    bool replaces = false;
};

// Checks the arguments and the input, takes the output's lock and makes the partial file
// with room for the result; `output_file` holds the lock until the program ends, and
// `held_input` the input's file against writers until it has been read.
Checked check_on_process_zero(const std::string& module_name, const Options& o,
                              std::unique_ptr<ReplacedFile>& output_file, std::unique_ptr<HeldFile>& held_input)
{
    Checked c;
    try {
        module_named(module_name, o);
        const DatasetName input = DatasetName::parse(o.input);
        const DatasetName output = DatasetName::parse(o.output);
        const InputInfo info = check_input(input);
        check_result_layout(info.stack);
        held_input = std::make_unique<HeldFile>(info.home, "the input " + input.file, O_RDONLY);
        c.input_version = version_of(info.home);
        if (!o.lambda_map.empty()) {
            const InputInfo map = check_input(DatasetName::parse(o.lambda_map));
            if (shape_text(map.stack) != shape_text(info.stack)) {
                throw VolumeError("the lambda map " + o.lambda_map + " has " + shape_text(map.stack) +
                                  " voxels, not the input's " + shape_text(info.stack) +
                                  ": it gives a weight to each voxel of the input");
            }
            c.map_type = map.type;
            c.map_version = version_of(map.home);
        }
        check_parameters(module_name, o, volumes_of(info.stack, o.slices).extents);
        const bool dual = !o.dual_in.empty() || !o.dual_out.empty();
        if (dual && (info.stack.rank != 3 || o.slices)) {
            throw VolumeError(
                "--dual-in and --dual-out take the dual field of one 3-D volume, not of a plane, a batch "
                "or --slices");
        }
        if (!o.dual_in.empty()) {
            const InputInfo start = check_input(DatasetName::parse(o.dual_in));
            const Stack wanted = dual_stack(info.stack.extents);
            if (shape_text(start.stack) != shape_text(wanted) || start.stack.rank != 4) {
                throw VolumeError("the dual field " + o.dual_in + " has " + shape_text(start.stack) +
                                  " values, not the " + shape_text(wanted) +
                                  " of the input's (one component per axis, as --dual-out writes it)");
            }
            c.dual_type = start.type;
            c.dual_version = version_of(start.home);
        }
        output_file = std::make_unique<ReplacedFile>(output.file);
        c.target_exists = output_file->target_exists();
        remove_on_stop(output_file->partial(), output_file->lock(), output.file, c.target_exists);
        c.replaces = check_output(output, output_file->target(), info, o.force);
        if (!o.dual_out.empty()) {
            const DatasetName out = DatasetName::parse(output.file + ":" + o.dual_out);
            if (o.dual_out.empty() || o.dual_out[0] != '/' || out.path == output.path) {
                throw VolumeError(
                    "--dual-out must name another dataset of the output's file than the result, /PATH, "
                    "not '" +
                    o.dual_out + "'");
            }
            c.dual_replaces = check_output(out, output_file->target(), info, o.force);
        }
        output_file->create(result_bytes(info.stack) +
                            (o.dual_out.empty() ? 0 : result_bytes(dual_stack(info.stack.extents))));
        if (info.converted) {
            std::fprintf(stderr, "tvreg: %s holds %s data; converting it to float32\n", input.text().c_str(),
                         info.type.c_str());
        }
        c.ok = true;
        c.stack = info.stack;
        c.type = info.type;
        c.partial = output_file->partial();
        c.partial_version = version_of(c.partial);
    } catch (const std::exception& e) {
        output_file.reset();
        held_input.reset();
        c.message = e.what();
    }
    return c;
}

void share(std::string& text, MPI_Comm comm)
{
    int length = static_cast<int>(text.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, comm);
    text.resize(static_cast<size_t>(length));
    MPI_Bcast(text.data(), length, MPI_CHAR, 0, comm);
}

void share(Checked& c, MPI_Comm comm)
{
    int flags[4] = {c.ok, c.replaces, c.target_exists, c.dual_replaces};
    int64_t numbers[13] = {c.stack.extents.nx,
                           c.stack.extents.ny,
                           c.stack.extents.nz,
                           c.stack.count,
                           c.stack.rank,
                           c.input_version.size,
                           c.input_version.modified_ns,
                           c.partial_version.size,
                           c.partial_version.modified_ns,
                           c.map_version.size,
                           c.map_version.modified_ns,
                           c.dual_version.size,
                           c.dual_version.modified_ns};
    MPI_Bcast(flags, 4, MPI_INT, 0, comm);
    MPI_Bcast(numbers, 13, MPI_INT64_T, 0, comm);
    share(c.type, comm);
    share(c.map_type, comm);
    share(c.dual_type, comm);
    share(c.partial, comm);
    c.ok = flags[0];
    c.replaces = flags[1];
    c.target_exists = flags[2];
    c.dual_replaces = flags[3];
    c.stack = Stack{Extents{numbers[0], numbers[1], numbers[2]}, numbers[3], static_cast<int>(numbers[4])};
    c.input_version = FileVersion{numbers[5], numbers[6]};
    c.partial_version = FileVersion{numbers[7], numbers[8]};
    c.map_version = FileVersion{numbers[9], numbers[10]};
    c.dual_version = FileVersion{numbers[11], numbers[12]};
}

// What differs between the input this process sees and the one process 0 checked.
std::string differences(const InputInfo& seen, const FileVersion& version, const Checked& checked)
{
    std::string text;
    const auto add = [&text](const std::string& what) {
        text += (text.empty() ? "" : "; ") + what;
    };
    if (shape_text(seen.stack) != shape_text(checked.stack)) {
        add("it has " + shape_text(seen.stack) + " voxels, not " + shape_text(checked.stack));
    }
    if (seen.type != checked.type) {
        add("its type is " + seen.type + ", not " + checked.type);
    }
    if (version.size != checked.input_version.size) {
        add("its file has " + std::to_string(version.size) + " bytes, not " +
            std::to_string(checked.input_version.size));
    }
    if (version.modified_ns != checked.input_version.modified_ns) {
        add("its file was modified at another time");
    }
    return text;
}

// Values a conversion to float32 made infinite are refused by their cause, not as
// infinite voxels; collective over comm.
void refuse_values_beyond_float(MPI_Comm comm, const DatasetName& input, const std::string& type, int64_t beyond)
{
    int64_t total = 0;
    int size = 1;
    MPI_Allreduce(&beyond, &total, 1, MPI_INT64_T, MPI_SUM, comm);
    MPI_Comm_size(comm, &size);
    if (total > 0) {
        throw JobFailure(0, 0, size,
                         input.text() + " holds " + std::to_string(total) + " " + type +
                             " values beyond float32's range (magnitudes from 3.4e38): scale the volume before "
                             "smoothing it");
    }
}

// Every process opens the input on its own and must find what process 0 checked (the
// shape and type, the size and modification time of the file that holds it), and the
// partial file process 0 made: otherwise the processes see different files under one
// name (node-local copies), or another program changed the input since the check, and the
// collective read would mix them or wait forever. Returns the file holding the input.
std::string require_the_checked_files(const DatasetName& input, const Checked& checked, int rank)
{
    const InputInfo seen = check_input(input);
    const std::string found = differences(seen, version_of(seen.home), checked);
    if (!found.empty() && rank == 0) {
        throw VolumeError("the input " + input.text() + " changed after it was checked (" + found +
                          "): another program replaced or wrote it; run again");
    }
    if (!found.empty()) {
        throw VolumeError("the input " + input.text() + " is not the one process 0 checked (" + found +
                          "): every process must read the same file, as on a file system they share");
    }
    if (version_of(checked.partial) != checked.partial_version) {
        throw VolumeError("the partial result " + checked.partial +
                          " that process 0 made is not there or not the same: the output's folder must be one "
                          "that every process shares");
    }
    return seen.home;
}

// The refusal of an input holding NaN or infinite voxels, named as the user named it: the
// first one (in volume `first_volume` + v.volume of the volumes v) at its place in the
// dataset.
std::string non_finite_text(const DatasetName& input, const tvreg::NonFiniteVolume& v, const Stack& s,
                            const Volumes& volumes, int64_t first_volume)
{
    const int64_t plane = (first_volume + v.volume) * volumes.extents.nz + v.z;
    const std::string volume = s.rank == 4 ? ", volume = " + std::to_string(plane / s.extents.nz) : "";
    return input.text() + " " + v.holds() + ", the first at x = " + std::to_string(v.x) +
           ", y = " + std::to_string(v.y) + ", z = " + std::to_string(plane % s.extents.nz) + volume +
           " (counted from 0)";
}

// Whether what process 0 writes to stderr reaches a terminal: its own stderr, or, under
// mpirun (whose processes write to it through pipes), that of mpirun when it started this
// process on its own machine.
bool stderr_reaches_a_terminal()
{
    if (isatty(STDERR_FILENO)) {
        return true;
    }
    const std::string parent_stderr = "/proc/" + std::to_string(getppid()) + "/fd/2";
    const int fd = open(parent_stderr.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const bool terminal = isatty(fd);
    close(fd);
    return terminal;
}

// Where the processes computed, for the summary line: "GPUs 0,1,0" (each process's GPU in
// rank order; one process: the GPUs its volume was split over), "GPU 0" or "CPU".
// Collective over comm.
std::string devices_summary(MPI_Comm comm, int size, int64_t nz)
{
    std::vector<int> devices;
    if (size == 1) {
        for (const tvreg::GpuDevice& d : tvreg::gpu_devices()) {
            if (static_cast<int64_t>(devices.size()) < std::max<int64_t>(nz, 1)) {
                devices.push_back(d.index);
            }
        }
    } else {
        const int mine = tvreg::mpi::gpu_device(comm);
        devices.resize(static_cast<size_t>(size));
        MPI_Allgather(&mine, 1, MPI_INT, devices.data(), 1, MPI_INT, comm);
        if (mine < 0) {
            devices.clear();
        }
    }
    if (devices.empty()) {
        return "CPU";
    }
    std::string listed;
    for (const int d : devices) {
        listed += (listed.empty() ? "" : ",") + std::to_string(d);
    }
    return (devices.size() == 1 ? "GPU " : "GPUs ") + listed;
}

// The control of volume k of `count` run in turn: the whole run's progress through it.
class VolumeInTurn final : public tvreg::RunControl {
public:
    VolumeInTurn(tvreg::RunControl& whole, int64_t k, int64_t count) : whole_(whole), k_(k), count_(count) {}

    bool proceed(int32_t done, int32_t total) override
    {
        const int64_t most = std::numeric_limits<int32_t>::max();
        const int64_t scale = std::max<int64_t>(1, (count_ * total + most - 1) / most);
        return whole_.proceed(static_cast<int32_t>((k_ * total + done) / scale),
                              static_cast<int32_t>(count_ * total / scale));
    }

private:
    tvreg::RunControl& whole_;
    int64_t k_;
    int64_t count_;
};

// Every process's rofsolve info of its whole volumes, in the volumes' order, on every
// process (the attributes each process writes are the same).
std::vector<tvreg::RofInfo> gathered_infos(MPI_Comm comm, const std::vector<tvreg::RofInfo>& mine)
{
    int size = 1;
    MPI_Comm_size(comm, &size);
    const int count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<size_t>(size));
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
    std::vector<int> offsets(static_cast<size_t>(size), 0);
    for (int p = 1; p < size; ++p) {
        offsets[static_cast<size_t>(p)] = offsets[static_cast<size_t>(p - 1)] + counts[static_cast<size_t>(p - 1)];
    }
    std::vector<int32_t> iterations(static_cast<size_t>(offsets.back() + counts.back()));
    std::vector<float> gaps(iterations.size());
    std::vector<int32_t> my_iterations;
    std::vector<float> my_gaps;
    for (const tvreg::RofInfo& info : mine) {
        my_iterations.push_back(info.iterations);
        my_gaps.push_back(info.gap);
    }
    MPI_Allgatherv(my_iterations.data(), count, MPI_INT32_T, iterations.data(), counts.data(), offsets.data(),
                   MPI_INT32_T, comm);
    MPI_Allgatherv(my_gaps.data(), count, MPI_FLOAT, gaps.data(), counts.data(), offsets.data(), MPI_FLOAT, comm);
    std::vector<tvreg::RofInfo> all;
    for (size_t k = 0; k < iterations.size(); ++k) {
        all.push_back(tvreg::RofInfo{iterations[k], gaps[k]});
    }
    return all;
}

// How the processes share the volumes: whole volumes each when there are at least as many
// volumes as processes (and one process: all of them, side by side on its threads or
// GPUs), otherwise each volume in turn split into slabs over all of them. The planes of the
// stack each process holds, in order, and the first of its whole volumes.
struct Share {
    bool whole_volumes;
    std::vector<Slab> ranges;
    int64_t first_volume;
    int64_t volumes;
};

Share share_of(const Volumes& v, int rank, int size)
{
    if (v.count >= size) {
        const Slab mine = process_slab(rank, size, v.count);
        return Share{true, {Slab{mine.z_begin * v.extents.nz, mine.z_end * v.extents.nz}}, mine.z_begin, mine.planes()};
    }
    const Slab slab = process_slab(rank, size, v.extents.nz);
    std::vector<Slab> ranges;
    for (int64_t k = 0; k < v.count; ++k) {
        ranges.push_back(Slab{k * v.extents.nz + slab.z_begin, k * v.extents.nz + slab.z_end});
    }
    return Share{false, ranges, 0, v.count};
}

// The noise's sigma of a run: given, or estimated from the volume the processes read.
struct Noise {
    bool given = false;
    bool estimated = false;
    double sigma = 0.0;
};

// --sigma's value; "auto" estimates it from the volumes the processes read: one process's
// batch, or the slabs of one volume over several processes (all together).
Noise noise_of(const Options& o, const DatasetName& input, const Stack& stack, const Volumes& volumes,
               const Share& share, const float* planes, int size)
{
    Noise noise;
    if (o.sigma.empty()) {
        return noise;
    }
    noise.given = true;
    noise.estimated = o.sigma == "auto";
    if (!noise.estimated) {
        noise.sigma = sigma_number(o.sigma);
        return noise;
    }
    const Extents& e = volumes.extents;
    on_every_process(MPI_COMM_WORLD, [&] {
        if (size > 1 && volumes.count > 1) {
            throw std::invalid_argument(
                "--sigma auto estimates the noise of one volume on several processes, or of a batch on one; give "
                "--sigma as a number (tvreg.estimate_sigma) for a batch on several processes");
        }
        try {
            noise.sigma =
                size == 1 ? tvreg::estimate_sigma(tvreg::BatchView{planes, e.nx, e.ny, e.nz, volumes.count})
                          : tvreg::mpi::estimate_sigma(
                                MPI_COMM_WORLD, tvreg::mpi::SlabView{planes, e.nx, e.ny, share.ranges.front().planes(),
                                                                     share.ranges.front().z_begin});
        } catch (const tvreg::NonFiniteVolume& v) {
            throw JobFailure(0, 0, 1, non_finite_text(input, v, stack, volumes, 0));
        }
    });
    return noise;
}

// The values a run used, for its summary line: "alpha 0.0267, ng 50, sigma 0.00208
// (estimated)".
std::string values_summary(const std::vector<Attribute>& values, const Noise& noise)
{
    std::string text;
    char number[32];
    for (const Attribute& a : values) {
        if (a.values.empty()) {
            text += (text.empty() ? "" : ", ") + a.name + " " + a.text;
            continue;
        }
        std::snprintf(number, sizeof number, "%.6g", a.values.front());
        text += (text.empty() ? "" : ", ") + a.name + " " + number;
    }
    if (noise.given) {
        std::snprintf(number, sizeof number, "%.6g", noise.sigma);
        text += std::string(", sigma ") + number + (noise.estimated ? " (estimated)" : "");
    }
    return text;
}

// The threads of the summary line: those asked for, or, where a process's volume (voxels:
// its own on the CPU, 0 on a GPU) takes fewer (one per 32768 voxels), those it takes and
// how many were asked for. Collective over comm.
std::string threads_for_the_volume(MPI_Comm comm, const ThreadChoice& asked, int64_t voxels)
{
    const int used = voxels > 0 ? cpu_team_limit(voxels) : asked.threads;
    int fewer = used < asked.threads ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &fewer, 1, MPI_INT, MPI_MAX, comm);
    if (fewer == 0) {
        return asked.summary(comm);
    }
    return ThreadChoice{used, asked.source + ", " + std::to_string(asked.threads) + " asked for"}.summary(comm);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Refuses, on every process alike, a lambda map whose planes (`voxels` values of the
// stack's planes in share.ranges on each process) hold NaN or infinite values, naming the
// first at its place in the dataset.
void refuse_non_finite_weights(const DatasetName& name, const Stack& s, const Share& share, const float* weights,
                               int64_t voxels)
{
    const int64_t nxy = plane_stride(s.extents);
    const NonFiniteScan own = scan_non_finite(weights, voxels);
    int64_t first = std::numeric_limits<int64_t>::max();
    if (own.count > 0) {
        // The plane of the stack that holds it: the ranges hold the same number of planes each.
        const int64_t plane = own.first / nxy;
        const int64_t per_range = share.ranges.front().planes();
        first =
            (share.ranges[static_cast<size_t>(plane / per_range)].z_begin + plane % per_range) * nxy + own.first % nxy;
    }
    int64_t count = 0;
    MPI_Allreduce(&own.count, &count, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_INT64_T, MPI_MIN, MPI_COMM_WORLD);
    if (count == 0) {
        return;
    }
    const int64_t plane = first / nxy;
    const std::string volume = s.rank == 4 ? ", volume = " + std::to_string(plane / s.extents.nz) : "";
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    throw JobFailure(
        0, 0, size,
        "the lambda map " + name.text() + " holds " + std::to_string(count) + " NaN or infinite " +
            (count == 1 ? "value" : "values") + ", the first at x = " + std::to_string(first % s.extents.nx) +
            ", y = " + std::to_string(first % nxy / s.extents.nx) + ", z = " + std::to_string(plane % s.extents.nz) +
            volume + " (counted from 0): each voxel's weight must be finite");
}

// This process's planes of --lambda-map (those of the input it holds, `voxels` values),
// read by every process together once each has found the file process 0 checked; none
// without --lambda-map.
std::unique_ptr<FieldStorage> read_lambda_map(const Options& o, const Checked& checked, const Share& share,
                                              int64_t voxels)
{
    if (o.lambda_map.empty()) {
        return nullptr;
    }
    const DatasetName name = DatasetName::parse(o.lambda_map);
    std::unique_ptr<FieldStorage> weights;
    int64_t beyond = 0;
    on_every_process(MPI_COMM_WORLD, [&] {
        weights = std::make_unique<FieldStorage>(std::max<int64_t>(voxels, 1));
        const InputInfo seen = check_input(name);
        if (version_of(seen.home) != checked.map_version) {
            throw VolumeError("the lambda map " + name.text() +
                              " is not the one process 0 checked: every process must read the same file, as on a "
                              "file system they share, and no other program may write it during the run");
        }
    });
    on_every_process(MPI_COMM_WORLD, [&] {
        beyond = read_planes(MPI_COMM_WORLD, name, checked.stack, share.ranges, weights->get());
    });
    refuse_values_beyond_float(MPI_COMM_WORLD, name, checked.map_type, beyond);
    refuse_non_finite_weights(name, checked.stack, share, weights->get(), voxels);
    return weights;
}

// This process's planes of rofsolve's dual field: those of --dual-in read, and room for
// the result's with --dual-out, in the modules' layout (the x, y and z components one
// after another; the dataset holds them in h5py's order, z, y, x).
class DualPlanes {
public:
    DualPlanes(const Options& o, const Checked& checked, const Share& share, int64_t voxels)
        : voxels_(voxels), ranges_(component_ranges(checked.stack.extents, share))
    {
        on_every_process(MPI_COMM_WORLD, [&] {
            if (!o.dual_in.empty()) {
                start_ = std::make_unique<FieldStorage>(std::max<int64_t>(3 * voxels, 1));
                if (version_of(check_input(DatasetName::parse(o.dual_in)).home) != checked.dual_version) {
                    throw VolumeError("the dual field " + o.dual_in +
                                      " is not the one process 0 checked: every process must read the same file, as "
                                      "on a file system they share, and no other program may write it during the run");
                }
            }
            if (!o.dual_out.empty()) {
                result_ = std::make_unique<FieldStorage>(std::max<int64_t>(3 * voxels, 1));
            }
        });
        if (start_) {
            const DatasetName name = DatasetName::parse(o.dual_in);
            int64_t beyond = 0;
            on_every_process(MPI_COMM_WORLD, [&] {
                beyond = read_planes(MPI_COMM_WORLD, name, dual_stack(checked.stack.extents), ranges_, start_->get());
            });
            refuse_values_beyond_float(MPI_COMM_WORLD, name, checked.dual_type, beyond);
            swap_x_and_z(start_->get());
        }
    }

    tvreg::RofDual fields() const
    {
        return tvreg::RofDual{start_ ? start_->get() : nullptr, result_ ? result_->get() : nullptr};
    }

    // The result's into the partial file, at --dual-out (nothing without it).
    void write(const Options& o, const Checked& checked) const
    {
        if (!result_) {
            return;
        }
        swap_x_and_z(result_->get());
        const DatasetName output = DatasetName::parse(o.output);
        write_planes(MPI_COMM_WORLD, checked.partial, DatasetName::parse(output.file + ":" + o.dual_out).path,
                     checked.dual_replaces, dual_stack(checked.stack.extents), ranges_, result_->get(),
                     "rofsolve dual field", {{"result", o.output}});
    }

private:
    // The planes of each component's volume in the dataset that this process holds.
    static std::vector<Slab> component_ranges(const Extents& e, const Share& share)
    {
        std::vector<Slab> ranges;
        const Slab own = share.ranges.empty() ? Slab{0, 0} : share.ranges.front();
        for (int64_t c = 0; c < 3; ++c) {
            ranges.push_back(Slab{c * e.nz + own.z_begin, c * e.nz + own.z_end});
        }
        return ranges;
    }

    void swap_x_and_z(float* field) const { std::swap_ranges(field, field + voxels_, field + 2 * voxels_); }

    int64_t voxels_;
    std::vector<Slab> ranges_;
    std::unique_ptr<FieldStorage> start_;
    std::unique_ptr<FieldStorage> result_;
};

// Reads the volume, runs the module and writes the result into the partial file; every
// failure is agreed on by all processes, so that the job ends with one message.
void run(const std::string& module_name, const Options& o, const Checked& checked, const ThreadChoice& threads,
         std::unique_ptr<HeldFile>& held_input, int rank, int size)
{
    const DatasetName input = DatasetName::parse(o.input);
    const DatasetName output = DatasetName::parse(o.output);
    const Stack& stack = checked.stack;
    const Volumes volumes = volumes_of(stack, o.slices);
    const Extents& e = volumes.extents;
    const bool batch = stack.rank == 4 || o.slices;
    const auto start = std::chrono::steady_clock::now();
    const Share share = share_of(volumes, rank, size);
    const int64_t own_planes = share.ranges.empty() ? 0 : share.ranges.size() * share.ranges.front().planes();
    // The own planes; whole volumes are computed from them into a second buffer, slabs in
    // place.
    std::unique_ptr<FieldStorage> own;
    std::unique_ptr<FieldStorage> result;
    on_every_process(MPI_COMM_WORLD, [&] {
        own = std::make_unique<FieldStorage>(std::max<int64_t>(own_planes * plane_stride(e), 1));
        if (share.whole_volumes) {
            result = std::make_unique<FieldStorage>(std::max<int64_t>(own_planes * plane_stride(e), 1));
        }
    });
    float* planes = own->get();
    std::string home;
    on_every_process(MPI_COMM_WORLD, [&] {
        home = require_the_checked_files(input, checked, rank);
    });
    int64_t beyond = 0;
    on_every_process(MPI_COMM_WORLD, [&] {
        beyond = read_planes(MPI_COMM_WORLD, input, stack, share.ranges, planes);
    });
    refuse_values_beyond_float(MPI_COMM_WORLD, input, checked.type, beyond);
    on_every_process(MPI_COMM_WORLD, [&] {
        if (version_of(home) != checked.input_version) {
            throw VolumeError("the input " + input.text() +
                              " changed while it was read: another program wrote or replaced it; run again");
        }
    });
    held_input.reset();
    const std::unique_ptr<FieldStorage> weights = read_lambda_map(o, checked, share, own_planes * plane_stride(e));
    const float* map = weights ? weights->get() : nullptr;
    const DualPlanes dual(o, checked, share, own_planes * plane_stride(e));
    const Noise noise = noise_of(o, input, stack, volumes, share, planes, size);
    const Module module =
        module_named(module_name, noise.given ? with_noise(module_name, o, noise.sigma, e) : o, dual.fields());
    const auto compute_start = std::chrono::steady_clock::now();
    std::vector<tvreg::RofInfo> infos;
    if (voxel_count(e) > 0 && volumes.count > 0) {
        ProgressBar bar(module_name, rank != 0 || o.quiet                        ? ProgressBar::Style::None
                                     : o.progress || stderr_reaches_a_terminal() ? ProgressBar::Style::Bar
                                                                                 : ProgressBar::Style::Lines);
        tvreg::RunControl& control = rank == 0 ? static_cast<tvreg::RunControl&>(bar) : tvreg::run_to_the_end();
        if (share.whole_volumes) {
            const int device = size > 1 ? tvreg::mpi::gpu_device(MPI_COMM_WORLD) : -1;
            on_every_process(MPI_COMM_WORLD, [&] {
                try {
                    if (device >= 0) {
                        tvreg::set_gpu_devices({device});
                    }
                    const tvreg::BatchView view{planes, e.nx, e.ny, e.nz, share.volumes};
                    infos = module.batch(view, result->get(), control, map);
                    planes = result->get();
                } catch (const tvreg::NonFiniteVolume& v) {
                    // Found by one process among several: the job's message names it.
                    const std::string text = non_finite_text(input, v, stack, volumes, share.first_volume);
                    if (size == 1) {
                        throw JobFailure(0, 0, 1, text);
                    }
                    throw std::invalid_argument(text);
                }
            });
            infos = gathered_infos(MPI_COMM_WORLD, infos);
        } else {
            for (int64_t k = 0; k < volumes.count; ++k) {
                VolumeInTurn in_turn(control, k, volumes.count);
                const Slab& slab = share.ranges[static_cast<size_t>(k)];
                float* mine = planes + k * slab.planes() * plane_stride(e);
                const float* mine_weights = map != nullptr ? map + k * slab.planes() * plane_stride(e) : nullptr;
                on_every_process(MPI_COMM_WORLD, [&] {
                    try {
                        const tvreg::mpi::SlabView view{mine, e.nx, e.ny, slab.planes(), slab.z_begin - k * e.nz};
                        const std::vector<tvreg::RofInfo> info =
                            module.slabs(MPI_COMM_WORLD, view, mine, in_turn, mine_weights);
                        infos.insert(infos.end(), info.begin(), info.end());
                    } catch (const tvreg::NonFiniteVolume& v) {
                        throw JobFailure(0, 0, 1, non_finite_text(input, v, stack, volumes, k));
                    }
                });
            }
        }
    } else if (module_name == "rofsolve") {
        infos.assign(static_cast<size_t>(volumes.count), tvreg::RofInfo{0, 0.0f});
    }
    const double compute = seconds_since(compute_start);
    const Outcome outcome = module_name == "rofsolve" ? rof_outcome(infos, batch) : Outcome{module.iterations, {}};
    std::vector<Attribute> attributes = module.attributes;
    if (noise.given) {
        attributes.push_back({"sigma", noise.sigma});
    }
    attributes.insert(attributes.end(), outcome.attributes.begin(), outcome.attributes.end());
    on_every_process(MPI_COMM_WORLD, [&] {
        try {
            write_planes(MPI_COMM_WORLD, checked.partial, output.path, checked.replaces, stack, share.ranges, planes,
                         module_name, attributes);
            dual.write(o, checked);
        } catch (const VolumeError& failure) {
            throw VolumeError(output.text() + (checked.target_exists ? " was left as it was: " : " was not created: ") +
                              failure.what());
        }
    });
    const std::string devices = devices_summary(MPI_COMM_WORLD, size, e.nz);
    const std::string threads_summary =
        threads_for_the_volume(MPI_COMM_WORLD, threads, devices == "CPU" ? own_planes * plane_stride(e) : 0);
    if (rank == 0 && !o.quiet) {
        const double voxels = static_cast<double>(voxel_count(e) * volumes.count);
        const std::string whole =
            o.slices ? counted(volumes.count, "plane", "planes") : counted(volumes.count, "volume", "volumes");
        const std::string of = batch ? whole + " of " : "";
        std::fprintf(stderr,
                     "tvreg %s (%s): %s%lldx%lldx%lld voxels, %s x %s, on %s, %s, %.3f s "
                     "(%.3f s computing), %.3f ns per voxel and iteration\n",
                     module_name.c_str(), values_summary(module.attributes, noise).c_str(), of.c_str(),
                     static_cast<long long>(e.nx), static_cast<long long>(e.ny), static_cast<long long>(e.nz),
                     counted(size, "process", "processes").c_str(), threads_summary.c_str(), devices.c_str(),
                     counted(outcome.iterations, "iteration", "iterations").c_str(), seconds_since(start), compute,
                     outcome.iterations > 0 && voxels > 0 ? compute / voxels / outcome.iterations * 1e9 : 0.0);
    }
}

// A number option must not be empty: CLI11 would read '' as 0.
const CLI::Validator kNotEmpty(
    [](const std::string& text) {
        return text.empty() ? std::string("a number is required") : std::string();
    },
    "NUMBER");

// A count of threads: a whole number from 1 (CLI11's own check named a bound of 309 digits).
const CLI::Validator kThreadCount(
    [](const std::string& text) {
        char* end = nullptr;
        errno = 0;
        const long count = std::strtol(text.c_str(), &end, 10);
        const bool whole = end != text.c_str() && *end == '\0' && errno == 0;
        return whole && count >= 1 && count <= INT_MAX ? std::string()
                                                       : std::string("a whole number of 1 or more is required");
    },
    "COUNT");

void add_module(CLI::App& app, const std::string& name, const std::string& description, Options& o)
{
    CLI::App* sub = app.add_subcommand(name, description);
    if (name == "rofsolve") {
        sub->add_option("--lambda", o.lambda,
                        "data weight (required without --sigma): larger keeps the result closer to the input")
            ->check(kNotEmpty);
        sub->add_option("--tol", o.tol, "relative duality gap to stop at (0 runs every iteration)")
            ->capture_default_str()
            ->check(kNotEmpty);
        sub->add_option("--max-iter", o.max_iter, "most iterations (rounded)")->capture_default_str()->check(kNotEmpty);
        sub->add_option("--dual-in", o.dual_in,
                        "the dual field to start from (a warm start), FILE:/DATASET as --dual-out writes it (of a "
                        "3-D input)");
        sub->add_option("--dual-out", o.dual_out,
                        "where the result's dual field goes: a dataset /PATH of the output's file, float32 of shape "
                        "(3, NZ, NY, NX), the component along each of the input's axes (h5py's order)");
    } else if (name == "pdsmooth") {
        sub->add_option("--lambda", o.lambda, "data weight: larger keeps the result closer to the input")
            ->capture_default_str()
            ->check(kNotEmpty);
    } else {
        sub->add_option("--alpha", o.alpha, "step length: the Euclidean distance each step moves the volume")
            ->capture_default_str()
            ->check(kNotEmpty);
    }
    if (name != "rofsolve") {
        sub->add_option("--ng", o.ng, "number of iterations (rounded; 0 or less copies the input)")
            ->capture_default_str()
            ->check(kNotEmpty);
    }
    if (name == "edgestep") {
        sub->add_option("--delta", o.delta, "edge scale, in the volume's units (Inf gives gradstep)")
            ->capture_default_str()
            ->check(kNotEmpty);
    }
    if (name == "pdsmooth" || name == "rofsolve") {
        sub->add_option("--lower", o.lower,
                        "least value of the result (every primal update is projected onto "
                        "[lower, upper]; 0 keeps attenuation non-negative)")
            ->capture_default_str()
            ->check(kNotEmpty);
        sub->add_option("--upper", o.upper, "greatest value of the result")->capture_default_str()->check(kNotEmpty);
        sub->add_option("--lambda-map", o.lambda_map,
                        "a data weight per voxel in place of --lambda, FILE:/DATASET of the input's shape (each "
                        "weight checked as --lambda)")
            ->excludes("--lambda");
        sub->add_option("--norm", o.norm,
                        "the TV's norm: isotropic (the gradient's length) or anisotropic (the sum of its components' "
                        "magnitudes)")
            ->capture_default_str();
    }
    sub->add_option("input", o.input,
                    "the volume, FILE:/DATASET (a 3-D array of real numbers; 2-D: a plane; 4-D: a batch of volumes "
                    "along its slowest axis, each smoothed as if alone)")
        ->required();
    sub->add_option("output", o.output, "where the result goes, FILE:/DATASET (float32)")->required();
    sub->add_option("--threads", o.threads,
                    "CPU threads per process (default: OMP_NUM_THREADS, else the process's share of its machine's "
                    "cores)")
        ->check(kThreadCount);
    sub->add_option("--spacing", o.spacing,
                    "grid steps along the dataset's axes in h5py's order, DZ,DY,DX (every difference along an axis "
                    "is divided by its step)")
        ->capture_default_str();
    sub->add_option("--sigma", o.sigma,
                    "the noise's standard deviation in the volume's units, or auto to estimate it: sets the "
                    "parameters not given by the rules of the docs");
    sub->add_flag("--slices", o.slices,
                  "smooth each plane on its own, as a 2-D image (each as if alone: every plane of a 3-D dataset, "
                  "of each volume of a 4-D one)");
    sub->add_flag("--force", o.force, "replace an existing output dataset");
    sub->add_flag("--quiet", o.quiet, "no progress, no summary line and no warning of processes sharing cores");
    sub->add_flag("--progress", o.progress,
                  "the progress bar even when stderr is not a terminal (there, by default, a line every tenth of "
                  "the iterations or 30 s, whichever is later)");
}

// What --version prints: the configuration, with the MPI and HDF5 libraries this process
// runs with.
std::string version_text()
{
    tvreg::Configuration c = tvreg::configuration();
    char library[MPI_MAX_LIBRARY_VERSION_STRING] = {};
    int length = 0;
    MPI_Get_library_version(library, &length);
    const std::string mpi(library, static_cast<size_t>(length));
    int version = 0;
    MPI_Get_version(&version, &length);
    c.mpi = mpi.substr(0, mpi.find_first_of(",\n")) + " (MPI " + std::to_string(version) + "." +
            std::to_string(length) + ")";
    unsigned major = 0;
    unsigned minor = 0;
    unsigned release = 0;
    H5get_libversion(&major, &minor, &release);
    c.hdf5 = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
    const std::string text = tvreg::configuration_text(c);
    return text.substr(0, text.size() - 1);  // CLI11 ends it with a line break
}

// The first argument, when it is neither an option nor a module: CLI11 would only say that
// a subcommand is required.
bool names_an_unknown_module(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] == '-') {
        return false;
    }
    const std::string first = argv[1];
    return first != "gradstep" && first != "edgestep" && first != "pdsmooth" && first != "rofsolve";
}

}  // namespace

int main(int argc, char** argv)
{
    // MPI-IO through ROMIO: Open MPI's own OMPIO opens shared-file-pointer components with
    // every file, which build names from the file's path in fixed buffers (and abort the
    // process on long paths) or leave files beside it when a process is killed; the program
    // uses no shared file pointers. A setting of the user's own wins.
    setenv("OMPI_MCA_io", "^ompio", 0);
    install_stop_signals();
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    speak_of_stops(rank, size);

    CLI::App app{
        "tvreg: total-variation smoothing of 3-D volumes in HDF5 files, on one process or, under mpirun, "
        "on many, with the same result"};
    app.set_version_flag("--version", version_text,
                         "the version, the backend and what it finds here (GPUs or why none is used), the CPU "
                         "threads, MPI and HDF5");
    app.require_subcommand(1);
    // CLI11's refusals are the program's own: named as its other messages are.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "tvreg: " + std::string(e.what()) +
               " (tvreg --help lists the modules, tvreg MODULE --help its options)\n";
    });
    Options o;
    add_module(app, "gradstep", "normalised steepest-descent steps on the isotropic TV", o);
    add_module(app, "edgestep", "normalised descent steps on the edge-weighted TV", o);
    add_module(app, "pdsmooth", "primal-dual iterations on TV(u) + lambda/2 |u - input|^2", o);
    add_module(app, "rofsolve", "the minimiser of TV(u) + lambda/2 |u - input|^2, to a relative duality gap", o);
    if (names_an_unknown_module(argc, argv)) {
        if (rank == 0) {
            std::fprintf(stderr,
                         "tvreg: unknown module '%s'; the modules are gradstep, edgestep, pdsmooth and "
                         "rofsolve (tvreg --help)\n",
                         argv[1]);
        }
        // mpirun ends the other processes once one has exited: nothing is left to remove.
        hold_stop_signals();
        MPI_Finalize();
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A refused command line ends as every refusal does (status 2); --help and
        // --version end with 0.
        const int code = (rank == 0 ? app.exit(e) : e.get_exit_code()) == 0 ? 0 : 2;
        hold_stop_signals();
        MPI_Finalize();
        return code;
    }
    const CLI::App* chosen = app.get_subcommands().front();
    const std::string module_name = chosen->get_name();
    for (const char* option : {"--alpha", "--ng", "--delta", "--lambda"}) {
        if (chosen->get_option_no_throw(option) != nullptr && chosen->count(option) > 0) {
            o.given.push_back(option);
        }
    }

    std::unique_ptr<ReplacedFile> output_file;
    std::unique_ptr<HeldFile> held_input;
    Checked checked;
    if (rank == 0) {
        checked = check_on_process_zero(module_name, o, output_file, held_input);
        if (!checked.ok) {
            std::fprintf(stderr, "tvreg: %s\n", checked.message.c_str());
        }
    }
    share(checked, MPI_COMM_WORLD);
    if (!checked.ok) {
        hold_stop_signals();
        MPI_Finalize();
        return 2;
    }
    const ThreadChoice threads = threads_per_process(MPI_COMM_WORLD, o.threads);
    tvreg::set_cpu_threads(threads.threads);
    const std::string shared_cores = shared_cores_warning(MPI_COMM_WORLD, threads.threads);
    if (rank == 0 && !o.quiet && !shared_cores.empty()) {
        std::fprintf(stderr, "tvreg: warning: %s\n", shared_cores.c_str());
    }
    int status = 0;
    try {
        run(module_name, o, checked, threads, held_input, rank, size);
    } catch (const JobFailure& f) {
        if (rank == 0) {
            std::fprintf(stderr, "tvreg: %s\n", f.text().c_str());
        }
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvreg: process %d of %d: %s\n", rank, size, failure_text(e).c_str());
        output_file.reset();
        if (size > 1) {
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
        status = 1;
    }
    // Process 0 renames the result into place last of all, once every process is done, so
    // that a signal to the job until then leaves the target as it was (the signal's handler
    // removes the partial file); the other processes have nothing left to lose.
    const bool commits = status == 0 && rank == 0;
    if (!commits) {
        output_file.reset();
        hold_stop_signals();
    }
    MPI_Finalize();
    if (commits) {
        wait_out_a_resume();
        hold_stop_signals();
        try {
            output_file->commit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tvreg: %s\n", e.what());
            status = 1;
        }
        output_file.reset();
    }
    return status;
}
