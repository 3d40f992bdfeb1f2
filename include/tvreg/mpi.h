// The modules inside an MPI program: the processes of a communicator hold a volume split
// into slabs of whole x-y planes, call a module together, and each gets its planes of the
// result that one process would compute on the whole volume, bit for bit. Each process
// computes on its own planes, on one GPU when every process has one (gpu_device()),
// otherwise with its CPU threads, and exchanges its boundary planes with the processes
// that hold the planes next to its own. Built when MPI is found; link
// tvreg::mpi.
#pragma once

#include <mpi.h>

#include <cstdint>

#include "tvreg/params.h"
#include "tvreg/run_control.h"
#include "tvreg/tv_error.h"

namespace tvreg::mpi {

// A process's planes of a volume: `planes` x-y planes of nx * ny floats each (x varying
// fastest, then y, then the planes), the first of them plane z0 of the whole volume. A
// process may hold no plane (planes 0; its data, nx and ny are then not read). The
// processes that hold planes must agree on nx and ny and, ordered by z0, hold planes 0 to
// nz - 1 of the whole volume once each, in any split.
struct SlabView {
    const float* data;
    int64_t nx;
    int64_t ny;
    int64_t planes;
    int64_t z0;
};

// The hyperparameter checks of tvreg.h made by every process of comm together: each checks
// its own values, and when any process refuses its values, or the processes' values
// differ, every process throws the same JobFailure (kind InvalidArgument) naming the first
// such process and its reason.
DescentParams gradstep_params(MPI_Comm comm, double alpha, double ng);
EdgeParams edgestep_params(MPI_Comm comm, double alpha, double ng, double delta);
SmoothParams pdsmooth_params(MPI_Comm comm, double lambda, double ng);
RofParams rofsolve_params(MPI_Comm comm, double lambda, double tol, double max_iter);

// The module on the slabs of every process of comm, which all call it at once with the
// same parameters. dst receives this process's planes of the result (slab.planes * nx * ny
// floats; it may be slab.data, which is read before dst is written). Before any work, the
// processes check together that their slabs tile a volume and that their parameters are
// valid and the same, and scan every plane: a volume holding NaN or infinite voxels throws
// NonFiniteVolume on every process, with the whole volume's count and the first one's x, y
// and z. A failure on any process (refused parameters or slabs, memory it cannot get)
// throws the same JobFailure on every process, before any iteration, so that none waits
// for another. control is asked between iterations on every process that holds planes, and
// the run stops (Stopped, on every process) when any of them says no. Every process needs
// nx * ny * (planes + 2) floats beside the module's own fields: 1 for gradstep and
// edgestep, 4 for pdsmooth, 5 for rofsolve, and 1 more for a lambda_map.
//
// pdsmooth's and rofsolve's lambda_map, when given, is this process's planes of a data
// weight per voxel (slab.planes * nx * ny floats, laid out as slab.data), in place of
// lambda: every process gives one or none does (a process without planes gives any
// pointer but null; it is not read), and the processes check their planes together as
// tvreg.h checks a whole map, the first process holding a refused entry named.
void gradstep(MPI_Comm comm, SlabView slab, float* dst, DescentParams params, RunControl& control = run_to_the_end());
void edgestep(MPI_Comm comm, SlabView slab, float* dst, EdgeParams params, RunControl& control = run_to_the_end());
void pdsmooth(MPI_Comm comm, SlabView slab, float* dst, SmoothParams params, RunControl& control = run_to_the_end());
// Every process returns the same: the iterations run and the relative duality gap reached.
RofInfo rofsolve(MPI_Comm comm, SlabView slab, float* dst, RofParams params, RunControl& control = run_to_the_end());
// The same with this process's planes of rofsolve's dual field (tvreg.h's RofDual on the
// process's slab: 3 * slab.planes * nx * ny floats, the x, y and z components one after
// another, each laid out as slab.data) from dual.start and into dual.result, as tvreg.h's
// rofsolve takes and gives the whole volume's: the result is that of one process on the
// whole volume from the whole field, bit for bit. Every process gives a start or none does
// (a process without planes: any pointer but null, not read); a start holding NaN or
// infinite values is refused on every process, naming the first that holds them.
RofInfo rofsolve(MPI_Comm comm, SlabView slab, float* dst, RofParams params, RofDual dual,
                 RunControl& control = run_to_the_end());

// The noise estimate of tvreg.h (estimate_sigma) of the volume the processes of comm hold,
// which all call it at once: every process returns the same value, that of one process on
// the whole volume (the blocks across slabs included). The slabs are checked as the modules
// check them; a volume with NaN or infinite voxels throws NonFiniteVolume on every process.
double estimate_sigma(MPI_Comm comm, SlabView slab);

// The GPU (CUDA device number) this process's calls on comm compute on, or -1 when the
// processes compute on the CPU. Of the GPUs in use on its machine (set_gpu_devices(),
// TVREG_DEVICES or every one), a process takes the one at its rank among the machine's
// processes of comm, modulo their count; the processes use GPUs only when every one of
// them has one. Collective over comm; a device list that names a device the runtime does
// not report throws JobFailure on every process.
int gpu_device(MPI_Comm comm);

}  // namespace tvreg::mpi
