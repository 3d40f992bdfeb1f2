// The primal-dual sweep over a slab of whole planes, on the CPU's threads, for pdsmooth's
// iteration and for rofsolve's. The single-volume drivers run it on every plane, several
// iterations per sweep; the distributed drivers on a process's own planes, two iterations
// per sweep, with the neighbouring processes' boundary planes exchanged between phases.
#pragma once

#include <cstdint>

#include "tvreg/run_control.h"
#include "math/pd_updates.h"
#include "math/rof_updates.h"

namespace tvreg::detail {

// The planes a slab needs from its neighbours before a phase: p of the plane below it
// (only its z component is read), or u of the plane above it (rofsolve's ubar, from which
// its dual step takes the gradient).
enum class PdHalo { DualBelow, PrimalAbove };

class PdNeighbours {
public:
    // Brings the planes of `halo` up to date; called on the calling thread while the other
    // threads wait.
    virtual void exchange(PdHalo halo) = 0;

protected:
    ~PdNeighbours() = default;
};

// The most iterations a sweep of the single-volume iteration runs: rofsolve's gap every 10
// iterations ends its blocks there anyway.
constexpr int32_t kMostSweepIterations = 10;

// The iterations each sweep of the single-volume iteration runs (k) and the skewed rows of
// the bands it sweeps a plane in.
struct SweepBlock {
    int32_t iterations;
    int64_t band_rows;
};

// The volumes a sweep reads and writes: pdsmooth's f, u and the three components of p (and
// the weights, when there is one per voxel), rofsolve's and its extrapolation.
inline int smooth_swept_fields(bool weights) { return weights ? 6 : 5; }
inline int rof_swept_fields(bool weights) { return smooth_swept_fields(weights) + 1; }

// The block whose sweeps move the least memory per iteration, by a model of the traffic,
// for `fields` volumes of extents e on `threads` threads with the cache of a core.
SweepBlock sweep_block(const Extents& e, int fields, int threads);

// maxIter iterations on the planes [z_begin, z_end) of fields (u holding the start, p
// zero), the planes outside them read as they are or as neighbours brings them. Without
// neighbours, the iterations run in blocks of sweep_block's; with them, in pairs, each
// phase after an exchange with the neighbours. control is asked after every block or pair;
// when it says no, tvreg::Stopped is thrown.
void pd_slab_iterations(const PdFields& fields, int64_t z_begin, int64_t z_end, Spacing h, int32_t maxIter, int threads,
                        tvreg::RunControl& control, PdNeighbours* neighbours);

// count rofsolve iterations on the grid h with the step sizes steps[0 ... count - 1] on the
// planes [z_begin, z_end) of fields, as pd_slab_iterations runs pdsmooth's.
void rof_slab_iterations(const RofFields& fields, int64_t z_begin, int64_t z_end, Spacing h, const RofStep* steps,
                         int32_t count, int threads, PdNeighbours* neighbours);

}  // namespace tvreg::detail
