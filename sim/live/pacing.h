// Real-time pacing: simulated time runs at `speed` times wall-clock time.
//
// The board runs in chunks; before each chunk the run loop asks limit() how far it may go. The
// board never runs ahead of the wall clock by more than kLead (2 ms of wall-clock time, that is
// speed × 2 ms of simulated time), and it runs at least kQuantum at a time so that an idle board
// wakes about a thousand times a wall-clock second, not more. When the host is slower than asked,
// the board runs flat out and catches up when it can; the first time it falls kBehindLimit behind,
// check() gives the message that says so, once, with the ratio it achieved since it was last on
// time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sim/core/time.h"

namespace nimbo::live {

class PacingClock {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kLead{2000};
    static constexpr std::chrono::microseconds kQuantum{1000};
    static constexpr std::chrono::milliseconds kBehindLimit{250};

    // std::invalid_argument unless speed is a positive finite number.
    PacingClock(double speed, SimTime sim_start, Clock::time_point wall_start);

    double speed() const { return speed_; }
    // Simulated time that falls due at wall time `w`.
    SimTime sim_at(Clock::time_point w) const;
    // The wall time at which simulated time `t` falls due.
    Clock::time_point wall_at(SimTime t) const;
    // How far the board may run at wall time `w`.
    SimTime limit(Clock::time_point w) const { return sim_at(w + kLead); }
    // Simulated time of one quantum.
    SimTime quantum() const;

    // After each chunk: how the board at `sim` stands at wall time `w`. The first time it is more
    // than kBehindLimit behind, the message for the user.
    std::optional<std::string> check(SimTime sim, Clock::time_point w);
    // Starts the clock again from (sim, w), as after a pause.
    void rebase(SimTime sim, Clock::time_point w);

    // For --stats: the longest the board was behind the wall clock, and whether it reported.
    Clock::duration max_behind() const { return max_behind_; }
    bool fell_behind() const { return reported_; }
    // Those two as another process of the run had them (a woken checkpoint goes on from there).
    void take_over(Clock::duration max_behind, bool reported) {
        max_behind_ = max_behind;
        reported_ = reported;
    }

  private:
    double speed_;
    SimTime sim_start_;
    Clock::time_point wall_start_;
    SimTime on_time_sim_;  // the last moment the board was on time
    Clock::time_point on_time_wall_;
    Clock::duration max_behind_{};
    bool reported_ = false;
};

}  // namespace nimbo::live
