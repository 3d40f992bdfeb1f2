// The outer loop of rofsolve that every driver runs around its own iterations and gap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tvreg/run_control.h"
#include "tvreg/params.h"
#include "tvreg/tv_error.h"
#include "math/rof_updates.h"

namespace tvreg::detail {

// Iterations between two evaluations of the duality gap. Forming it costs about one
// iteration's memory traffic, and a run stops at most this many iterations after the gap
// it asks for has been reached.
constexpr int32_t kGapInterval = 10;

// The gap, once it is known to be finite: a NaN would never reach tol and would be reported
// as the run's gap.
inline float finite_gap(float relative)
{
    if (!std::isfinite(relative)) {
        throw NonFiniteResult("rofsolve's duality gap is not a finite number: its sums overflowed single precision");
    }
    return relative;
}

// The gap of the start, the input itself: +Inf where bounds cut the input (the constrained
// problem's energy is infinite outside the box, and the first iteration projects it in), so
// that the run goes on; otherwise finite, as every later gap.
inline float start_gap(float relative, const RofParams& p)
{
    const bool bounded = p.lower != kNoLowerBound || p.upper != kNoUpperBound;
    return bounded && relative == INFINITY ? relative : finite_gap(relative);
}

// gap() is the relative duality gap of the current iterate; iterate(steps, count) runs
// count iterations with those step sizes. The gap is formed at the start and after every
// kGapInterval iterations (and after the last), until it is at most tol or max_iter
// iterations are done. tol 0 runs every iteration (near the minimiser the rounding of the
// gap's terms can bring their sum to 0 or below), so it forms the gap only for the result.
// control is asked after every kGapInterval iterations and after the last. A gap that is
// not finite throws NonFiniteResult (but for that of a start outside the bounds).
//
// A warm start (the dual field given, u still f) first runs one uncounted step that sets u
// to f + div p / lambda (projected onto the bounds), the primal point the dual p stands
// for, keeps ubar = u and projects p onto the dual set of the norm (a primal weight of 1, no
// extrapolation, a dual step of 0): near the minimiser of the problem p came from, that
// point is near the new one's, and the step sizes then start afresh, as from any starting
// point.
template <class Iterate, class Gap>
RofInfo rof_loop(const RofParams& p, RunControl& control, Iterate iterate, Gap gap, bool warm_start = false)
{
    RofSchedule schedule(p.lambda, gradient_norm_bound(spacing_from(p.spacing.data())));
    std::vector<RofStep> steps(kGapInterval);
    const bool stops_early = p.tol > 0.0f;
    int32_t done = 0;
    if (warm_start && p.max_iter > 0) {
        const RofStep to_dual_point{1.0f, 0.0f, 0.0f};
        iterate(&to_dual_point, 1);
    }
    float relative = stops_early || p.max_iter == 0 ? start_gap(gap(), p) : 0.0f;
    const auto reached = [&] {
        return stops_early && relative <= p.tol;
    };
    while (done < p.max_iter && !reached()) {
        const int32_t count = std::min(kGapInterval, p.max_iter - done);
        std::generate(steps.begin(), steps.begin() + count, [&] {
            return schedule.next();
        });
        iterate(steps.data(), count);
        done += count;
        if (stops_early || done == p.max_iter) {
            relative = finite_gap(gap());
        }
        proceed_or_stop(control, reached() ? p.max_iter : done, p.max_iter);
    }
    return RofInfo{done, relative};
}

}  // namespace tvreg::detail
