#include "cpu/cpu_load.h"

#include <omp.h>

#include <algorithm>
#include <vector>

#include "cpu/cpu_threads.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#define TV_REVIEW_TEAMS 1
#else
#define TV_REVIEW_TEAMS 0
#endif

namespace tvreg::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Work between reviews, and the time without a preempted thread before one more is tried:
// a second at first, twice as long after each try that found the core taken, up to a minute.
constexpr double kReviewSeconds = 0.1;
constexpr double kFirstProbeSeconds = 1.0;
constexpr double kLongestProbeSeconds = 64.0;
// A thread preempted this often (per second of work, and at least kLeastSwitches times in
// a window) shares its core: measured over 100 ms, threads alone on their cores were
// preempted at most 4 times (by the system's own work), threads beside a busy process 12
// or 13 times.
constexpr double kSharedCoreSwitchesPerSecond = 70.0;
constexpr long kLeastSwitches = 7;

// The calling thread's team as its calls leave it: its size, the most threads the load
// leaves it (0: no cut in force), its threads' ids and their involuntary context switches
// at the start of the review window, the window's work, and when a thread was last given
// up or tried. The cut is kept apart from the size, which a call on a small volume lowers
// without saying anything of the load.
struct TeamState {
    int size = 0;
    int load_cut = 0;
    std::vector<long> threads;
    std::vector<long> preempted;
    double window_seconds = 0.0;
    Clock::time_point last_change{};
    double probe_seconds = kFirstProbeSeconds;
    bool probing = false;  // the last change tried one more thread
};

thread_local TeamState t_team;

#if TV_REVIEW_TEAMS

long involuntary_switches(long thread)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/status", thread);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    const char* field = std::strstr(text, "nonvoluntary_ctxt_switches:");
    return field == nullptr ? -1 : std::strtol(field + std::strlen("nonvoluntary_ctxt_switches:"), nullptr, 10);
}

std::vector<long> team_thread_ids(int size)
{
    std::vector<long> ids(static_cast<size_t>(size), 0);
#pragma omp parallel num_threads(size)
    ids[static_cast<size_t>(omp_get_thread_num())] = syscall(SYS_gettid);
    return ids;
}

#endif

// Starts a review window of the team of t_team.size threads; a new team's ids are taken.
void start_window(bool new_team)
{
    TeamState& t = t_team;
    t.window_seconds = 0.0;
#if TV_REVIEW_TEAMS
    if (new_team) {
        t.threads = team_thread_ids(t.size);
    }
    t.preempted.resize(t.threads.size());
    for (size_t k = 0; k < t.threads.size(); ++k) {
        t.preempted[k] = involuntary_switches(t.threads[k]);
    }
#else
    static_cast<void>(new_team);
#endif
}

// How many of the team's threads were preempted like threads that share their cores.
int threads_on_shared_cores(double seconds)
{
    int shared = 0;
#if TV_REVIEW_TEAMS
    const TeamState& t = t_team;
    for (size_t k = 0; k < t.threads.size(); ++k) {
        const long switches = involuntary_switches(t.threads[k]) - t.preempted[k];
        shared +=
            t.preempted[k] >= 0 && switches >= kLeastSwitches && switches >= kSharedCoreSwitchesPerSecond * seconds;
    }
#else
    static_cast<void>(seconds);
#endif
    return shared;
}

}  // namespace

int settled_team_size() { return t_team.size; }

int team_cut_by_load() { return t_team.load_cut; }

AdaptiveTeam::AdaptiveTeam(int most) : most_(std::max(1, most))
{
    TeamState& t = t_team;
    size_ = startable_team(t.load_cut > 0 ? std::min(t.load_cut, most_) : most_);
    if (size_ != t.size || t.threads.size() != static_cast<size_t>(size_)) {
        t.size = size_;
        start_window(true);
    }
    active_since_ = Clock::now();
}

AdaptiveTeam::~AdaptiveTeam() { t_team.window_seconds = active_seconds(); }

double AdaptiveTeam::active_seconds() const
{
    return t_team.window_seconds + std::chrono::duration<double>(Clock::now() - active_since_).count();
}

bool AdaptiveTeam::due() const { return TV_REVIEW_TEAMS && most_ > 1 && active_seconds() >= kReviewSeconds; }

bool AdaptiveTeam::review()
{
    if (!due()) {
        return false;
    }
    TeamState& t = t_team;
    const Clock::time_point now = Clock::now();
    const int shared = threads_on_shared_cores(active_seconds());
    const int before = size_;
    if (shared > 0 && size_ > 1) {
        size_ -= 1;
        t.load_cut = size_;
        t.probe_seconds = t.probing ? std::min(2 * t.probe_seconds, kLongestProbeSeconds) : kFirstProbeSeconds;
        t.probing = false;
        t.last_change = now;
    } else if (shared == 0 && size_ < most_ &&
               std::chrono::duration<double>(now - t.last_change).count() >= t.probe_seconds) {
        size_ += 1;
        // A team back at the call's count holds no cut for larger calls, which find out anew.
        t.load_cut = size_ < most_ ? size_ : 0;
        t.probing = true;
        t.last_change = now;
    } else if (shared == 0) {
        // A try that found its core free: the load has gone, and the next try comes soon.
        t.probe_seconds = t.probing ? kFirstProbeSeconds : t.probe_seconds;
        t.probing = false;
    }
    if (size_ != before) {
        size_ = startable_team(size_);
    }
    t.size = size_;
    start_window(size_ != before);
    active_since_ = Clock::now();
    return size_ != before;
}

}  // namespace tvreg::detail
