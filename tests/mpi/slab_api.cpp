// The modules through tvreg/mpi.h on the slabs of a volume split over the processes as the
// command line says, against one process's result on the whole volume:
//   slab_api SPLIT NX NY NZ [STEPS]  every module, on the grid of STEPS ("2,1,0.5": x, y,
//                                  z); process 0 prints "same bits" or what differs
//   slab_api refuse-on RANK          RANK alone passes a refused lambda: every process raises
//   slab_api refuse-spacing-on RANK  RANK alone passes refused grid steps: every process raises
//   slab_api no-memory-on RANK       RANK alone cannot get the memory: every process raises
//   slab_api rofsolve-on RANK        RANK alone calls rofsolve, the others pdsmooth: every process raises
//   slab_api map-on RANK             RANK alone passes a weight per voxel: every process raises
// SPLIT is "even" or the planes of each process, "0,1,4,6".
#include <mpi.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tvreg/mpi.h"
#include "tvreg/tvreg.h"

namespace {

int rank_of_world()
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int size_of_world()
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

std::vector<float> test_volume(int64_t nx, int64_t ny, int64_t nz)
{
    std::vector<float> v(static_cast<size_t>(nx * ny * nz));
    uint32_t state = 12345;
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / 16777216.0f * 0.03f;
    }
    return v;
}

// The numbers of a list separated by commas, "0,1,4,6".
std::vector<double> numbers_of(const std::string& list)
{
    std::vector<double> numbers;
    std::stringstream in(list);
    for (std::string number; std::getline(in, number, ',');) {
        numbers.push_back(std::stod(number));
    }
    return numbers;
}

// The planes of each process: an even split, or the counts given.
std::vector<int64_t> split_of(const std::string& split, int64_t nz, int size)
{
    std::vector<int64_t> planes;
    if (split == "even") {
        for (int r = 0; r < size; ++r) {
            planes.push_back(nz * (r + 1) / size - nz * r / size);
        }
        return planes;
    }
    for (const double count : numbers_of(split)) {
        planes.push_back(static_cast<int64_t>(count));
    }
    return planes;
}

