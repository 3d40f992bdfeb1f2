// What the distribution costs per iteration on this machine: the halo exchange of a
// descent step (a plane up and a plane down) and the exact norm across the processes, on a
// cube of n^3 voxels split into z-slabs.
//   mpirun -n P dist_bench N REPEATS
// Prints (process 0): processes halo_seconds norm_seconds, the slowest process's mean.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "dist/distributed_norm.h"
#include "dist/slab_comm.h"

using namespace tvreg::detail;

namespace {

template <class Step>
double mean_seconds(MPI_Comm comm, int repeats, Step step)
{
    MPI_Barrier(comm);
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
        step();
    }
    double mine = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
    double slowest = 0.0;
    MPI_Reduce(&mine, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, comm);
    return slowest;
}

}  // namespace

int main(int argc, char** argv)
{
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    if (argc != 3) {
        std::fprintf(stderr, "usage: mpirun -n P dist_bench N REPEATS\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    const int64_t n = std::atoll(argv[1]);
    const int repeats = std::atoi(argv[2]);
    {
        int rank = 0;
        int size = 1;
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        const SlabComm slabs(MPI_COMM_WORLD, Extents{n, n, n}, process_slab(rank, size, n));
        std::vector<float> field(static_cast<size_t>(voxel_count(slabs.kept_extents())));
        std::mt19937 rng(static_cast<unsigned>(slabs.rank()));
        std::uniform_real_distribution<float> values(-1.0f, 1.0f);
        for (float& v : field) {
            v = values(rng);
        }
        DistributedNorm norm(slabs);
        const int team = omp_get_max_threads();
        const double halo = mean_seconds(slabs.comm(), repeats, [&] {
            slabs.send_last_plane_up(field.data());
            slabs.send_first_plane_down(field.data());
        });
        const double norm_seconds = mean_seconds(slabs.comm(), repeats, [&] {
            norm.of(field.data() + slabs.own_offset(), team);
        });
        if (slabs.rank() == 0) {
            std::printf("%d %.9g %.9g\n", slabs.size(), halo, norm_seconds);
        }
    }
    MPI_Finalize();
    return 0;
}
