// How many threads a parallel region of the CPU backend runs on.
//
// OpenMP ends the whole process when it cannot create the threads of a team, which would
// take the user's MATLAB or Octave session with it: under an address-space limit, as batch
// schedulers set, every thread needs room for its stack. Before a team larger than the
// last one is asked for, the threads it needs are therefore tried once, and the team is
// cut to the threads that could be had (at least the calling thread). Small volumes also
// get fewer threads: starting and joining a team costs more than a thread's share of a
// few thousand voxels. In a child that fork() made of a process with other threads, the
// thread that forked runs on one thread: its OpenMP team would wait for the parent's.
#pragma once

#include <cstdint>

namespace tvreg::detail {

// Voxels below which a further thread does not pay for itself.
constexpr int64_t kVoxelsPerThread = 32768;

// The threads a call uses when nothing else is set: OMP_NUM_THREADS when it is set,
// otherwise the cores of the process's affinity mask, cut to its cgroup's CPU quota when
// one is set (a batch job's or a container's share of the machine).
int default_cpu_threads();

// Threads for the calls the calling thread makes from now on (0: the default again).
void set_calling_thread_cpu_threads(int threads);

// The threads the calls of the calling thread use.
int cpu_threads();

// Threads for work on this many voxels: one per kVoxelsPerThread, at most cpu_threads(). The
// most an AdaptiveTeam of the work may grow to; it starts only those that can be started.
int cpu_team_limit(int64_t voxels);

// cpu_team_limit(voxels), at most the team that the load left the calling thread's
// AdaptiveTeam, at most what can be started: the threads for parallel regions outside an
// AdaptiveTeam's own. Threads the team gave up are not started, so a call under load does
// not start and let go of them.
int cpu_team_size(int64_t voxels);

// wanted threads (1 or more), cut to what can be started.
int startable_team(int wanted);

}  // namespace tvreg::detail
