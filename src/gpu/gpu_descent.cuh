// Normalised TV descent on the GPU, shared by the gradstep and edgestep drivers, which
// differ in their gradient's weight and in which operations are checked. A step is three
// launches and moves 20 bytes per voxel: one kernel forms the gradient and, in the same
// pass, the first stage of its norm (8 bytes: u read, g written); the second stage sums
// the blocks' totals; one kernel applies the step (12 bytes: u and g read, u written). The
// norm stays in device memory; the host learns it a step later, without stalling the
// device, and stops launching once it is zero.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/check_labels.h"
#include "gpu/device_slabs.h"
#include "gpu/gpu_drivers.h"
#include "tvreg/run_control.h"
#include "gpu/block_tree.cuh"
#include "gpu/device_api.cuh"
#include "gpu/gpu_runtime.h"
#include "gpu/vector_kernels.cuh"
#include "math/tv_gradient.h"
#include "math/tv_math.h"
#include "math/tv_platform.h"

namespace tvreg::detail {

// Where the voxels of a gradient launch lie in the whole volume: the arrays hold extents e
// (a slab's kept planes), whose own voxels are the local indices [own_begin, own_end). The
// launch's block b is a block of the volume's norm, whose first voxel has the local index
// first + 1024 b; the volume's voxels end at the local index volume_end.
struct GradientSpan {
    int64_t first;
    int64_t own_begin;
    int64_t own_end;
    int64_t volume_end;

