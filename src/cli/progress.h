// What process 0 shows while a module runs: a progress bar on stderr when stderr is a
// terminal (iterations, rate, time left), redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tvreg/run_control.h"

class ProgressBar final : public tvreg::RunControl {
public:
    ProgressBar(std::string module, bool shown);
    ~ProgressBar();

    bool proceed(int32_t done, int32_t total) override;

private:
    using Clock = std::chrono::steady_clock;
    std::string module_;
    bool shown_;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_draw_ = Clock::now();
};
