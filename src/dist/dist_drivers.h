// The modules on a volume split into z-slabs over the processes of an MPI communicator,
// with the bits of one process: each process computes on its own planes with its CPU
// threads, exchanges its boundary planes with its neighbours every iteration, and the
// descent's norm is formed in the single-process order across the processes.
//
// Every process of comm calls the same function with the whole volume's extents, its own
// slab `own` of it (the processes' slabs tile the volume; possibly empty) and a buffer of
// slab_buffer_floats(whole, own) floats whose own planes (one plane in) hold the volume and
// receive the result; the drivers keep the neighbours' planes in the room around them.
// control is asked between iterations on every process that holds planes, and a run goes
// on only while all of them say so. When the fields cannot be allocated on some process,
// every process throws the same JobFailure before any iteration. MPI failures end the job
// (the communicator's default error handler).
#pragma once

#include <mpi.h>

#include <cstdint>
#include <limits>

#include "tvreg/params.h"
#include "tvreg/tv_error.h"
#include "math/rof_loop.h"
#include "math/tv_platform.h"
#include "dist/slabs.h"

namespace tvreg::detail {

void gradstep_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::DescentParams params,
                    tvreg::RunControl& control);
void edgestep_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::EdgeParams params,
                    tvreg::RunControl& control);
void pdsmooth_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::SmoothParams params,
                    tvreg::RunControl& control);
// Every process returns the same: what the iterations ran and reached. The dual field starts
// from dual.start and goes to dual.result (this process's own planes of each component,
// one after another; null: zero, nowhere); pdsmooth's and rofsolve's lambda_map (when
// given) holds the own planes' weights.
tvreg::RofInfo rofsolve_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::RofParams params,
                              tvreg::RunControl& control, const tvreg::RofDual& dual = {});

// rofsolve's outcome on the processes that hold no planes: that of the first process that
// holds any (collective over comm; info as it is where no process holds planes).
tvreg::RofInfo outcome_of_first_holder(MPI_Comm comm, Slab own, tvreg::RofInfo info);

// The outcome of run(), rofsolve on the processes that hold planes, on every process of comm
// (outcome_of_first_holder). A gap that is not finite, which the holders find alike, throws
// NonFiniteResult on every process once all have it, so that none waits for the others.
template <class Run>
tvreg::RofInfo agreed_rof_outcome(MPI_Comm comm, Slab own, Run run)
{
    tvreg::RofInfo info{0, 0.0f};
    try {
        info = run();
    } catch (const tvreg::NonFiniteResult&) {
        info.gap = std::numeric_limits<float>::quiet_NaN();
    }
    const tvreg::RofInfo outcome = outcome_of_first_holder(comm, own, info);
    finite_gap(outcome.gap);
    return outcome;
}

}  // namespace tvreg::detail