    // The local index of the voxel at `offset` of block b, and whether it is an own voxel.
    __host__ __device__ int64_t local(uint64_t b, unsigned offset) const
    {
        return first + static_cast<int64_t>(b * kReduceThreads + offset);
    }
    __host__ __device__ bool own(int64_t v, const Extents&) const { return v >= own_begin && v < own_end; }
    // Whether every voxel of block b is an own one.
    __host__ __device__ bool whole_block(uint64_t b) const
    {
        const int64_t start = local(b, 0);
        const int64_t end = start + static_cast<int64_t>(kReduceThreads);
        return start >= own_begin && (end < volume_end ? end : volume_end) <= own_end;
    }
};

// The whole volume in one launch: every voxel and every block is the volume's own.
struct WholeVolume {
    __host__ __device__ int64_t local(uint64_t b, unsigned offset) const
    {
        return static_cast<int64_t>(b * kReduceThreads + offset);
    }
    __host__ __device__ bool own(int64_t v, const Extents& e) const
    {
        return static_cast<uint64_t>(v) < static_cast<uint64_t>(voxel_count(e));
    }
    __host__ __device__ bool whole_block(uint64_t) const { return true; }
};

// The TV gradient of `image` (differences weighted by `weight`, on the grid of steps h) at
// the launch's own voxels (Span: the whole volume, or a slab's), one voxel per thread with the 1024 consecutive
// voxels (x fastest) of the volume's block of the norm in a block's threads, and in the
// same pass the first stage of the gradient's norm: the block's sum of squares, in the
// reduction tree's order, into partials[b], for each block whose voxels are all own ones.
// These are the blocks and the order of the two-stage norm's first stage over the gradient.
template <class Weight, class Span, class Steps>
__global__ void gradient_and_block_norm(const float* image, float* grad, float* partials, int64_t nz, int64_t ny,
                                        int64_t nx, Span span, Weight weight, Steps h)
{
    volatile float* sdata = tv_dynamic_shared_floats();
    const Extents e{nx, ny, nz};
    const unsigned t = tv_thread_index().x;
    const uint64_t b = tv_block_index().x;
    const int64_t v = span.local(b, t);
    float square = 0.0f;
    if (span.own(v, e)) {
        // Two divisions give the voxel's coordinates (64-bit ones are long on a GPU).
        const int64_t z = v / plane_stride(e);
        const int64_t in_plane = v - z * plane_stride(e);
        const int64_t y = in_plane / nx;
        const float g = tv_gradient_voxel(image, in_plane - y * nx, y, z, e, weight, h);
        grad[v] = g;
        square = tv_fma(g, g, 0.0f);
    }
    sdata[t] = square;
    const float total = block_tree_sum(sdata, t);
    if (t == 0 && span.whole_block(b)) {
        partials[b] = total;
    }
}

// The gradient kernel over `blocks` blocks of the norm on arrays of extents e, on the grid
// h: in its unit-step form (without the divisions) when every step is 1.
template <class Weight, class Span>
void launch_gradient(uint64_t blocks, const float* image, float* grad, float* partials, const Extents& e, Span span,
                     Weight weight, const Spacing& h)
{
    const dim3 grid(grid_extent(blocks));
    if (h.is_unit()) {
        launch_kernel(gradient_and_block_norm<Weight, Span, UnitSpacing>, grid, dim3(kReduceThreads),
                      kReduceSharedBytes, image, grad, partials, e.nz, e.ny, e.nx, span, weight, UnitSpacing{});
    } else {
        launch_kernel(gradient_and_block_norm<Weight, Span, Spacing>, grid, dim3(kReduceThreads), kReduceSharedBytes,
                      image, grad, partials, e.nz, e.ny, e.nx, span, weight, h);
    }
}

// Labels of the checks that differ between the modules; null means no check there.
struct DescentChecks {
    const char* image_allocation;
    const char* step;  // the update, which takes over the division, multiplication and subtraction
};

inline void check_if_labelled(const char* label)
{
    if (label != nullptr) {
        check_gpu_error(label);
    }
}

// maxIter steps of u <- u - alpha * g / |g| with the gradient weighted by `weight` on the
// grid h. A zero
// norm means the volume no longer changes: that step and every later one leave u as it
// is, and the host stops launching once it has seen it. control is asked after every
// step. The device buffers are kept's (a workspace) when it is given, else the call's own.
template <class Weight>
void gpu_descent(const float* img, float* dst, float alpha, const int64_t* image_size, int32_t maxIter,
                 const DescentChecks& checks, tvreg::RunControl& control, Weight weight, const Spacing& h,
                 DevicePool* kept)
{
    run_gpu_driver([&] {
        CallBuffers buffers(kept, BufferUse::Descent);
        const Extents e = extents_from_image_size(image_size);
        const uint64_t n = static_cast<uint64_t>(voxel_count(e));
        const uint64_t bytes = n * sizeof(float);
        const uint64_t blocks = (n + kReduceThreads - 1) / kReduceThreads;
        float* image = buffers.next(bytes);
        check_if_labelled(checks.image_allocation);
        gpu_copy(image, img, bytes, copy_to_device_from(img));
        check_gpu_error(labels::descent::kUploadImage);
        float* grad = buffers.next(bytes);
        check_gpu_error(labels::descent::kAllocateGradient);
        // The blocks' totals and, after them, the total of the second stage.
        float* norm_partials = buffers.next(norm_partials_bytes(n) + sizeof(float));
        StepSums sums;
        check_gpu_error(labels::descent::kAllocateNormPartials);
        const float* total = blocks > 1 ? norm_partials + blocks : norm_partials;
        for (int32_t step = 0; step < maxIter; ++step) {
            launch_gradient(blocks, image, grad, norm_partials, e, WholeVolume{}, weight, h);
            check_gpu_error(labels::descent::kGradient);
            if (blocks > 1) {
                gpu_sum_block_totals(norm_partials, norm_partials + blocks, blocks);
                check_gpu_error(labels::descent::kSecondReduction);
            }
            sums.queue(total);
            check_gpu_error(labels::descent::kNormDownload);
            gpu_normalised_step(image, grad, total, alpha, n);
            check_if_labelled(checks.step);
            tvreg::proceed_or_stop(control, step + 1, maxIter);
            float sum = 0.0f;
            if (sums.step_before_last(sum) && sum == 0.0f) {
                tvreg::proceed_or_stop(control, maxIter, maxIter);
                break;
            }
        }
        check_gpu_error(labels::descent::kIterations);
        gpu_copy(dst, image, bytes, copy_from_device_to(dst));
        check_gpu_error(labels::descent::kDownloadResult);
        if (buffers.release_own()) {
            check_gpu_error(labels::descent::kFree);
        }
    });
}

// One slab's part of the descent on its device: the kept planes of u and of the gradient,
// the first stage's totals of the blocks its launch covers, the second stage's lanes, the
// norm's sum, and room for the block that runs on past its last voxel into the slabs above.
class DescentSlab {
public:
    DescentSlab(const DeviceSlabs& slabs, size_t k)
        : begin_(slabs.own(k).z_begin * plane_stride(slabs.whole())),
          end_(slabs.own(k).z_end * plane_stride(slabs.whole())), n_(voxel_count(slabs.whole())),
          own_offset_(slabs.own_offset(k)), first_block_(begin_ / kReduceBlock),
          launch_blocks_(reduction_blocks(end_) - first_block_), kept_voxels_(slabs.kept_voxels(k))
    {
    }

    // Device memory the slab needs.
    uint64_t bytes() const
    {
        return sizeof(float) * static_cast<uint64_t>(2 * kept_voxels_ + launch_blocks_ + 2 * kReduceBlock + 1);
    }

