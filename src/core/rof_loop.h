// The outer loop of rofsolve that every driver runs around its own iterations and gap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/run_control.h"
#include "core/tvreg.h"
#include "math/rof_updates.h"

namespace tvreg {

// Iterations between two evaluations of the duality gap. Forming it costs about one
// iteration's memory traffic, and a run stops at most this many iterations after the gap
// it asks for has been reached.
constexpr int32_t kGapInterval = 10;

// gap() is the relative duality gap of the current iterate; iterate(steps, count) runs
// count iterations with those step sizes. The gap is formed at the start and after every
// kGapInterval iterations (and after the last), until it is at most tol or max_iter
// iterations are done. tol 0 runs every iteration: near the minimiser the rounding of the
// gap's terms can bring their sum to 0 or below. control is asked after every evaluation
// but the first.
template <class Iterate, class Gap>
RofInfo rof_loop(const RofParams& p, RunControl& control, Iterate iterate, Gap gap)
{
    RofSchedule schedule(p.lambda);
    std::vector<RofStep> steps(kGapInterval);
    int32_t done = 0;
    float relative = gap();
    const auto reached = [&] { return p.tol > 0.0f && relative <= p.tol; };
    while (done < p.max_iter && !reached()) {
        const int32_t count = std::min(kGapInterval, p.max_iter - done);
        std::generate(steps.begin(), steps.begin() + count, [&] { return schedule.next(); });
        iterate(steps.data(), count);
        done += count;
        relative = gap();
        proceed_or_stop(control, reached() ? p.max_iter : done, p.max_iter);
    }
    return RofInfo{done, relative};
}

}  // namespace tvreg
