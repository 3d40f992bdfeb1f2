// A call's team that gives up the threads whose cores other work is using.
//
// A thread that shares its core with another busy process runs only in turns, and every
// barrier of a sweep then waits a scheduler slice (several ms) for it: a call on T threads
// with one core taken runs tens of times slower, where T - 1 threads would lose 1/T. So
// between parallel regions the calling thread reviews its team after every 0.1 s of work:
// a thread that was preempted often (its involuntary context switches) shares its core,
// and the team goes on with one thread fewer. After a second without that it tries one
// more, up to the call's count; after each such try that found the core still taken it
// waits twice as long before the next (a minute at most). The calling thread keeps what it
// learned of the load, and the review's window, from call to call, as a reconstruction
// loop makes them. Results are the same bits for any count. Elsewhere than on Linux the
// team keeps its count.
#pragma once

#include <chrono>

namespace tvreg::detail {

// The team size the calling thread's last AdaptiveTeam settled on (0: none yet).
int settled_team_size();
// The most threads the load on the cores leaves the calling thread's teams (0: no cut).
int team_cut_by_load();

class AdaptiveTeam {
public:
    // A team of at most `most` threads (what the call would use), starting with what the
    // load left the calling thread's last team, cut to the threads that can be started.
    explicit AdaptiveTeam(int most);
    ~AdaptiveTeam();
    AdaptiveTeam(const AdaptiveTeam&) = delete;
    AdaptiveTeam& operator=(const AdaptiveTeam&) = delete;

    int size() const { return size_; }

    // Whether a review is due; the parallel region that runs may end early for it.
    bool due() const;
    // Reviews the team when due; true when size() changed.
    bool review();

private:
    using Clock = std::chrono::steady_clock;

    double active_seconds() const;

    int most_;
    int size_;
    Clock::time_point active_since_;
};

}  // namespace tvreg::detail
