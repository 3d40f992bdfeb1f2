/*
 * Decides how many CPU threads each process starts and reports when processes on one machine
 * compete for cores. Both public decisions split comm by shared memory, exchange affinity masks
 * within the machine and free that communicator again. threads_per_process turns the union of the
 * masks into a share per process. shared_cores_warning lets one process per machine compare the
 * masks, then spreads a single text over the whole job.
 */
#include "dist/node_share.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "cpu/cpu_threads.h"

namespace tvreg::detail {

namespace {

cpu_set_t own_mask()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // The call can fail, for instance when the kernel's mask is larger than cpu_set_t. Falling
    // back to core 0 keeps the count at one or more, which the clamp in threads_per_process relies
    // on.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
        CPU_SET(0, &mask);
    }
    return mask;
}

// "0-3,8": the cores of a CPU set.
std::string core_list(const cpu_set_t& set)
{
    std::string text;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (!CPU_ISSET(core, &set)) {
            continue;
        }
        int last = core;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) {
            ++last;
        }
        text += (text.empty() ? "" : ",") + std::to_string(core) + (last > core ? "-" + std::to_string(last) : "");
        // Resumes after the run just written, so cores 0 to 3 give one entry and not four.
        core = last;
    }
    return text;
}

// The first way in which the processes of one machine (their ranks, CPU sets and threads)
// take turns on cores, with what to do about it; empty when they do not.
std::string overlap_on_machine(const std::string& machine, const std::vector<int>& ranks,
                               const std::vector<cpu_set_t>& sets, const std::vector<int>& threads)
{
    const size_t n = sets.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            cpu_set_t both;
            CPU_AND(&both, &sets[i], &sets[j]);
            // Identical sets are left to the second pass, where sharing is fine as long as the
            // threads fit. Sets 0-3 and 3-6 meet here in core 3 and are reported before any thread
            // count is looked at.
            if (CPU_COUNT(&both) > 0 && !CPU_EQUAL(&sets[i], &sets[j])) {
                return "processes " + std::to_string(ranks[i]) + " and " + std::to_string(ranks[j]) + " on " + machine +
                       " share " + counted(CPU_COUNT(&both), "core", "cores") + " (" + core_list(both) +
                       "; their CPU sets are " + core_list(sets[i]) + " and " + core_list(sets[j]) +
                       "), so they take turns on them and the run is slower than it could be; give each process "
                       "cores of its own (mpirun --bind-to core) or every process the same cores (mpirun --bind-to "
                       "none), which the program then shares out";
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        int members = 0;
        int total = 0;
        bool first = true;
        for (size_t j = 0; j < n; ++j) {
            if (CPU_EQUAL(&sets[i], &sets[j])) {
                // Stays true only for the lowest index of a group with equal sets, so a group is
                // judged once. Four processes of 4 threads each on cores 0-7 make 16 threads on 8
                // cores and are reported; a lone process with too many threads is not.
                first = first && j >= i;
                ++members;
                total += threads[j];
            }
        }
        const int cores = CPU_COUNT(&sets[i]);
        if (first && members > 1 && total > cores) {
            return counted(members, "process", "processes") + " on " + machine + " run " +
                   counted(total, "thread", "threads") + " on " + counted(cores, "core", "cores") + " (" +
                   core_list(sets[i]) +
                   "), so they take turns on them and the run is slower than it could be; run "
                   "fewer processes on that machine, or fewer threads (--threads)";
        }
    }
    return "";
}

// text of process `root` of comm, on every process.
std::string broadcast(std::string text, int root, MPI_Comm comm)
{
    // The other processes don't know the length, so it travels first and they resize before the
    // characters arrive.
    int length = static_cast<int>(text.size());
    MPI_Bcast(&length, 1, MPI_INT, root, comm);
    text.resize(static_cast<size_t>(length));
    MPI_Bcast(text.data(), length, MPI_CHAR, root, comm);
    return text;
}

}  // namespace

std::string counted(int64_t count, const std::string& one, const std::string& many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string ThreadChoice::summary(MPI_Comm comm) const
{
    // Counts 4, 4, 4 and 3 give "3-4 threads (15 in all; ...)". The source shown is the calling
    // process's own, even where others chose theirs differently.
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
    // The collective calls come before the early returns below, so a process with a requested
    // count still takes part and the others don't hang. Key 0 keeps the order of comm within the
    // machine.
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    int rank = 0;
    int processes = 1;
    MPI_Comm_rank(node, &rank);
    MPI_Comm_size(node, &processes);
    const cpu_set_t mine = own_mask();
    cpu_set_t all;
    // A bitwise OR over the raw bytes gives the union: masks 0-3 and 4-7 make 8 cores, while two
    // equal masks 0-3 still make 4.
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
    // The remainder goes to the lowest ranks: 10 cores over 4 processes give 3, 3, 2, 2. With more
    // processes than cores the share is raised to 1, and it never exceeds the process's own mask.
    const int share = std::clamp(cores / processes + (rank < cores % processes ? 1 : 0), 1, own);
    const std::string what = counted(cores, "core", "cores") + (quota ? " of the CPU quota" : "");
    return {share, processes == 1 ? "this process's " + what
                                  : "the machine's " + what + " shared by " + std::to_string(processes) + " processes"};
}

std::string shared_cores_warning(MPI_Comm comm, int threads)
{
    MPI_Comm node = MPI_COMM_NULL;
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    int rank = 0;
    int node_rank = 0;
    int processes = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_rank(node, &node_rank);
    MPI_Comm_size(node, &processes);
    const cpu_set_t mine = own_mask();
    std::vector<cpu_set_t> sets(static_cast<size_t>(processes));
    std::vector<int> ranks(static_cast<size_t>(processes));
    std::vector<int> counts(static_cast<size_t>(processes));
    // The three gathers use the same node order, so index i means the same process in sets, ranks
    // and counts. The ranks are those in comm, which is what the message names.
    MPI_Allgather(&mine, static_cast<int>(sizeof(cpu_set_t)), MPI_BYTE, sets.data(),
                  static_cast<int>(sizeof(cpu_set_t)), MPI_BYTE, node);
    MPI_Allgather(&rank, 1, MPI_INT, ranks.data(), 1, MPI_INT, node);
    MPI_Allgather(&threads, 1, MPI_INT, counts.data(), 1, MPI_INT, node);
    MPI_Comm_free(&node);
    std::string finding;
    if (node_rank == 0) {
        char machine[MPI_MAX_PROCESSOR_NAME] = {};
        int length = 0;
        MPI_Get_processor_name(machine, &length);
        finding = overlap_on_machine(std::string(machine, static_cast<size_t>(length)), ranks, sets, counts);
    }
    // The finding of the first machine that has one, by the rank of its first process.
    const int mine_first = finding.empty() ? INT_MAX : rank;
    int first = INT_MAX;
    MPI_Allreduce(&mine_first, &first, 1, MPI_INT, MPI_MIN, comm);
    return first == INT_MAX ? std::string() : broadcast(finding, first, comm);
}

}  // namespace tvreg::detail
