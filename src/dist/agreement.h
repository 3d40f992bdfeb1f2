// Failures that every process of a communicator learns of together, so that a job ends
// with one message and no process left waiting in a collective call for one that failed.
#pragma once

#include <mpi.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "tvreg/tv_error.h"

namespace tvreg::detail {

using tvreg::JobFailure;

// What a failure says to the user: "out of memory", a device failure with its label, or
// the exception's text.
std::string failure_text(const std::exception& e);

// The kind of failure an exception is, for the front ends' own kinds of error.
JobFailure::Kind failure_kind(const std::exception& e);

// Every process passes what failed on it (nothing: an empty text); when any process
// failed, every process throws the same JobFailure, with the first failing process's text
// and kind.
void agree_on_failure(MPI_Comm comm, const std::string& local_failure,
                      JobFailure::Kind local_kind = JobFailure::Kind::Other);

// Runs step on every process of comm, then agrees on whether it failed anywhere.
template <class Step>
void on_every_process(MPI_Comm comm, Step step)
{
    std::string failure;
    JobFailure::Kind kind = JobFailure::Kind::Other;
    try {
        step();
    } catch (const JobFailure&) {
        throw;
    } catch (const std::exception& e) {
        failure = failure_text(e);
        kind = failure_kind(e);
        if (failure.empty()) {
            failure = "failed";
        }
    }
    agree_on_failure(comm, failure, kind);
}

}  // namespace tvreg::detail
