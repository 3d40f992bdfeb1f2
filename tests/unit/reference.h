// Plain scalar references written straight from the definitions, one voxel and one GPU
// thread at a time, for comparing the CPU backend with bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "math/tv_math.h"

using namespace tvreg::detail;

namespace ref {

struct Volume {
    int64_t nx, ny, nz;
    std::vector<float> v;
    float& at(int64_t x, int64_t y, int64_t z) { return v[(z * ny + y) * nx + x]; }
    float at(int64_t x, int64_t y, int64_t z) const { return v[(z * ny + y) * nx + x]; }
};

inline Volume random_volume(int64_t nx, int64_t ny, int64_t nz, unsigned seed, float scale = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    Volume vol{nx, ny, nz, std::vector<float>(static_cast<size_t>(nx * ny * nz))};
    for (float& x : vol.v) {
        x = dist(rng);
    }
    return vol;
}

inline uint32_t bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Weight of a difference; every weight is 1 for the plain TV gradient.
using WeightFn = float (*)(float t, float delta);
inline float unit_weight(float, float) { return 1.0f; }

struct Diff {
    float z, y, x;
};

// The grid steps along x, y and z.
struct Steps {
    float x = 1.0f, y = 1.0f, z = 1.0f;
};

inline Diff diffs(const Volume& u, int64_t x, int64_t y, int64_t z)
{
    const float c = u.at(x, y, z);
    Diff d{0.0f, 0.0f, 0.0f};
    if (z >= 1)
        d.z = c - u.at(x, y, z - 1);
    if (y >= 1)
        d.y = c - u.at(x, y - 1, z);
    if (x >= 1)
        d.x = c - u.at(x - 1, y, z);
    return d;
}

// The numerators of a voxel's terms and its smoothed length, from its differences d on the
// grid h: the differences over their steps g, weighted by the weights of g, and over their
// steps again; the length of g weighted.
inline void weigh(Diff d, WeightFn w, float delta, Diff& wd, float& length, Steps h = {})
{
    const Diff g{d.z / h.z, d.y / h.y, d.x / h.x};
    wd.z = g.z * w(g.z, delta);
    wd.y = g.y * w(g.y, delta);
    wd.x = g.x * w(g.x, delta);
    const float s = tv_fma(g.x, wd.x, tv_fma(g.z, wd.z, g.y * wd.y));
    length = std::sqrt(s) + 1e-8f;
    wd = Diff{wd.z / h.z, wd.y / h.y, wd.x / h.x};
}

// The (weighted) TV gradient on the grid h. Forward neighbours outside the volume are
// skipped when skip_outside, otherwise they enter with all differences zero.
inline std::vector<float> gradient(const Volume& u, WeightFn w = unit_weight, float delta = 1.0f,
                                   bool skip_outside = true, Steps h = {})
{
    std::vector<float> g(u.v.size());
    for (int64_t z = 0; z < u.nz; ++z)
        for (int64_t y = 0; y < u.ny; ++y)
            for (int64_t x = 0; x < u.nx; ++x) {
                Diff c, f;
                float nc, nf;
                weigh(diffs(u, x, y, z), w, delta, c, nc, h);
                float r = ((c.z + c.y) + c.x) / nc;
                const Diff zero{0.0f, 0.0f, 0.0f};
                if (x + 1 < u.nx || !skip_outside) {
                    weigh(x + 1 < u.nx ? diffs(u, x + 1, y, z) : zero, w, delta, f, nf, h);
                    r = r - f.x / nf;
                }
                if (y + 1 < u.ny || !skip_outside) {
                    weigh(y + 1 < u.ny ? diffs(u, x, y + 1, z) : zero, w, delta, f, nf, h);
                    r = r - f.y / nf;
                }
                if (z + 1 < u.nz || !skip_outside) {
                    weigh(z + 1 < u.nz ? diffs(u, x, y, z + 1) : zero, w, delta, f, nf, h);
                    r = r - f.z / nf;
                }
                g[(z * u.ny + y) * u.nx + x] = r;
            }
    return g;
}

// One GPU reduction block of 1024 threads: per-thread accumulation over the grid stride,
// the shared-memory tree, then the warp stage as 32 lanes exchanging by shuffle-down.
inline float gpu_block(const std::vector<float>& in, uint64_t b, uint64_t blocks, bool square)
{
    float s[1024];
    for (uint64_t t = 0; t < 1024; ++t) {
        float acc = 0.0f;
        for (uint64_t i = b * 1024 + t; i < in.size(); i += blocks * 1024) {
            acc = square ? tv_fma(in[i], in[i], acc) : acc + in[i];
        }
        s[t] = acc;
    }
    for (int h = 512; h >= 64; h /= 2) {
        float next[1024];
        std::memcpy(next, s, sizeof s);
        for (int t = 0; t < h; ++t)
            next[t] = s[t] + s[t + h];
        std::memcpy(s, next, sizeof s);
    }
    float lane[32];
    for (int t = 0; t < 32; ++t)
        lane[t] = s[t] + s[t + 32];
    for (int offset = 16; offset >= 1; offset /= 2) {
        float next[32];
        for (int t = 0; t < 32; ++t)
            next[t] = lane[t] + (t + offset < 32 ? lane[t + offset] : lane[t]);
        std::memcpy(lane, next, sizeof lane);
    }
    return lane[0];
}

// The GPU's two-stage sum of squares of v.
inline float gpu_sum_of_squares(const std::vector<float>& v)
{
    const uint64_t blocks = (v.size() + 1023) / 1024;
    std::vector<float> partial(blocks);
    for (uint64_t b = 0; b < blocks; ++b)
        partial[b] = gpu_block(v, b, blocks, true);
    if (blocks <= 1)
        return partial[0];
    return gpu_block(partial, 0, 1, false);
}

// steps of u <- u - (g / |g|) * alpha on the grid h, stopping at a zero norm.
inline Volume descent(Volume u, float alpha, int steps, WeightFn w = unit_weight, float delta = 1.0f, Steps h = {})
{
    for (int s = 0; s < steps; ++s) {
        const std::vector<float> g = gradient(u, w, delta, w == unit_weight, h);
        const float norm = std::sqrt(gpu_sum_of_squares(g));
        if (norm == 0.0f)
            break;
        for (size_t i = 0; i < u.v.size(); ++i) {
            float gi = g[i] / norm;
            gi = gi * alpha;
            u.v[i] = u.v[i] - gi;
        }
    }
    return u;
}

// Index of the first element whose bits differ, or -1.
inline int64_t first_mismatch(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i]))
            return static_cast<int64_t>(i);
    return -1;
}

}  // namespace ref
