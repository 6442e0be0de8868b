/*
 * Ties simulated time to wall-clock time by a straight line through one pair of start points, with
 * the speed as its slope. sim_at() and wall_at() read that line in either direction, check()
 * measures how far a run lags behind it, and rebase() moves the start points.
 */
#include "sim/live/pacing.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace nimbo::live {

PacingClock::PacingClock(double speed, SimTime sim_start, Clock::time_point wall_start)
    : speed_(speed),
      sim_start_(sim_start),
      wall_start_(wall_start),
      on_time_sim_(sim_start),
      on_time_wall_(wall_start) {
    if (!(speed > 0) || !std::isfinite(speed)) {
        throw std::invalid_argument("the pacing speed must be a positive number");
    }
}

SimTime PacingClock::sim_at(Clock::time_point w) const {
    if (w <= wall_start_) {
        return sim_start_;
    }
    const double ns = std::chrono::duration<double, std::nano>(w - wall_start_).count();
    const double sim = static_cast<double>(sim_start_) + ns * speed_ * kNanosecond;
    // Converting a double beyond SimTime's range is undefined, so a far-off time is held at the
    // maximum.
    constexpr double kMax = static_cast<double>(std::numeric_limits<SimTime>::max());
    return sim >= kMax ? std::numeric_limits<SimTime>::max() : static_cast<SimTime>(sim);
}

PacingClock::Clock::time_point PacingClock::wall_at(SimTime t) const {
    if (t <= sim_start_) {
        return wall_start_;
    }
    // At speed 10, one simulated second falls due 100 ms after the start.
    const double ns = static_cast<double>(t - sim_start_) / kNanosecond / speed_;
    return wall_start_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::nano>(ns));
}

SimTime PacingClock::quantum() const {
    return static_cast<SimTime>(std::chrono::duration<double, std::nano>(kQuantum).count() *
                                speed_ * kNanosecond);
}

std::optional<std::string> PacingClock::check(SimTime sim, Clock::time_point w) {
    const Clock::time_point due = wall_at(sim);
    if (due >= w) {
        // The last point on schedule. A small lag returns without a message but does not move it.
        on_time_sim_ = sim;
        on_time_wall_ = w;
        return std::nullopt;
    }
    const Clock::duration behind = w - due;
    if (behind > max_behind_) {
        max_behind_ = behind;
    }
    if (reported_ || behind <= kBehindLimit) {
        return std::nullopt;
    }
    // The message is given once per object; rebase() does not clear this.
    reported_ = true;
    const double wall_s = std::chrono::duration<double>(w - on_time_wall_).count();
    // Measured from the last on-time point, so earlier good running does not hide the slowdown: 1
    // simulated second in 4 wall-clock seconds since then gives 0.25.
    const double ratio = wall_s > 0 ? to_seconds(sim - on_time_sim_) / wall_s : 0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "the host cannot keep up with --speed %g: simulated time runs at %.3g times "
                  "wall-clock time",
                  speed_, ratio);
    return std::string(text);
}

void PacingClock::rebase(SimTime sim, Clock::time_point w) {
    sim_start_ = sim;
    wall_start_ = w;
    // The on-time point moves too, or the next ratio would span the jump.
    on_time_sim_ = sim;
    on_time_wall_ = w;
}

}  // namespace nimbo::live
