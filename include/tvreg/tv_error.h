// The errors of the modules beside the standard ones. TvError is a failed check of the
// device, with the label of the stage that failed and the text that describes the failure;
// the front ends turn it into their own errors after everything the driver held has been
// released.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

class TvError : public std::runtime_error {
public:
    TvError(std::string label, const std::string& message) : std::runtime_error(message), label_(std::move(label)) {}

    const std::string& label() const { return label_; }

private:
    std::string label_;
};

namespace tvreg {

// A device that could not give the memory a stage asked for: a TvError with the stage's
// label and the runtime's last error (after a failed allocation often that of the copy or
// fill into the buffer it did not give, "invalid argument"). Front ends with an error of
// their own for a lack of memory (Python's MemoryError) report it as "label: out of
// memory".
class DeviceOutOfMemory : public TvError {
public:
    using TvError::TvError;
};

// Thrown before any work when the volume holds NaN or infinite voxels, which would spread
// to the whole result: how many there are, and where the first in memory order (x
// fastest) lies, counted from 0: in volume `volume` of a batch (0 for a single volume).
class NonFiniteVolume : public std::invalid_argument {
public:
    NonFiniteVolume(int64_t count, int64_t x, int64_t y, int64_t z, int64_t volume = 0);

    // "holds 3 NaN or infinite voxels", for the front ends' own messages.
    std::string holds() const;

    int64_t count;
    int64_t x;
    int64_t y;
    int64_t z;
    int64_t volume;
};

// Thrown after a run whose result holds NaN or infinite voxels, or when rofsolve's duality
// gap turns NaN or infinite: the module's single-precision arithmetic overflowed. The
// bounds the modules check before a run (tvreg.h) keep that from happening; this is the
// last guard, so that no such result is returned as a success.
class NonFiniteResult : public std::overflow_error {
public:
    using std::overflow_error::overflow_error;
};

// Thrown before anything is allocated when a volume's fields do not fit the free memory of
// the GPUs a call would use: what the volume needs and what the devices have.
class DeviceMemoryShortage : public std::bad_alloc {
public:
    explicit DeviceMemoryShortage(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A failure of a call that the processes of an MPI job make together (tvreg/mpi.h),
// thrown on every process alike so that none is left waiting for another: how many of the
// communicator's processes failed, the first of them (its rank) and its message; failed is
// 0 for a failure that every process found alike. kind says what the first process's
// failure was: a refused value, a lack of memory or another failure.
class JobFailure : public std::runtime_error {
public:
    enum class Kind { InvalidArgument, OutOfMemory, Other };

    JobFailure(int rank, int failed, int processes, const std::string& message, Kind kind = Kind::Other)
        : std::runtime_error(message), rank(rank), failed(failed), processes(processes), kind(kind)
    {
    }

    // The message with where it happened: "process 2 of 3: out of memory", "3 of 3
    // processes, the first 0: out of memory", or the message alone (failed 0).
    std::string text() const
    {
        const std::string of = " of " + std::to_string(processes);
        if (failed == 0) {
            return what();
        }
        if (failed == 1) {
            return "process " + std::to_string(rank) + of + ": " + what();
        }
        return std::to_string(failed) + of + " processes, the first " + std::to_string(rank) + ": " + what();
    }

    int rank;
    int failed;
    int processes;
    Kind kind;
};

}  // namespace tvreg