    // On the current device, with the buffers that `kept` (null: none) holds there.
    void allocate(const DescentChecks& checks, const float* own_planes, int64_t own_offset, DevicePools* kept)
    {
        buffers_ = std::make_unique<CallBuffers>(kept != nullptr ? &kept->on(current_gpu_device()) : nullptr,
                                                 BufferUse::Descent);
        image_ = buffers_->next(static_cast<uint64_t>(kept_voxels_) * sizeof(float));
        // Checked before the upload uses it, so that a lack of device memory shows as such.
        check_gpu_error(checks.image_allocation != nullptr ? checks.image_allocation : labels::descent::kUploadImage);
        copy_checked(image_ + own_offset, own_planes, static_cast<uint64_t>(end_ - begin_) * sizeof(float),
                     CopyKind::HostToDevice, labels::descent::kUploadImage);
        grad_ = buffers_->next(static_cast<uint64_t>(kept_voxels_) * sizeof(float));
        check_gpu_error(labels::descent::kAllocateGradient);
        partials_ = buffers_->next(sizeof(float) * static_cast<uint64_t>(launch_blocks_ + 2 * kReduceBlock + 1));
        check_gpu_error(labels::descent::kAllocateNormPartials);
    }

    template <class Weight>
    void gradient(const Extents& kept, Weight weight, const Spacing& h) const
    {
        launch_gradient(static_cast<uint64_t>(launch_blocks_), image_, grad_, partials_, kept, span(), weight, h);
    }

    // The volume's block that starts among the own voxels and ends past them, if there is
    // one: its first voxel and the voxel after its last.
    bool straddles(int64_t& start, int64_t& stop) const
    {
        if (owned_blocks() == 0) {
            return false;
        }
        start = (reduction_blocks(end_) - 1) * kReduceBlock;
        stop = std::min(n_, start + kReduceBlock);
        return stop > end_;
    }

    // The sum of squares of that block: its own values, then `after` (those of the slabs
    // above), as one block of the first stage forms it.
    void straddling_block(int64_t start, int64_t stop, const std::vector<float>& after) const
    {
        float* values = lanes() + kReduceBlock;
        gpu_copy(values, grad_ + own_offset_ + (start - begin_), static_cast<uint64_t>(end_ - start) * sizeof(float),
                 CopyKind::DeviceToDevice);
        gpu_copy(values + (end_ - start), after.data(), after.size() * sizeof(float), CopyKind::HostToDevice);
        gpu_block_sum_of_squares(values, stop - start, partials_ + (launch_blocks_ - 1));
    }

    // Adds the totals of the blocks that start among the own voxels to the lanes.
    void add_to_lanes(float* lanes) const
    {
        const int64_t first_owned = reduction_blocks(begin_);
        gpu_add_to_lanes(partials_ + (first_owned - first_block_), first_owned, owned_blocks(), lanes);
    }

    void step(float alpha) const
    {
        gpu_normalised_step(image_ + own_offset_, grad_ + own_offset_, sum(), alpha,
                            static_cast<uint64_t>(end_ - begin_));
    }

    float* image() const { return image_; }
    const float* own_gradient() const { return grad_ + own_offset_; }
    float* lanes() const { return partials_ + launch_blocks_; }
    float* sum() const { return partials_ + launch_blocks_ + 2 * kReduceBlock; }

private:
    int64_t owned_blocks() const { return reduction_blocks(end_) - reduction_blocks(begin_); }
    // Local index = the volume's index - begin_ + own_offset_.
    GradientSpan span() const
    {
        const int64_t shift = begin_ - own_offset_;
        return GradientSpan{first_block_ * kReduceBlock - shift, own_offset_, own_offset_ + (end_ - begin_),
                            n_ - shift};
    }

