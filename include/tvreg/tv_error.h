// The errors of the modules beside the standard ones. TvError is a failed check of the
// device, with the label of the stage that failed and the text that describes the failure;
// the front ends turn it into their own errors after everything the driver held has been
// released.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class TvError : public std::runtime_error {
public:
    TvError(std::string label, const std::string& message) : std::runtime_error(message), label_(std::move(label)) {}

    const std::string& label() const { return label_; }

private:
    std::string label_;
};

namespace tvreg {

// Thrown before any work when the volume holds NaN or infinite voxels, which would spread
// to the whole result: how many there are, and where the first in memory order (x
// fastest) lies, counted from 0.
class NonFiniteVolume : public std::invalid_argument {
public:
    NonFiniteVolume(int64_t count, int64_t x, int64_t y, int64_t z);

    // "holds 3 NaN or infinite voxels", for the front ends' own messages.
    std::string holds() const;

    int64_t count;
    int64_t x;
    int64_t y;
    int64_t z;
};

}  // namespace tvreg
