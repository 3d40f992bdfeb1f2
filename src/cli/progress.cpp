#include "cli/progress.h"

#include <cstdio>

ProgressBar::ProgressBar(std::string module, bool shown) : module_(std::move(module)), shown_(shown) {}

ProgressBar::~ProgressBar()
{
    if (drawn_) {
        std::fputc('\n', stderr);
    }
}

bool ProgressBar::proceed(int32_t done, int32_t total)
{
    const Clock::time_point now = Clock::now();
    if (!shown_ || (now < next_draw_ && done < total)) {
        return true;
    }
    next_draw_ = now + std::chrono::milliseconds(100);
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(int64_t{kWidth} * done / total);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0.0 ? done / seconds : 0.0;
    const double left = rate > 0.0 ? (total - done) / rate : 0.0;
    std::fprintf(stderr, "\r%s [%.*s%*s] %d/%d  %.1f it/s  %.0f s left ", module_.c_str(), filled,
                 "##############################", kWidth - filled, "", done, total, rate, left);
    std::fflush(stderr);
    drawn_ = true;
    return true;
}
