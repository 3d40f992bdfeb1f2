#include "cli/stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <cstring>

namespace {

// Written before the signals can need them and read only by the handler, which may run on
// any thread: the texts are complete before `armed` says so.
constexpr size_t kPathRoom = 4096;
char partial_path[kPathRoom];
char lock_path[kPathRoom];
char target_name[kPathRoom];
std::atomic<bool> armed{false};
std::atomic<bool> holding{false};
std::atomic<int64_t> last_resume{-1};  // CLOCK_MONOTONIC nanoseconds
volatile sig_atomic_t speaks = 1;      // until MPI says which process this is

constexpr int64_t kStopAfterResume = 2'000'000'000;

int64_t monotonic_nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void say(const char* text) { [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text)); }

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT (Ctrl-C)";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIGHUP";
    }
}

// Only async-signal-safe calls: unlink, write and _exit.
extern "C" void on_stop_signal(int signal)
{
    if (holding.load()) {
        return;
    }
    const bool known = armed.load();
    if (known) {
        unlink(partial_path);
        unlink(lock_path);
    }
    if (speaks) {
        say("\ntvreg: stopped by ");
        say(signal_name(signal));
        if (known) {
            say("; ");
            say(target_name);
            say(" was left as it was");
        }
        say("\n");
    }
    _exit(128 + signal);
}

extern "C" void on_resume(int) { last_resume.store(monotonic_nanoseconds()); }

void copy_into(char* room, const std::string& text)
{
    const size_t n = std::min(text.size(), kPathRoom - 1);
    std::memcpy(room, text.data(), n);
    room[n] = '\0';
}

}  // namespace

void speak_of_stops(bool process_zero) { speaks = process_zero ? 1 : 0; }

void install_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction resume {};
    resume.sa_handler = on_resume;
    resume.sa_flags = SA_RESTART;
    sigemptyset(&resume.sa_mask);
    sigaction(SIGCONT, &resume, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    // mpirun may close the pipe of a process's stderr before the process is done with it.
    std::signal(SIGPIPE, SIG_IGN);
}

void remove_on_stop(const std::string& partial, const std::string& lock, const std::string& target)
{
    armed.store(false);
    copy_into(partial_path, partial);
    copy_into(lock_path, lock);
    copy_into(target_name, target);
    armed.store(true);
}

void hold_stop_signals() { holding.store(true); }

void wait_out_a_resume()
{
    const int64_t resumed = last_resume.load();
    while (resumed >= 0 && monotonic_nanoseconds() - resumed < kStopAfterResume) {
        usleep(10'000);
    }
}
