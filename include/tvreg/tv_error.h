// The one error type the drivers throw: a failed check, with the label of the stage that
// failed and the text that describes the failure. The gateway turns it into a MATLAB error
// after everything the driver held has been released.
#pragma once

#include <stdexcept>
#include <string>

class TvError : public std::runtime_error {
public:
    TvError(std::string label, const std::string& message) : std::runtime_error(message), label_(std::move(label)) {}

    const std::string& label() const { return label_; }

private:
    std::string label_;
};
