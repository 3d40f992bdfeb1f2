/*
 * Runs four solvers on a z-slab per process, each process using one GPU. Every entry point goes
 * through on_gpu_slabs, which builds the holders' communicator, the MPI links, the device split
 * and the shared control, then hands them to the entry's own lambda. The solver works in place on
 * the own planes of buffer, and reaches the other processes through the links. Every process of
 * comm has to make the call, since building the communicator and the setup step are collective.
 */
#include "dist/gpu_slab_drivers.h"

#include <functional>
#include <vector>

#include "dist/agreed_control.h"
#include "dist/agreement.h"
#include "dist/dist_drivers.h"
#include "dist/slab_comm.h"
#include "gpu/device_slabs.h"
#include "gpu/gpu_drivers.h"

namespace tvreg::detail {

namespace {

// The other processes' slabs, reached over the holders' communicator, whose ranks follow
// the slabs' z order.
class MpiLinks final : public ProcessLinks {
public:
    explicit MpiLinks(const SlabComm& slabs) : slabs_(slabs) {}

    // On the lowest slab the neighbour is MPI_PROC_NULL, so the exchange returns at once and
    // leaves received as it was.
    void swap_below(const float* sent, int64_t sent_count, float* received, int64_t received_count) override
    {
        swap(slabs_.below(), sent, sent_count, received, received_count);
    }

    void swap_above(const float* sent, int64_t sent_count, float* received, int64_t received_count) override
    {
        swap(slabs_.above(), sent, sent_count, received, received_count);
    }

    // Blocks until the process below has called send_above, which is what keeps a running sum in z
    // order.
    void receive_from_below(float* values, int64_t count) override
    {
        MPI_Recv(values, static_cast<int>(count), MPI_FLOAT, slabs_.below(), kChainTag, slabs_.comm(),
                 MPI_STATUS_IGNORE);
    }

    void send_above(const float* values, int64_t count) override
    {
        MPI_Send(values, static_cast<int>(count), MPI_FLOAT, slabs_.above(), kChainTag, slabs_.comm());
    }

    // Collective over the holders: the highest slab's values are the source and overwrite the
    // array on the others, so each holder must call it with the same count.
    void from_last(float* values, int64_t count) override
    {
        MPI_Bcast(values, static_cast<int>(count), MPI_FLOAT, slabs_.size() - 1, slabs_.comm());
    }

    void gather(const float* own, float* all, const std::vector<int64_t>& counts) override
    {
        std::vector<int> sizes;
        std::vector<int> displacements;
        int64_t at = 0;
        // The counts are in rank order and the parts land back to back: counts 3, 5, 2 give
        // displacements 0, 3, 8. Totals have to fit an int.
        for (const int64_t c : counts) {
            sizes.push_back(static_cast<int>(c));
            displacements.push_back(static_cast<int>(at));
            at += c;
        }
        MPI_Allgatherv(own, sizes[static_cast<size_t>(slabs_.rank())], MPI_FLOAT, all, sizes.data(),
                       displacements.data(), MPI_FLOAT, slabs_.comm());
    }

private:
    // Separate tags keep a chained sum from being taken for a halo plane when both travel between
    // the same two neighbours.
    static constexpr int kHaloTag = 11;
    static constexpr int kChainTag = 12;

    void swap(int neighbour, const float* sent, int64_t sent_count, float* received, int64_t received_count) const
    {
        // Send and receive are one call, so two neighbours exchanging with each other cannot both
        // be stuck in a send. A swap_below here pairs with swap_above on the process below, whose
        // receive count must be large enough for sent_count.
        MPI_Sendrecv(sent, static_cast<int>(sent_count), MPI_FLOAT, neighbour, kHaloTag, received,
                     static_cast<int>(received_count), MPI_FLOAT, neighbour, kHaloTag, slabs_.comm(),
                     MPI_STATUS_IGNORE);
    }

