#include "dist/node_share.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cpu/cpu_threads.h"

namespace tvreg::detail {

namespace {

cpu_set_t own_mask()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
        CPU_SET(0, &mask);
    }
    return mask;
}

}  // namespace

std::string counted(int64_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string ThreadChoice::summary(MPI_Comm comm) const
{
    int fewest = 0;
    int most = 0;
    int total = 0;
    MPI_Allreduce(&threads, &fewest, 1, MPI_INT, MPI_MIN, comm);
    MPI_Allreduce(&threads, &most, 1, MPI_INT, MPI_MAX, comm);
    MPI_Allreduce(&threads, &total, 1, MPI_INT, MPI_SUM, comm);
    if (fewest == most) {
        return counted(most, "thread", "threads") + " (" + source + ")";
    }
    return std::to_string(fewest) + "-" + std::to_string(most) + " threads (" + std::to_string(total) + " in all; " +
           source + ")";
}

ThreadChoice threads_per_process(MPI_Comm comm, int requested)
{
    MPI_Comm node = MPI_COMM_NULL;
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    int rank = 0;
    int processes = 1;
    MPI_Comm_rank(node, &rank);
    MPI_Comm_size(node, &processes);
    const cpu_set_t mine = own_mask();
    cpu_set_t all;
    MPI_Allreduce(&mine, &all, static_cast<int>(sizeof(cpu_set_t)), MPI_UNSIGNED_CHAR, MPI_BOR, node);
    MPI_Comm_free(&node);
    if (requested > 0) {
        return {requested, "--threads"};
    }
    if (std::getenv("OMP_NUM_THREADS") != nullptr) {
        return {default_cpu_threads(), "OMP_NUM_THREADS"};
    }
    const int own = CPU_COUNT(&mine);
    int cores = CPU_COUNT(&all);
    // A CPU quota below the mask's cores is the cgroup's, which the machine's processes share.
    const bool quota = default_cpu_threads() < own;
    if (quota) {
        cores = std::min(cores, default_cpu_threads());
    }
    const int share = std::clamp(cores / processes + (rank < cores % processes ? 1 : 0), 1, own);
    const std::string what = std::to_string(cores) + (quota ? " cores of the CPU quota" : " cores");
    return {share, processes == 1 ? "this process's " + what
                                  : "the machine's " + what + " shared by " + std::to_string(processes) + " processes"};
}

}  // namespace tvreg::detail
