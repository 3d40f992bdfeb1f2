/*
 * Reduces a caught exception to a text and a kind, plain values that can be sent between
 * processes, and then settles on one failure for all of them. The agreement is collective, so a
 * process that skips it leaves the others waiting.
 */
#include "dist/agreement.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "tvreg/tv_error.h"

namespace tvreg::detail {

std::string failure_text(const std::exception& e)
{
    // Tested first, so that its own text is kept even if a later test would match too.
    if (dynamic_cast<const tvreg::DeviceMemoryShortage*>(&e) != nullptr) {
        return e.what();
    }
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return "out of memory";
    }
    if (const auto* device = dynamic_cast<const DeviceOutOfMemory*>(&e)) {
        return device->label() + ": out of memory";
    }
    if (const auto* device = dynamic_cast<const TvError*>(&e)) {
        return device->label() + ": " + e.what();
    }
    return e.what();
}

JobFailure::Kind failure_kind(const std::exception& e)
{
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const DeviceOutOfMemory*>(&e) != nullptr) {
        return JobFailure::Kind::OutOfMemory;
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
        return JobFailure::Kind::InvalidArgument;
    }
    return JobFailure::Kind::Other;
}

void agree_on_failure(MPI_Comm comm, const std::string& local_failure, JobFailure::Kind local_kind)
{
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    // Only the text counts: with an empty one, local_kind is ignored.
    const int failed_here = local_failure.empty() ? 0 : 1;
    int failed = 0;
    // All get the same sum, so all return here or all go on to the calls below.
    MPI_Allreduce(&failed_here, &failed, 1, MPI_INT, MPI_SUM, comm);
    if (failed == 0) {
        return;
    }
    // size exceeds every rank: if ranks 2 and 3 of 4 fail, the minimum of 4, 4, 2, 3 is 2.
    const int candidate = failed_here ? rank : size;
    int first = size;
    MPI_Allreduce(&candidate, &first, 1, MPI_INT, MPI_MIN, comm);
    int head[2] = {static_cast<int>(local_failure.size()), static_cast<int>(local_kind)};
    MPI_Bcast(head, 2, MPI_INT, first, comm);
    const int length = head[0];
    std::vector<char> text(local_failure.begin(), local_failure.end());
    // Leaves the sender's text unchanged; elsewhere it makes room for exactly the bytes that
    // follow.
    text.resize(static_cast<size_t>(length));
    MPI_Bcast(text.data(), length, MPI_CHAR, first, comm);
    throw JobFailure(first, failed, size, std::string(text.begin(), text.end()),
                     static_cast<JobFailure::Kind>(head[1]));
}

}  // namespace tvreg::detail
