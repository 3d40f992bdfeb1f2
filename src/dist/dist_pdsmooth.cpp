// The primal-dual iteration across processes: each process runs the paired CPU sweep on
// its own planes and, before each of its phases, brings the one boundary plane the phase
// reads from a neighbour: p (its z component) of the plane below before u of the first
// plane is updated, u of the plane above before p of the last plane is.
#include "cpu/cpu_fields.h"
#include "cpu/cpu_threads.h"
#include "cpu/pdsmooth_sweep.h"
#include "dist/dist_drivers.h"
#include "dist/slab_comm.h"

namespace {

class SlabNeighbours final : public PdNeighbours {
public:
    SlabNeighbours(const SlabComm& slabs, const PdFields& fields) : slabs_(slabs), fields_(fields) {}

    void exchange(PdHalo halo) override
    {
        if (halo == PdHalo::DualBelow) {
            slabs_.send_last_plane_up(fields_.pz);
        } else {
            slabs_.send_first_plane_down(fields_.u);
        }
    }

private:
    const SlabComm& slabs_;
    const PdFields& fields_;
};

}  // namespace

void pdsmooth_slabs(MPI_Comm comm, const Extents& whole, float* buffer, tvreg::SmoothParams params,
                    tvreg::RunControl& control)
{
    const SlabComm slabs(comm, whole);
    if (!slabs.holds_planes() || params.ng <= 0) {
        return;
    }
    const Extents kept = slabs.kept_extents();
    const int64_t n = voxel_count(kept);
    // u in the caller's buffer; f, then the three dual fields, each shifted against the
    // others.
    float* u = slabs.kept_in(buffer);
    const FieldStorage fields_storage(4 * (n + kStaggerFloats));
    float* f = fields_storage.get() + kStaggerFloats;
    float* pz = f + n + kStaggerFloats;
    float* py = pz + n + kStaggerFloats;
    float* px = py + n + kStaggerFloats;
    const int threads = cpu_team_size(n);
    parallel_copy(f + slabs.own_offset(), u + slabs.own_offset(), slabs.own_voxels(), threads);
    const PdFields fields{f, u, px, py, pz, kept, params.lambda};
    SlabNeighbours neighbours(slabs, fields);
    const int64_t first_own = slabs.own().z_begin - slabs.kept().z_begin;
    pd_slab_iterations(fields, first_own, first_own + slabs.own().planes(), Spacing{1.0f, 1.0f, 1.0f}, params.ng,
                       threads, control, &neighbours);
}
