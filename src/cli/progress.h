// What process 0 shows while a module runs: a progress bar on stderr when it is a terminal
// (iterations, rate, time left), redrawn at most ten times a second; in a batch job's log
// (stderr not a terminal) a line at each further tenth of the iterations once 30 s have
// passed since the last line, whichever comes later.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tvreg/run_control.h"

class ProgressBar final : public tvreg::RunControl {
public:
    enum class Style { None, Bar, Lines };

    ProgressBar(std::string module, Style style);
    ~ProgressBar();

    bool proceed(int32_t done, int32_t total) override;

private:
    using Clock = std::chrono::steady_clock;
    void draw_bar(int32_t done, int32_t total, Clock::time_point now);
    void print_line(int32_t done, int32_t total, Clock::time_point now);

    std::string module_;
    Style style_;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_draw_ = Clock::now();
    Clock::time_point next_line_ = Clock::now() + std::chrono::seconds(30);
    int next_tenth_ = 1;
};
