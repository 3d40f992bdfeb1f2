// The paired primal-dual sweep over a slab of whole planes, on the CPU's threads. The
// single-volume driver runs it on every plane; the distributed driver on a process's own
// planes, with the neighbouring processes' boundary planes exchanged between phases.
#pragma once

#include <cstdint>

#include "core/run_control.h"
#include "math/pd_updates.h"

// The planes a slab needs from its neighbours before a phase: p of the plane below it
// (only its z component is read), or u of the plane above it.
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
void pd_slab_iterations(const PdFields& fields, int64_t z_begin, int64_t z_end, Spacing h, int32_t maxIter,
                        int threads, tvreg::RunControl& control, PdNeighbours* neighbours);
