#include "cli/stop_signals.h"

#include <unistd.h>

#include <algorithm>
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
bool target_existed = false;
std::atomic<bool> armed{false};
std::atomic<bool> holding{false};
std::atomic<int64_t> last_resume{-1};  // CLOCK_MONOTONIC nanoseconds
volatile sig_atomic_t speaks = 1;      // until MPI says which process this is
volatile sig_atomic_t this_rank = 0;
volatile sig_atomic_t processes = 1;

constexpr int64_t kStopAfterResume = 2'000'000'000;

int64_t monotonic_nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A message put together in place and written at once, so that those of several processes
// do not mix in mpirun's output.
class Message {
public:
    Message& operator<<(const char* text)
    {
        const size_t n = std::min(std::strlen(text), sizeof text_ - 1 - size_);
        std::memcpy(text_ + size_, text, n);
        size_ += n;
        return *this;
    }
    Message& operator<<(int number)
    {
        char digits[12];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0 && n < sizeof digits);
        while (n > 0 && size_ < sizeof text_ - 1) {
            text_[size_++] = digits[--n];
        }
        return *this;
    }
    void write_out() const { [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text_, size_); }

private:
    char text_[2 * kPathRoom];
    size_t size_ = 0;
};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT (Ctrl-C)";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGALRM:
        return "SIGALRM";
    case SIGXCPU:
        return "SIGXCPU (the CPU time limit)";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    default:
        return "SIGABRT";
    }
}

// Only async-signal-safe calls: unlink, write, getppid and _exit.
bool remove_what_the_run_made()
{
    const bool known = armed.load();
    // The lock first: removing a partial file of the result's size can take more than the
    // second that mpirun leaves between SIGTERM and SIGKILL, and a removal once begun ends
    // even then, while one not yet begun never happens (the next run removes a partial
    // file left so, and says so).
    if (known) {
        unlink(lock_path);
        unlink(partial_path);
    }
    return known;
}

void say_left_as_it_was(Message& message, bool known)
{
    if (known) {
        message << "; " << target_name << (target_existed ? " was left as it was" : " was not created");
    }
    (message << "\n").write_out();
}

// The first signal handled ends the process. A handler's mask holds the other signals on
// its own thread only: one on another thread (mpirun's SIGTERM after the SIGALRM it passed
// on) waits here, so that the process says one thing and removes its files once.
std::atomic<bool> ending{false};

void wait_for_the_first_handler()
{
    if (ending.exchange(true)) {
        for (;;) {
            pause();
        }
    }
}

extern "C" void on_stop_signal(int signal, siginfo_t* info, void*)
{
    if (holding.load()) {
        return;
    }
    wait_for_the_first_handler();
    const bool known = remove_what_the_run_made();
    if (speaks) {
        Message message;
        message << "\ntvreg: stopped by " << signal_name(signal);
        // mpirun ends its job with SIGTERM whatever it was told (Ctrl-C, kill) or found
        // (a failed process): say so rather than leave the user to guess who sent it.
        if (signal == SIGTERM && processes > 1 && info != nullptr && info->si_code == SI_USER &&
            info->si_pid == getppid()) {
            message << " from mpirun, which ends its processes so when it is interrupted or stopped, or when one of "
                       "them fails";
        }
        say_left_as_it_was(message, known);
    }
    _exit(128 + signal);
}

// Every process says that it crashed: the crash is its own. The default action then ends
// it by the same signal (a core dump where the system keeps one).
extern "C" void on_crash(int signal)
{
    wait_for_the_first_handler();
    const bool known = !holding.load() && remove_what_the_run_made();
    Message message;
    message << "\ntvreg: ";
    if (processes > 1) {
        message << "process " << int{this_rank} << " of " << int{processes} << " ";
    }
    message << "crashed with " << signal_name(signal)
            << " (a fault in the program or in a library it uses, such as HDF5 reading a damaged file)";
    say_left_as_it_was(message, known);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

extern "C" void on_resume(int) { last_resume.store(monotonic_nanoseconds()); }

void copy_into(char* room, const std::string& text)
{
    const size_t n = std::min(text.size(), kPathRoom - 1);
    std::memcpy(room, text.data(), n);
    room[n] = '\0';
}

}  // namespace

void speak_of_stops(int rank, int size)
{
    speaks = rank == 0 ? 1 : 0;
    this_rank = rank;
    processes = size;
}

void install_stop_signals()
{
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction crash {};
    crash.sa_handler = on_crash;
    crash.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&crash.sa_mask);
    for (const int signal : kCrashSignals) {
        sigaction(signal, &crash, nullptr);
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

void remove_on_stop(const std::string& partial, const std::string& lock, const std::string& target, bool exists)
{
    armed.store(false);
    copy_into(partial_path, partial);
    copy_into(lock_path, lock);
    copy_into(target_name, target);
    target_existed = exists;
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
