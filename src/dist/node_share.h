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

}  // namespace tvreg::detail
