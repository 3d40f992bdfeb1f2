// A run control that the processes holding planes answer together: a run goes on only
// while every one of them says so, so that all of them stop after the same iteration and
// none waits in an exchange for one that stopped.
#pragma once

#include <mpi.h>

#include <cstdint>

#include "tvreg/run_control.h"

namespace tvreg::detail {

class AgreedControl final : public tvreg::RunControl {
public:
    // comm: the processes that hold planes (the slab communicator); own: this process's control.
    AgreedControl(MPI_Comm comm, tvreg::RunControl& own) : comm_(comm), own_(own) {}

    bool proceed(int32_t done, int32_t total) override
    {
        const int here = own_.proceed(done, total) ? 1 : 0;
        int everywhere = 0;
        MPI_Allreduce(&here, &everywhere, 1, MPI_INT, MPI_LAND, comm_);
        return everywhere != 0;
    }

private:
    MPI_Comm comm_;
    tvreg::RunControl& own_;
};

}  // namespace tvreg::detail
