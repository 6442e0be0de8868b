// The progress line of a long nimbo-sim run: simulated time reached, percent, speed and the host
// time left, rewritten in place on a terminal.
#pragma once

#include <chrono>
#include <cstdio>

#include "sim/core/time.h"

namespace nimbo::cli {

class ProgressLine {
  public:
    // The line appears once the run has taken kQuiet of host time and looks like taking longer
    // than kWorthIt in all, then at most every kInterval.
    static constexpr std::chrono::milliseconds kQuiet{700};
    static constexpr std::chrono::milliseconds kWorthIt{2000};
    static constexpr std::chrono::milliseconds kInterval{250};

    // `terminal`: `out` is a terminal, where the line is rewritten in place.
    ProgressLine(std::FILE* out, bool terminal, SimTime start, SimTime end);
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(SimTime now);
    // Clears the line (if it was shown); further updates print nothing.
    void finish();

  private:
    using Clock = std::chrono::steady_clock;

    std::FILE* out_;
    bool terminal_;
    SimTime start_;
    SimTime end_;
    Clock::time_point began_ = Clock::now();
    Clock::time_point last_{};
    bool shown_ = false;
    bool done_ = false;
};

}  // namespace nimbo::cli
