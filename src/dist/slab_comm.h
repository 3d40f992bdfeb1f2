// A process's place among the processes that hold planes: its slab, its neighbours, and
// where its own planes sit among the planes it keeps (its own and one halo plane on each
// side that has a neighbour).
#pragma once

#include <mpi.h>

#include <cstdint>
#include <vector>

#include "dist/slabs.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

class SlabComm {
public:
    // The processes of comm that hold at least one plane, ranked by their first plane; own
    // is this process's slab of the whole volume (the processes' slabs tile it). A process
    // without planes takes no part in the exchanges.
    SlabComm(MPI_Comm comm, const Extents& whole, Slab own);
    ~SlabComm();
    SlabComm(const SlabComm&) = delete;
    SlabComm& operator=(const SlabComm&) = delete;

    bool holds_planes() const { return own_.planes() > 0; }
    MPI_Comm comm() const { return working_; }
    int rank() const { return rank_; }
    int size() const { return size_; }
    const Extents& whole() const { return whole_; }
    Slab own() const { return own_; }
    Slab slab(int rank) const { return slabs_[static_cast<size_t>(rank)]; }

    // The planes kept: the own ones and a halo plane below and above where there is a
    // neighbour; their extents, and the index of the first own voxel among them.
    Slab kept() const { return Slab{own_.z_begin - (below_ != MPI_PROC_NULL), own_.z_end + (above_ != MPI_PROC_NULL)}; }
    Extents kept_extents() const { return Extents{whole_.nx, whole_.ny, kept().planes()}; }
    int64_t own_offset() const { return (own_.z_begin - kept().z_begin) * plane_stride(whole_); }

    // The kept planes inside a buffer of slab_buffer_floats() with the own planes one plane in.
    float* kept_in(float* buffer) const { return own_planes_in(buffer, whole_) - own_offset(); }
    int64_t own_voxels() const { return own_.planes() * plane_stride(whole_); }

    // The holders' ranks of the neighbours below and above (MPI_PROC_NULL where none).
    int below() const { return below_; }
    int above() const { return above_; }

    // In the kept planes of `field`: this process's last own plane goes to the neighbour
    // above, whose halo plane below receives it (and so on down the slabs).
    void send_last_plane_up(float* field) const;
    // This process's first own plane goes to the neighbour below, into its halo plane above.
    void send_first_plane_down(float* field) const;

private:
    Extents whole_;
    MPI_Comm working_ = MPI_COMM_NULL;
    int rank_ = 0;
    int size_ = 1;
    Slab own_{0, 0};
    std::vector<Slab> slabs_;
    int below_ = MPI_PROC_NULL;
    int above_ = MPI_PROC_NULL;
};

}  // namespace tvreg::detail
