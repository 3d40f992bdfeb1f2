// Failures that every process of a communicator learns of together, so that a job ends
// with one message and no process left waiting in a collective call for one that failed.
#pragma once

#include <mpi.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace tvreg::detail {

// A failure of `failed` processes of a job, the first of them `rank`, with its message.
class JobFailure : public std::runtime_error {
public:
    JobFailure(int rank, int failed, const std::string& message)
        : std::runtime_error(message), rank(rank), failed(failed)
    {
    }

    int rank;
    int failed;
};

// What a failure says to the user: "out of memory", a device failure with its label, or
// the exception's text.
std::string failure_text(const std::exception& e);

// Every process passes what failed on it (nothing: an empty text); when any process
// failed, every process throws the same JobFailure, with the first failing process's text.
void agree_on_failure(MPI_Comm comm, const std::string& local_failure);

// Runs step on every process of comm, then agrees on whether it failed anywhere.
template <class Step>
void on_every_process(MPI_Comm comm, Step step)
{
    std::string failure;
    try {
        step();
    } catch (const JobFailure&) {
        throw;
    } catch (const std::exception& e) {
        failure = failure_text(e);
        if (failure.empty()) {
            failure = "failed";
        }
    }
    agree_on_failure(comm, failure);
}

}  // namespace tvreg::detail
