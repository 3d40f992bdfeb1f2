#include "cpu/cpu_threads.h"

#include "cpu/cpu_load.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#define TV_PROBE_THREADS 1
#else
#define TV_PROBE_THREADS 0
#endif

namespace tvreg::detail {

namespace {

// OpenMP keeps the threads of the last team of the calling thread and lets go of the rest
// when a smaller team of two or more follows (a team of one leaves them), so only threads
// beyond the last such team's need creating.
thread_local int t_last_team = 1;

// What set_calling_thread_cpu_threads set (0: nothing).
thread_local int t_set_threads = 0;

// Whether the calling thread is the one a fork() left in a child of a process that had
// other threads. OpenMP's team of that thread may still count the parent's threads, which
// the child does not have, and would wait for them forever; a team of one never waits for
// them, so its calls run on one thread. The team may have been started by any library
// (another MEX file's copy of this one, a BLAS), so any other thread counts. Threads the
// child starts have teams of their own.
thread_local bool t_team_lost_to_fork = false;

#if TV_PROBE_THREADS
bool g_forked_with_threads = false;

// The threads of this process, from /proc/self/stat (field 20, after the command's closing
// parenthesis); 0 where it cannot be read. Read without allocating: it runs inside fork().
int process_threads()
{
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    const char* field = std::strrchr(text, ')');
    for (int k = 2; field != nullptr && k < 20; ++k) {
        field = std::strchr(field + 1, ' ');
    }
    return field != nullptr ? std::atoi(field + 1) : 0;
}

void note_threads_before_fork() { g_forked_with_threads = process_threads() != 1; }

void mark_team_lost_in_child()
{
    if (g_forked_with_threads) {
        t_team_lost_to_fork = true;
        t_last_team = 1;
    }
}

// glibc forgets the handlers when the library that registered them is unloaded.
const bool g_fork_handler = pthread_atfork(note_threads_before_fork, nullptr, mark_team_lost_in_child) == 0;
#endif

#ifdef __linux__

// The CPU quota of a cgroup folder as a number of cores, rounded up; INT_MAX without one.
// cgroup v2 keeps "QUOTA PERIOD" (or "max PERIOD") in cpu.max, v1 the two in microseconds
// in cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us.
int quota_of(const std::string& folder)
{
    long long quota = -1;
    long long period = 0;
    std::ifstream v2(folder + "/cpu.max");
    std::string first;
    if (v2 >> first >> period) {
        quota = first == "max" ? -1 : std::atoll(first.c_str());
    } else {
        std::ifstream(folder + "/cpu.cfs_quota_us") >> quota;
        std::ifstream(folder + "/cpu.cfs_period_us") >> period;
    }
    if (quota <= 0 || period <= 0) {
        return INT_MAX;
    }
    return static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
}

// The tightest CPU quota of the process's cgroup and the cgroups above it.
int cgroup_cpu_quota()
{
    std::ifstream groups("/proc/self/cgroup");
    int cores = INT_MAX;
    for (std::string line; std::getline(groups, line);) {
        // "ID:CONTROLLERS:PATH": v2 has no controllers, v1 names cpu among them.
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::vector<std::string> roots;
        if (controllers.empty()) {
            roots = {"/sys/fs/cgroup"};
        } else if ((',' + controllers + ',').find(",cpu,") != std::string::npos) {
            roots = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
        }
        for (const std::string& root : roots) {
            for (std::string p = path;; p = p.substr(0, p.rfind('/'))) {
                cores = std::min(cores, quota_of(root + p));
                if (p.empty() || p == "/") {
                    break;
                }
            }
        }
    }
    return cores;
}

#else

int cgroup_cpu_quota() { return INT_MAX; }

#endif

#if TV_PROBE_THREADS

// The stack size OpenMP gives its threads: OMP_STACKSIZE (or GOMP_STACKSIZE), a number
// with an optional B, K, M or G suffix, kilobytes by default; 0 for the system's default.
size_t openmp_stack_bytes()
{
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* text = std::getenv(name);
        if (text == nullptr) {
            continue;
        }
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        while (*end == ' ') {
            ++end;
        }
        switch (std::toupper(static_cast<unsigned char>(*end))) {
        case 'B':
            return value;
        case 'M':
            return value << 20;
        case 'G':
            return value << 30;
        default:
            return value << 10;
        }
    }
    return 0;
}

void* wait_for_gate(void* gate)
{
    static_cast<std::mutex*>(gate)->lock();
    static_cast<std::mutex*>(gate)->unlock();
    return nullptr;
}

// How many of `extra` threads can exist at once besides those already running: each is
// created and held at a gate until all have been tried, then all are joined. Their stacks
// are what a team's threads need, and the system keeps them for the team to reuse.
int threads_that_can_start(int extra)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return 0;
    }
    const size_t stack = openmp_stack_bytes();
    if (stack != 0) {
        pthread_attr_setstacksize(&attr, stack);
    }
    std::mutex gate;
    gate.lock();
    std::vector<pthread_t> started;
    started.reserve(static_cast<size_t>(extra));
    for (int k = 0; k < extra; ++k) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, wait_for_gate, &gate) != 0) {
            break;
        }
        started.push_back(thread);
    }
    gate.unlock();
    for (pthread_t thread : started) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
    return static_cast<int>(started.size());
}

#else

int threads_that_can_start(int extra) { return extra; }

#endif

}  // namespace

int startable_team(int wanted)
{
    if (t_team_lost_to_fork) {
        return 1;
    }
    int team = std::max(1, wanted);
    if (team > t_last_team) {
        team = t_last_team + threads_that_can_start(team - t_last_team);
        // The team's threads are made now, while the stacks just tried are free for them.
#pragma omp parallel num_threads(team)
        {
        }
    }
    if (team > 1) {
        t_last_team = team;
    }
    return team;
}

int default_cpu_threads()
{
    static const int threads = [] {
        const int openmp = omp_get_max_threads();  // OMP_NUM_THREADS, else the affinity mask's cores
        return std::getenv("OMP_NUM_THREADS") != nullptr ? openmp : std::min(openmp, cgroup_cpu_quota());
    }();
    return threads;
}

void set_calling_thread_cpu_threads(int threads) { t_set_threads = std::max(0, threads); }

int cpu_threads()
{
    if (t_team_lost_to_fork) {
        return 1;
    }
    return t_set_threads > 0 ? t_set_threads : default_cpu_threads();
}

int cpu_team_limit(int64_t voxels)
{
    const int64_t by_work = std::max<int64_t>(1, voxels / kVoxelsPerThread);
    return static_cast<int>(std::min<int64_t>(cpu_threads(), by_work));
}

int cpu_team_size(int64_t voxels)
{
    const int limit = cpu_team_limit(voxels);
    const int cut = team_cut_by_load();
    return startable_team(cut > 0 ? std::min(limit, cut) : limit);
}

}  // namespace tvreg::detail
