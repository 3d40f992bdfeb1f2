// Ctrl-C, kill and a closed terminal (SIGINT, SIGTERM, SIGHUP) end a run at once: the
// process removes the run's partial file and its lock, process 0 says so, and the exit
// status is 128 + the signal's number. Once a run has begun to commit its result, the
// signals are only recorded, so that the result is either in place or not written at all.
// SIGXFSZ is ignored, so that a file-size limit is a write error with a message rather
// than the end of the process.
#pragma once

#include <string>

void install_stop_signals(int rank);

// What a signal removes: the partial file and the lock file (process 0), and the user's
// name for the target, for the message.
void remove_on_stop(const std::string& partial, const std::string& lock, const std::string& target);

// From here on signals are recorded, not acted on; returns the one received before, or 0.
int hold_stop_signals();
