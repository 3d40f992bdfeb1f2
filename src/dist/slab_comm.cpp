/*
 * Builds a communicator of just the processes that hold planes, ordered by z, and moves single
 * boundary planes between neighbours in it. The constructor is collective over comm; the two
 * exchanges are collective over the holders.
 */
#include "dist/slab_comm.h"

#include <climits>
#include <stdexcept>

namespace tvreg::detail {

SlabComm::SlabComm(MPI_Comm comm, const Extents& whole, Slab own) : whole_(whole)
{
    if (plane_stride(whole) > INT_MAX) {
        throw std::invalid_argument("planes of more than 2^31 - 1 voxels cannot be split across processes");
    }
    const bool holds = own.planes() > 0;
    // Ranked by their first plane, the holders' neighbours are the ranks next to theirs.
    MPI_Comm_split(comm, holds ? 0 : MPI_UNDEFINED, holds ? static_cast<int>(own.z_begin) : 0, &working_);
    if (!holds) {
        // MPI_UNDEFINED left working_ as MPI_COMM_NULL, and own_ stays empty, so holds_planes() is
        // false.
        return;
    }
    MPI_Comm_rank(working_, &rank_);
    MPI_Comm_size(working_, &size_);
    own_ = own;
    std::vector<int64_t> bounds(2 * static_cast<size_t>(size_));
    const int64_t mine[2] = {own.z_begin, own.z_end};
    MPI_Allgather(mine, 2, MPI_INT64_T, bounds.data(), 2, MPI_INT64_T, working_);
    for (int r = 0; r < size_; ++r) {
        slabs_.push_back(Slab{bounds[2 * r], bounds[2 * r + 1]});
    }
    // MPI_PROC_NULL makes the missing side of an exchange a no-op, so the end slabs need no
    // special case.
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
    // Without one, this is the first own plane, which stays intact because nothing is received.
    float* halo_below = field;  // the first kept plane, when there is a neighbour below
    MPI_Sendrecv(last_own, count, MPI_FLOAT, above_, 0, halo_below, count, MPI_FLOAT, below_, 0, working_,
                 MPI_STATUS_IGNORE);
}

void SlabComm::send_first_plane_down(float* field) const
{
    const int count = static_cast<int>(plane_stride(whole_));
    float* first_own = field + own_offset();
    // On the highest slab this points past the kept planes, but nothing is written there.
    float* halo_above = field + own_offset() + own_voxels();
    MPI_Sendrecv(first_own, count, MPI_FLOAT, below_, 1, halo_above, count, MPI_FLOAT, above_, 1, working_,
                 MPI_STATUS_IGNORE);
}

}  // namespace tvreg::detail
