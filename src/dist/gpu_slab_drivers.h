// The modules on a volume split into z-slabs over the processes of an MPI job, each process
// computing its slab on one GPU (`device`), with the bits of one process: the boundary
// planes travel device -> host -> MPI -> host -> device every iteration, and the
// reductions pass their running sums from process to process in z order as from device to
// device within one process. The arguments are those of the CPU slab drivers
// (dist_drivers.h); every process of comm calls the same function, those without planes
// too, and a failure of any process's check of its device memory, allocations or uploads
// throws the same JobFailure on every process before any iteration.
#pragma once

#include <mpi.h>

#include "tvreg/params.h"
#include "tvreg/run_control.h"
#include "dist/slabs.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

void gradstep_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::DescentParams params,
                        tvreg::RunControl& control, int device);
void edgestep_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::EdgeParams params,
                        tvreg::RunControl& control, int device);
void pdsmooth_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::SmoothParams params,
                        tvreg::RunControl& control, int device);
tvreg::RofInfo rofsolve_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::RofParams params,
                                  tvreg::RunControl& control, int device, const tvreg::RofDual& dual = {});

}  // namespace tvreg::detail
