#include "dist/slab_comm.h"

#include <climits>
#include <stdexcept>

namespace tvreg::detail {

SlabComm::SlabComm(MPI_Comm comm, const Extents& whole) : whole_(whole)
{
    if (plane_stride(whole) > INT_MAX) {
        throw std::invalid_argument("planes of more than 2^31 - 1 voxels cannot be split across processes");
    }
    int world_rank = 0;
    int world_size = 1;
    MPI_Comm_rank(comm, &world_rank);
    MPI_Comm_size(comm, &world_size);
    // With more processes than planes, the first nz processes hold one plane each.
    const bool holds = process_slab(world_rank, world_size, whole.nz).planes() > 0;
    MPI_Comm_split(comm, holds ? 0 : MPI_UNDEFINED, world_rank, &working_);
    if (!holds) {
        return;
    }
    MPI_Comm_rank(working_, &rank_);
    MPI_Comm_size(working_, &size_);
    own_ = slab_of(rank_, size_, whole.nz);
    below_ = rank_ > 0 ? rank_ - 1 : MPI_PROC_NULL;
    above_ = rank_ + 1 < size_ ? rank_ + 1 : MPI_PROC_NULL;
}

SlabComm::~SlabComm()
{
    if (working_ != MPI_COMM_NULL) {
        MPI_Comm_free(&working_);
    }
}

void SlabComm::send_last_plane_up(float* field) const
{
    const int count = static_cast<int>(plane_stride(whole_));
    float* last_own = field + own_offset() + own_voxels() - count;
    float* halo_below = field;  // the first kept plane, when there is a neighbour below
    MPI_Sendrecv(last_own, count, MPI_FLOAT, above_, 0, halo_below, count, MPI_FLOAT, below_, 0, working_,
                 MPI_STATUS_IGNORE);
}

void SlabComm::send_first_plane_down(float* field) const
{
    const int count = static_cast<int>(plane_stride(whole_));
    float* first_own = field + own_offset();
    float* halo_above = field + own_offset() + own_voxels();
    MPI_Sendrecv(first_own, count, MPI_FLOAT, below_, 1, halo_above, count, MPI_FLOAT, above_, 1, working_,
                 MPI_STATUS_IGNORE);
}

}  // namespace tvreg::detail