    const SlabComm& slabs_;
};

// run(slabs, own planes, control, setup) on this process's GPU when it holds planes; a
// process without planes takes part in the setup's agreement only.
template <class Result, class Run>
Result on_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::RunControl& own_control,
                    int device, Run run)
{
    const SlabComm slabs(comm, whole, own);
    // Uses comm rather than the holders' communicator, so that processes without planes also learn
    // of a failed setup.
    const SlabSetup setup = [comm](const std::function<void()>& step) {
        on_every_process(comm, step);
    };
    if (!slabs.holds_planes()) {
        // The empty step matches the setup call made inside run by the holders; without it they
        // would wait for this process. It also means run must go through setup the same number of
        // times, once.
        setup([] {});
        return Result{};
    }
    std::vector<Slab> all;
    for (int r = 0; r < slabs.size(); ++r) {
        all.push_back(slabs.slab(r));
    }
    // The links refer to slabs and split receives a pointer to the links, so this order of
    // declaration keeps each alive until its user is gone.
    MpiLinks links(slabs);
    DeviceSlabs split(whole, all, static_cast<size_t>(slabs.rank()), {device}, &links);
    // Only the holders iterate, so the control is agreed over their communicator and not over
    // comm.
    AgreedControl control(slabs.comm(), own_control);
    const CurrentDevice on(device);
    // The own planes start one plane into buffer, which needs room for a halo plane on each side.
    float* own_planes = own_planes_in(buffer, whole);
    return run(split, own_planes, control, setup);
}

// Stands in as the Result of solvers that return nothing, because on_gpu_slabs must be able to
// default-construct and return one.
struct Nothing {};

}  // namespace

void gradstep_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::DescentParams params,
                        tvreg::RunControl& control, int device)
{
    on_gpu_slabs<Nothing>(comm, whole, own, buffer, control, device,
                          [&](DeviceSlabs& slabs, float* planes, tvreg::RunControl& c, const SlabSetup& setup) {
                              pocs_tv_slabs_cuda(slabs, planes, planes, params.alpha, params.spacing.data(), params.ng,
                                                 c, setup, nullptr);
                              return Nothing{};
                          });
}

void edgestep_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::EdgeParams params,
                        tvreg::RunControl& control, int device)
{
    on_gpu_slabs<Nothing>(comm, whole, own, buffer, control, device,
                          [&](DeviceSlabs& slabs, float* planes, tvreg::RunControl& c, const SlabSetup& setup) {
                              aw_pocs_tv_slabs_cuda(slabs, planes, planes, params.alpha, params.spacing.data(),
                                                    params.ng, params.delta, c, setup, nullptr);
                              return Nothing{};
                          });
}

void pdsmooth_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::SmoothParams params,
                        tvreg::RunControl& control, int device)
{
    on_gpu_slabs<Nothing>(comm, whole, own, buffer, control, device,
                          [&](DeviceSlabs& slabs, float* planes, tvreg::RunControl& c, const SlabSetup& setup) {
                              tvdenoising_slabs_cuda(slabs, planes, planes, params, c, setup, nullptr);
                              return Nothing{};
                          });
}

tvreg::RofInfo rofsolve_gpu_slabs(MPI_Comm comm, const Extents& whole, Slab own, float* buffer, tvreg::RofParams params,
                                  tvreg::RunControl& control, int device, const tvreg::RofDual& dual)
{
    // The wrapper gets the full comm, as processes without planes come back from on_gpu_slabs with
    // only a default RofInfo.
    return agreed_rof_outcome(comm, own, [&] {
        return on_gpu_slabs<tvreg::RofInfo>(
            comm, whole, own, buffer, control, device,
            [&](DeviceSlabs& slabs, float* planes, tvreg::RunControl& c, const SlabSetup& setup) {
                return rofsolve_slabs_cuda(slabs, planes, planes, params, c, setup, nullptr, dual);
            });
    });
}

}  // namespace tvreg::detail
