// How many threads a parallel region of the CPU backend runs on.
//
// OpenMP ends the whole process when it cannot create the threads of a team, which would
// take the user's MATLAB or Octave session with it: under an address-space limit, as batch
// schedulers set, every thread needs room for its stack. Before a team larger than the
// last one is asked for, the threads it needs are therefore tried once, and the team is
// cut to the threads that could be had (at least the calling thread). Small volumes also
// get fewer threads: starting and joining a team costs more than a thread's share of a
// few thousand voxels.
#pragma once

#include <cstdint>

// Voxels below which a further thread does not pay for itself.
constexpr int64_t kVoxelsPerThread = 32768;

// Threads for work on this many voxels: one per kVoxelsPerThread, at most OpenMP's
// maximum, at most what can be started.
int cpu_team_size(int64_t voxels);

// wanted threads (1 or more), cut to what can be started.
int startable_team(int wanted);
