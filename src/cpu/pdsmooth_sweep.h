// The paired primal-dual sweep over a slab of whole planes, on the CPU's threads, for
// pdsmooth's iteration and for rofsolve's. The single-volume drivers run it on every plane;
// the distributed drivers on a process's own planes, with the neighbouring processes'
// boundary planes exchanged between phases.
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

// maxIter iterations on the planes [z_begin, z_end) of fields (u holding the start, p
// zero), the planes outside them read as they are or as neighbours brings them. control is
// asked between pairs of iterations; when it says no, tvreg::Stopped is thrown.
void pd_slab_iterations(const PdFields& fields, int64_t z_begin, int64_t z_end, Spacing h, int32_t maxIter, int threads,
                        tvreg::RunControl& control, PdNeighbours* neighbours);

// count rofsolve iterations on the grid h with the step sizes steps[0 ... count - 1] on the
// planes [z_begin, z_end) of fields, as pd_slab_iterations runs pdsmooth's.
void rof_slab_iterations(const RofFields& fields, int64_t z_begin, int64_t z_end, Spacing h, const RofStep* steps,
                         int32_t count, int threads, PdNeighbours* neighbours);

}  // namespace tvreg::detail
