// The primal-dual iterations across processes: each process runs the paired CPU sweep on
// its own planes and, before each of its phases, brings the one boundary plane the phase
// reads from a neighbour: p (its z component) of the plane below before u of the first
// plane is updated, u of the plane above (rofsolve: ubar) before p of the last plane is.
#include <mpi.h>

#include <memory>
#include <vector>

#include "math/rof_loop.h"
#include "cpu/cpu_fields.h"
#include "cpu/cpu_threads.h"
#include "cpu/pdsmooth_sweep.h"
#include "cpu/rof_gap.h"
#include "dist/agreed_control.h"
#include "dist/agreement.h"
#include "dist/dist_drivers.h"
#include "dist/slab_comm.h"

namespace tvreg::detail {

namespace {

class SlabNeighbours final : public PdNeighbours {
public:
    // primal is the field whose plane above the dual step reads.
    SlabNeighbours(const SlabComm& slabs, float* pz, float* primal) : slabs_(slabs), pz_(pz), primal_(primal) {}

    void exchange(PdHalo halo) override
    {
        if (halo == PdHalo::DualBelow) {
            slabs_.send_last_plane_up(pz_);
        } else {
            slabs_.send_first_plane_down(primal_);
        }
    }

private:
    const SlabComm& slabs_;
    float* pz_;
    float* primal_;
};

// What a process's fields start from beside its planes of the volume: its own planes of
// a weight per voxel and of a dual field (the x, y and z components one after another),
// each null where not given.
struct SlabStart {
    const float* lambda_map;
    const float* dual;
};

// The fields of a process's kept planes: u in the caller's buffer; f holding the own
// planes of u, the three dual fields zero (or the start's own planes) and, for rofsolve,
// ubar as a copy of f, each shifted against the others; the weights, when given, on the
// kept planes, their halo planes from the neighbours.
class SlabFields {
public:
    SlabFields(const SlabComm& slabs, float* buffer, float lambda, TvProblem problem, bool with_ubar, SlabStart start)
        : n_(voxel_count(slabs.kept_extents())),
          storage_((4 + (with_ubar ? 1 : 0) + (start.lambda_map != nullptr ? 1 : 0)) * (n_ + kStaggerFloats)),
          threads_(cpu_team_size(n_))
    {
        float* f = field(0);
        float* u = slabs.kept_in(buffer);
        const int64_t own = slabs.own_offset();
        parallel_copy(f + own, u + own, slabs.own_voxels(), threads_);
        pd_ = PdFields{f, u, field(3), field(2), field(1), slabs.kept_extents(), lambda, problem};
        int next = 4;
        if (with_ubar) {
            ubar_ = field(next++);
            parallel_copy(ubar_ + own, f + own, slabs.own_voxels(), threads_);
        }
        if (start.lambda_map != nullptr) {
            float* weights = field(next++);
            parallel_copy(weights + own, start.lambda_map, slabs.own_voxels(), threads_);
            pd_.lambda_map = weights;
        }
        if (start.dual != nullptr) {
            float* components[3] = {pd_.px, pd_.py, pd_.pz};
            for (int c = 0; c < 3; ++c) {
                parallel_copy(components[c] + own, start.dual + c * slabs.own_voxels(), slabs.own_voxels(), threads_);
            }
        }
    }

    const PdFields& pd() const { return pd_; }
    float* ubar() const { return ubar_; }

    // The weights' halo planes from the neighbours (every holder calls it, once all have
    // their fields).
    void exchange_weights(const SlabComm& slabs) const
    {
        if (pd_.lambda_map != nullptr) {
            float* weights = const_cast<float*>(pd_.lambda_map);
            slabs.send_last_plane_up(weights);
            slabs.send_first_plane_down(weights);
        }
    }

    // The own planes of the dual field's components into `result`, one after another.
    void copy_dual_to(const SlabComm& slabs, float* result) const
    {
        const float* components[3] = {pd_.px, pd_.py, pd_.pz};
        for (int c = 0; c < 3; ++c) {
            parallel_copy(result + c * slabs.own_voxels(), components[c] + slabs.own_offset(), slabs.own_voxels(),
                          threads_);
        }
    }
    int threads() const { return threads_; }
    // What the iterations' team may grow to.
    int most_threads() const { return cpu_team_limit(n_); }

private:
    float* field(int k) const { return storage_.get() + kStaggerFloats + k * (n_ + kStaggerFloats); }

