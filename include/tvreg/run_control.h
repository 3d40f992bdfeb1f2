// How a caller follows a running module and stops it. The drivers call proceed() between
// iterations (the sweeps of pdsmooth on the CPU: between sweeps of several iterations),
// on the thread that called the module; when it returns false they release everything
// they hold and throw Stopped. The input is untouched and the output is not complete.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace tvreg {

class RunControl {
public:
    // `done` of `total` iterations are complete (done == total after the last one, and when
    // the rest would change nothing). Returns whether to go on. It may be called from
    // inside a parallel region, so it must not throw.
    virtual bool proceed(int32_t done, int32_t total) = 0;

protected:
    ~RunControl() = default;
};

// A control that lets every run go to its end.
inline RunControl& run_to_the_end()
{
    struct ToTheEnd final : RunControl {
        bool proceed(int32_t, int32_t) override { return true; }
    };
    static ToTheEnd control;
    return control;
}

class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("Stopped before the last iteration") {}
};

// Asks control whether to go on after `done` of `total` iterations; throws Stopped if not.
inline void proceed_or_stop(RunControl& control, int32_t done, int32_t total)
{
    if (!control.proceed(done, total)) {
        throw Stopped();
    }
}

}  // namespace tvreg