// The processes' result planes, gathered on process 0 in plane order.
std::vector<float> gathered(const std::vector<float>& mine, const std::vector<int64_t>& planes, int64_t nxy)
{
    std::vector<int> counts;
    std::vector<int> displacements;
    int64_t at = 0;
    for (const int64_t p : planes) {
        counts.push_back(static_cast<int>(p * nxy));
        displacements.push_back(static_cast<int>(at));
        at += p * nxy;
    }
    std::vector<float> all(static_cast<size_t>(at));
    MPI_Gatherv(mine.data(), static_cast<int>(mine.size()), MPI_FLOAT, all.data(), counts.data(), displacements.data(),
                MPI_FLOAT, 0, MPI_COMM_WORLD);
    return all;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

int compare_modules(const std::string& split, int64_t nx, int64_t ny, int64_t nz, const tvreg::VoxelSpacing& spacing)
{
    const int rank = rank_of_world();
    const std::vector<int64_t> planes = split_of(split, nz, size_of_world());
    const std::vector<float> volume = test_volume(nx, ny, nz);
    const int64_t nxy = nx * ny;
    int64_t z0 = 0;
    for (int r = 0; r < rank; ++r) {
        z0 += planes[r];
    }
    const int64_t own = planes[rank];
    const tvreg::mpi::SlabView slab{volume.data() + z0 * nxy, nx, ny, own, z0};
    const tvreg::VolumeView whole{volume.data(), nx, ny, nz};
    std::vector<float> mine(static_cast<size_t>(own * nxy));
    std::vector<float> expected(volume.size());
    int failures = 0;
    const auto check = [&](const char* name, const std::string& extra) {
        const std::vector<float> all = gathered(mine, planes, nxy);
        if (rank == 0) {
            const bool same = same_bits(all, expected);
            std::printf("%s %s%s\n", name, same ? "same bits" : "differs", extra.c_str());
            failures += same ? 0 : 1;
        }
    };
    tvreg::DescentParams descent = tvreg::mpi::gradstep_params(MPI_COMM_WORLD, 0.05, 7);
    descent.spacing = spacing;
    tvreg::mpi::gradstep(MPI_COMM_WORLD, slab, mine.data(), descent);
    tvreg::gradstep(whole, expected.data(), descent);
    check("gradstep", "");
    tvreg::EdgeParams edge = tvreg::mpi::edgestep_params(MPI_COMM_WORLD, 0.05, 6, 0.01);
    edge.spacing = spacing;
    tvreg::mpi::edgestep(MPI_COMM_WORLD, slab, mine.data(), edge);
    tvreg::edgestep(whole, expected.data(), edge);
    check("edgestep", "");
    tvreg::SmoothParams smooth = tvreg::mpi::pdsmooth_params(MPI_COMM_WORLD, 40.0, 9);
    smooth.spacing = spacing;
    tvreg::mpi::pdsmooth(MPI_COMM_WORLD, slab, mine.data(), smooth);
    tvreg::pdsmooth(whole, expected.data(), smooth);
    check("pdsmooth", "");
    tvreg::RofParams rof = tvreg::mpi::rofsolve_params(MPI_COMM_WORLD, 60.0, 1e-3, 200);
    rof.spacing = spacing;
    const tvreg::RofInfo got = tvreg::mpi::rofsolve(MPI_COMM_WORLD, slab, mine.data(), rof);
    const tvreg::RofInfo want = tvreg::rofsolve(whole, expected.data(), rof);
    int info[2] = {got.iterations, 0};
    std::memcpy(&info[1], &got.gap, sizeof(float));
    std::vector<int> infos(2 * static_cast<size_t>(size_of_world()));
    MPI_Gather(info, 2, MPI_INT, infos.data(), 2, MPI_INT, 0, MPI_COMM_WORLD);
    bool same_info = true;
    for (int r = 0; r < size_of_world(); ++r) {
        float gap = 0.0f;
        std::memcpy(&gap, &infos[2 * r + 1], sizeof(float));
        same_info = same_info && infos[2 * r] == want.iterations && gap == want.gap;
    }
    check("rofsolve", same_info ? ", the same iterations and gap on every process" : ", other iterations or gap");
    failures += rank == 0 && !same_info ? 1 : 0;
    return failures == 0 ? 0 : 1;
}

// Every process reports the exception it got, as process 0 gathers them.
int report_failures(const std::string& mode, int odd_rank)
{
    const int rank = rank_of_world();
    const std::vector<float> volume = test_volume(512, 512, 3 * size_of_world());
    const int64_t planes = 3;
    const int64_t nxy = 512 * 512;
    const tvreg::mpi::SlabView slab{volume.data() + rank * planes * nxy, 512, 512, planes, rank * planes};
    std::vector<float> dst(static_cast<size_t>(planes * nxy));
    tvreg::SmoothParams params{40.0f, 20};
    const std::vector<float> weights(static_cast<size_t>(planes * nxy), 40.0f);
    if (rank == odd_rank && mode == "map-on") {
        params.lambda_map = weights.data();
    }
    if (rank == odd_rank && mode == "refuse-on") {
        params.lambda = std::nanf("");
    }
    if (rank == odd_rank && mode == "refuse-spacing-on") {
        params.spacing = {1.0f, 0.0f, 1.0f};
    }
    if (rank == odd_rank && mode == "no-memory-on") {
        // Address space for what the process holds now and little more.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::FILE* status = std::fopen("/proc/self/statm", "r");
        long pages = 0;
        if (status == nullptr || std::fscanf(status, "%ld", &pages) != 1) {
            return 2;
        }
        std::fclose(status);
        limit.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (4 << 20);
        setrlimit(RLIMIT_AS, &limit);
    }
    std::string what = "no exception";
    try {
        if (rank == odd_rank && mode == "rofsolve-on") {
            tvreg::mpi::rofsolve(MPI_COMM_WORLD, slab, dst.data(), tvreg::RofParams{40.0f, 1e-3f, 20});
        } else {
            tvreg::mpi::pdsmooth(MPI_COMM_WORLD, slab, dst.data(), params);
        }
    } catch (const tvreg::JobFailure& f) {
        const char* kind = f.kind == tvreg::JobFailure::Kind::InvalidArgument ? "invalid argument"
                           : f.kind == tvreg::JobFailure::Kind::OutOfMemory   ? "out of memory"
                                                                              : "other";
        what = std::string("JobFailure (") + kind + "): " + f.text();
    }
    // Process 0 prints every report: lines that several processes write at once can mix.
    const std::string line = "process " + std::to_string(rank) + ": " + what + "\n";
    const int length = static_cast<int>(line.size());
    std::vector<int> lengths(static_cast<size_t>(size_of_world()));
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> displacements(lengths.size(), 0);
    for (size_t r = 1; r < lengths.size(); ++r) {
        displacements[r] = displacements[r - 1] + lengths[r - 1];
    }
    std::vector<char> all(static_cast<size_t>(displacements.back() + lengths.back()));
    MPI_Gatherv(line.data(), length, MPI_CHAR, all.data(), lengths.data(), displacements.data(), MPI_CHAR, 0,
                MPI_COMM_WORLD);
    if (rank == 0) {
        std::fwrite(all.data(), 1, all.size(), stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int status = 2;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 5 || argc == 6) {
        const std::vector<double> steps = numbers_of(argc == 6 ? argv[5] : "1,1,1");
        status = compare_modules(mode, std::stoll(argv[2]), std::stoll(argv[3]), std::stoll(argv[4]),
                                 tvreg::voxel_spacing(steps.at(0), steps.at(1), steps.at(2)));
    } else if (argc == 3 && (mode == "refuse-on" || mode == "refuse-spacing-on" || mode == "no-memory-on" ||
                             mode == "rofsolve-on" || mode == "map-on")) {
        status = report_failures(mode, std::stoi(argv[2]));
    }
    std::fflush(stdout);
    MPI_Finalize();
    return status;
}
