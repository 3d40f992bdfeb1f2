// How many CPU threads each process of a job starts: processes that share a machine share
// its cores, so that mpirun -n 4 on one machine does not start four threads per core.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>

namespace tvreg::detail {

// "1 thread", "3 threads": a count with its noun in the singular or the plural.
std::string counted(int64_t count, const std::string& one, const std::string& many);

struct ThreadChoice {
    int threads;
    std::string source;  // where the count came from, for the user

    // "5 threads (SOURCE)" ("1 thread (SOURCE)"), or "3-4 threads (15 in all; SOURCE)" when the processes of the
    // job start different counts; collective over comm.
    std::string summary(MPI_Comm comm) const;
};

// requested (> 0) when the user gave a count; else OMP_NUM_THREADS when it is set; else
// this process's share of the cores its machine's processes of comm may run on (the union
// of their affinity masks, cut to the cgroup's CPU quota), at most the cores of its own
// mask. Collective over comm.
ThreadChoice threads_per_process(MPI_Comm comm, int requested);

// What slows the processes of comm down when some on one machine take turns on the same
// cores: two whose CPU sets (affinity masks) overlap without being the same set ("processes
// 0 and 2 on NODE share 1 core (3; their CPU sets are 0-3 and 3-6), ..."), or processes on
// one set that run more threads than it has cores, `threads` each; empty when none do.
// Processes on one set with the threads shared out (mpirun --bind-to none) are not
// warned of. The same text on every process; collective over comm.
std::string shared_cores_warning(MPI_Comm comm, int threads);

}  // namespace tvreg::detail
