// Ctrl-C, kill, a closed terminal and the other signals whose default is to end a process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU) end a run at once:
// the process removes the run's partial file and its lock, process 0 says so, and the exit
// status is 128 + the signal's number. Once a process holds them (process 0 as it commits
// the result, the others once they are done), they are ignored, so that the result is
// either in place or not written at all.
// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), in the program or in a library such
// as HDF5 reading a damaged file, removes them too, says so and ends the process by the
// same signal. Installed before MPI_Init, these handlers are kept by Open MPI.
// SIGXFSZ is ignored, so that a file-size limit is a write error with a message rather
// than the end of the process, and SIGPIPE, so that a closed stderr does not end it either.
#pragma once

#include <string>

void install_stop_signals();
// Which process of how many this is: process 0 says that a signal stopped the run, and
// every process that crashes says so with its number.
void speak_of_stops(int rank, int size);

// What a signal removes: the partial file and the lock file (process 0), and the user's
// name for the target and whether it exists, for the message ("left as it was" or "not
// created").
void remove_on_stop(const std::string& partial, const std::string& lock, const std::string& target, bool exists);

// From here on the signals are ignored.
void hold_stop_signals();

// Waits until two seconds after a recent SIGCONT, so that a stop signal that follows it ends
// the process before it commits: mpirun, told to end a job, sends its processes SIGCONT and
// SIGTERM only a second later, and then returns non-zero at once. A result committed in
// that second would be on disk while mpirun reports a failure. A SIGCONT that was only a
// resume (Ctrl-Z, then fg) costs those two seconds.
void wait_out_a_resume();