    int64_t n_;
    FieldStorage storage_;
    int threads_;
    PdFields pd_{};
    float* ubar_ = nullptr;
};

// The fields of a process that holds planes and has iterations to run (none otherwise),
// once every process of comm knows that every other could allocate its own.
std::unique_ptr<SlabFields> fields_on_every_process(MPI_Comm comm, const SlabComm& slabs, bool runs, float* buffer,
                                                    float lambda, TvProblem problem, bool with_ubar, SlabStart start)
{
    std::unique_ptr<SlabFields> fields;
    on_every_process(comm, [&] {
        if (runs && slabs.holds_planes()) {
            fields = std::make_unique<SlabFields>(slabs, buffer, lambda, problem, with_ubar, start);
        }
    });
    // Once every process has its fields: the weights' halo planes.
    if (fields) {
        fields->exchange_weights(slabs);
    }
    return fields;
}

int64_t first_own_plane(const SlabComm& slabs) { return slabs.own().z_begin - slabs.kept().z_begin; }

// The relative gap of the whole volume: every process sums its own planes (after bringing
// the planes next to them up to date), and every process sums all planes' totals.
class SlabGap {
public:
    SlabGap(const SlabComm& slabs, const SlabFields& fields)
        : slabs_(slabs), fields_(fields), own_gap_(slabs.own().planes()), own_energy_(slabs.own().planes()),
          gap_(slabs.whole().nz), energy_(slabs.whole().nz)
    {
        for (int r = 0; r < slabs.size(); ++r) {
            const Slab s = slabs.slab(r);
            counts_.push_back(static_cast<int>(s.planes()));
            displacements_.push_back(static_cast<int>(s.z_begin));
        }
    }

    // at_cold_start: u = f and p = 0, whose gap reads u alone.
    float relative(const Spacing& h, bool at_cold_start)
    {
        slabs_.send_first_plane_down(fields_.pd().u);
        slabs_.send_last_plane_up(fields_.pd().pz);
        const int64_t first = first_own_plane(slabs_);
        const auto plane_totals = at_cold_start ? rof_cold_start_plane_totals : rof_plane_totals;
        plane_totals(fields_.pd(), h, first, first + slabs_.own().planes(), own_gap_.data(), own_energy_.data(),
                     fields_.threads());
        gather(own_gap_, gap_);
        gather(own_energy_, energy_);
        return relative_gap(rof_total_of_planes(gap_.data(), energy_.data(), slabs_.whole().nz));
    }

private:
    void gather(std::vector<float>& own, std::vector<float>& all) const
    {
        MPI_Allgatherv(own.data(), static_cast<int>(own.size()), MPI_FLOAT, all.data(), counts_.data(),
                       displacements_.data(), MPI_FLOAT, slabs_.comm());
    }

    const SlabComm& slabs_;
    const SlabFields& fields_;
    std::vector<float> own_gap_;
    std::vector<float> own_energy_;
    std::vector<float> gap_;
    std::vector<float> energy_;
    std::vector<int> counts_;
    std::vector<int> displacements_;
};

}  // namespace

void pdsmooth_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::SmoothParams params,
                    tvreg::RunControl& own_control)
{
    const SlabComm slabs(comm, whole, own);
    const std::unique_ptr<SlabFields> fields =
        fields_on_every_process(comm, slabs, params.ng > 0, buffer, params.lambda, problem_of(params), false,
                                SlabStart{params.lambda_map, nullptr});
    if (!fields) {
        return;
    }
    AgreedControl control(slabs.comm(), own_control);
    SlabNeighbours neighbours(slabs, fields->pd().pz, fields->pd().u);
    const int64_t first = first_own_plane(slabs);
    pd_slab_iterations(fields->pd(), first, first + slabs.own().planes(), spacing_from(params.spacing.data()),
                       params.ng, fields->most_threads(), control, &neighbours);
}

tvreg::RofInfo rofsolve_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::RofParams params,
                              tvreg::RunControl& own_control, const tvreg::RofDual& dual)
{
    return agreed_rof_outcome(comm, own, [&] {
        tvreg::RofInfo info{0, 0.0f};
        const SlabComm slabs(comm, whole, own);
        const std::unique_ptr<SlabFields> fields =
            fields_on_every_process(comm, slabs, true, buffer, params.lambda, problem_of(params), true,
                                    SlabStart{params.lambda_map, dual.start});
        if (fields) {
            AgreedControl control(slabs.comm(), own_control);
            const RofFields rof{fields->pd(), fields->ubar()};
            SlabNeighbours neighbours(slabs, rof.pd.pz, rof.ubar);
            SlabGap gap(slabs, *fields);
            const int64_t first = first_own_plane(slabs);
            const Spacing h = spacing_from(params.spacing.data());
            // Until the first iteration of a start without a dual field: u = f, p = 0.
            bool at_cold_start = dual.start == nullptr;
            info = rof_loop(
                params, control,
                [&](const RofStep* steps, int32_t count) {
                    at_cold_start = false;
                    rof_slab_iterations(rof, first, first + slabs.own().planes(), h, steps, count,
                                        fields->most_threads(), &neighbours);
                },
                [&] {
                    return gap.relative(h, at_cold_start);
                },
                dual.start != nullptr);
            if (dual.result != nullptr) {
                fields->copy_dual_to(slabs, dual.result);
            }
        }
        return info;
    });
}

tvreg::RofInfo outcome_of_first_holder(MPI_Comm comm, Slab own, tvreg::RofInfo info)
{
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    const int candidate = own.planes() > 0 ? rank : size;
    int first_holder = 0;
    MPI_Allreduce(&candidate, &first_holder, 1, MPI_INT, MPI_MIN, comm);
    if (first_holder == size) {
        return info;
    }
    int iterations = info.iterations;
    MPI_Bcast(&iterations, 1, MPI_INT, first_holder, comm);
    MPI_Bcast(&info.gap, 1, MPI_FLOAT, first_holder, comm);
    return tvreg::RofInfo{iterations, info.gap};
}

}  // namespace tvreg::detail
