/*
 * Each call of proceed reads the clock once and hands that time to at most one of the two printing
 * functions, which then set the thresholds that hold back the next output. With Style::None
 * nothing is printed.
 */
#include "cli/progress.h"

#include <cstdio>

ProgressBar::ProgressBar(std::string module, Style style) : module_(std::move(module)), style_(style) {}

ProgressBar::~ProgressBar()
{
    // The bar's line is left without a newline, so later output would continue on it.
    if (drawn_) {
        std::fputc('\n', stderr);
    }
}

bool ProgressBar::proceed(int32_t done, int32_t total)
{
    const Clock::time_point now = Clock::now();
    // The last iteration is drawn even within the 100 ms pause, so the bar ends full.
    if (style_ == Style::Bar && (now >= next_draw_ || done >= total)) {
        draw_bar(done, total, now);
    }
    // A log gets no line for the last iteration: the summary line follows.
    if (style_ == Style::Lines && done < total && now >= next_line_ &&
        int64_t{10} * done >= int64_t{next_tenth_} * total) {
        print_line(done, total, now);
    }
    return true;
}

void ProgressBar::draw_bar(int32_t done, int32_t total, Clock::time_point now)
{
    next_draw_ = now + std::chrono::milliseconds(100);
    constexpr int kWidth = 30;
    // Widened to 64 bits before multiplying; total must not be zero. 50 of 200 fills 7 of 30
    // places.
    const int filled = static_cast<int>(int64_t{kWidth} * done / total);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0.0 ? done / seconds : 0.0;
    const double left = rate > 0.0 ? (total - done) / rate : 0.0;
    std::fprintf(stderr, "\r%s [%.*s%*s] %d/%d  %.1f it/s  %.0f s left ", module_.c_str(), filled,
                 "##############################", kWidth - filled, "", done, total, rate, left);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::print_line(int32_t done, int32_t total, Clock::time_point now)
{
    next_line_ = now + std::chrono::seconds(30);
    // Tenths passed during the pause are skipped: 37 of 100 gives 4, so the next line waits for
    // 40.
    next_tenth_ = static_cast<int>(int64_t{10} * done / total) + 1;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double left = done > 0 ? seconds * (total - done) / done : 0.0;
    std::fprintf(stderr, "tvreg %s: %d of %d iterations (%d %%), %.0f s, about %.0f s left\n", module_.c_str(), done,
                 total, static_cast<int>(int64_t{100} * done / total), seconds, left);
    std::fflush(stderr);
}