    int64_t begin_;
    int64_t end_;
    int64_t n_;
    int64_t own_offset_;
    int64_t first_block_;
    int64_t launch_blocks_;
    int64_t kept_voxels_;
    std::unique_ptr<CallBuffers> buffers_;
    float* image_ = nullptr;
    float* grad_ = nullptr;
    float* partials_ = nullptr;
};

// The norm's blocks that start in one slab and run on into the next ones, each summed on
// the device of the slab where it starts from the values of the slabs it covers.
inline void straddling_blocks(DeviceSlabs& slabs, std::vector<DescentSlab>& parts)
{
    namespace t = labels::descent;
    std::vector<const float*> own_gradients;
    for (const DescentSlab& part : parts) {
        own_gradients.push_back(part.own_gradient());
    }
    const std::vector<std::vector<float>> heads = slabs.heads(own_gradients, kReduceBlock - 1, t::kNormDownload);
    for (size_t k = 0; k < slabs.count(); ++k) {
        int64_t start = 0;
        int64_t stop = 0;
        if (parts[k].straddles(start, stop)) {
            const int64_t end = slabs.own(k).z_end * plane_stride(slabs.whole());
            std::vector<float> after;
            for (size_t s = slabs.index_of_local(k) + 1; static_cast<int64_t>(after.size()) < stop - end; ++s) {
                const size_t wanted = static_cast<size_t>(stop - end) - after.size();
                after.insert(after.end(), heads[s].begin(), heads[s].begin() + std::min(wanted, heads[s].size()));
            }
            const CurrentDevice on(slabs.device(k));
            parts[k].straddling_block(start, stop, after);
            check_gpu_error(t::kGradient);
        }
    }
}

// The gradient's sum of squares over every slab, in the order of the single-device
// two-stage norm, on the host of every process.
template <class Weight>
float slabs_gradient_sum(DeviceSlabs& slabs, std::vector<DescentSlab>& parts, Weight weight, const Spacing& h)
{
    namespace t = labels::descent;
    for (size_t k = 0; k < slabs.count(); ++k) {
        const CurrentDevice on(slabs.device(k));
        parts[k].gradient(slabs.kept_extents(k), weight, h);
        check_gpu_error(t::kGradient);
    }
    // Slabs end at plane boundaries: with planes of whole 1024-voxel blocks no block runs on
    // into another slab, and no slab needs another's first values.
    if (plane_stride(slabs.whole()) % kReduceBlock != 0) {
        straddling_blocks(slabs, parts);
    }
    std::vector<float*> lanes;
    for (const DescentSlab& part : parts) {
        lanes.push_back(part.lanes());
    }
    const int holder = slabs.chain_lanes(lanes, t::kSecondReduction, [&](size_t k, float* lane) {
        parts[k].add_to_lanes(lane);
        check_gpu_error(t::kSecondReduction);
    });
    const float* sum = nullptr;
    if (holder >= 0) {
        const CurrentDevice on(slabs.device(static_cast<size_t>(holder)));
        float* holder_sum = parts[static_cast<size_t>(holder)].sum();
        gpu_sum_block_totals(lanes[static_cast<size_t>(holder)], holder_sum, kReduceBlock);
        sum = holder_sum;
        check_gpu_error(t::kSecondReduction);
    }
    float total = 0.0f;
    slabs.from_last(&total, sum, 1, holder, t::kNormDownload);
    return total;
}

// The descent on a volume split over devices (and processes): maxIter steps of
// u <- u - alpha * g / |g| with the single-device bits. src holds the own planes of the
// local slabs in z order, in host memory, and dst receives them. setup runs the check of
// the devices' memory, the allocations and the uploads (an MPI job's processes agree on
// whether it failed on any). The device buffers are kept's (a workspace's) when it is
// given, else the call's own.
template <class Weight>
void gpu_descent_slabs(DeviceSlabs& slabs, const float* src, float* dst, float alpha, int32_t maxIter,
                       const DescentChecks& checks, tvreg::RunControl& control, Weight weight, const Spacing& h,
                       const SlabSetup& setup, DevicePools* kept)
{
    run_gpu_driver([&] {
        std::vector<DescentSlab> parts;
        for (size_t k = 0; k < slabs.count(); ++k) {
            parts.emplace_back(slabs, k);
        }
        const int64_t nxy = plane_stride(slabs.whole());
        const int64_t first_voxel = slabs.own(0).z_begin * nxy;
        setup([&] {
            require_device_memory(slabs.whole(), slabs.devices(), [&](size_t k) {
                return still_needed(parts[k].bytes(), kept, slabs.device(k));
            });
            for (size_t k = 0; k < slabs.count(); ++k) {
                const CurrentDevice on(slabs.device(k));
                parts[k].allocate(checks, src + (slabs.own(k).z_begin * nxy - first_voxel), slabs.own_offset(k), kept);
            }
        });
        std::vector<HaloFields> halos;
        for (const DescentSlab& part : parts) {
            halos.push_back(HaloFields{{part.image()}, {part.image()}});
        }
        for (int32_t step = 0; step < maxIter; ++step) {
            slabs.exchange(halos, labels::slabs::kHaloExchange);
            const float total = slabs_gradient_sum(slabs, parts, weight, h);
            if (total == 0.0f) {
                tvreg::proceed_or_stop(control, maxIter, maxIter);
                break;
            }
            for (size_t k = 0; k < slabs.count(); ++k) {
                const CurrentDevice on(slabs.device(k));
                copy_checked(parts[k].sum(), &total, sizeof total, CopyKind::HostToDevice,
                             labels::descent::kNormDownload);
                parts[k].step(alpha);
                check_if_labelled(checks.step);
            }
            tvreg::proceed_or_stop(control, step + 1, maxIter);
        }
        for (size_t k = 0; k < slabs.count(); ++k) {
            const CurrentDevice on(slabs.device(k));
            check_gpu_error(labels::descent::kIterations);
            copy_checked(dst + (slabs.own(k).z_begin * nxy - first_voxel), parts[k].image() + slabs.own_offset(k),
                         static_cast<uint64_t>(slabs.own_voxels(k)) * sizeof(float), CopyKind::DeviceToHost,
                         labels::descent::kDownloadResult);
        }
    });
}

}  // namespace tvreg::detail
