// Clocks counted towards an event on the board's time, at a clock whose frequency may change: the
// counting part that the general-purpose timers and the watchdogs share. Nothing polls it: one
// Timer is armed at the time the count runs out, and the clocks left are computed when asked.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/core/event_queue.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"

namespace nimbo {

class ClockCount {
  public:
    ClockCount(EventQueue& queue, Timer::Callback on_done)
        : queue_(queue), on_done_(std::move(on_done)), timer_(queue, [this] {
              clocks_ = 0;
              on_done_();
          }) {}

    // Runs out `clocks` clocks of `hz` from now (or from `from`, a time not after now): the
    // callback then runs at that time.
    void start(std::uint64_t clocks, std::uint64_t hz) { start_at(queue_.now(), clocks, hz); }
    void start_at(SimTime from, std::uint64_t clocks, std::uint64_t hz);
    // Stops counting; remaining() keeps what was left (0 once it ran out).
    void stop();
    bool running() const { return timer_.armed(); }
    // Whole clocks left until it runs out (counted from the start's time).
    std::uint64_t remaining() const;
    // The clock changed to `hz` now: the clocks left are counted at the new frequency.
    void rescale(std::uint64_t hz);
    // When it runs out, while running.
    SimTime due() const { return due_; }

  private:
    EventQueue& queue_;
    Timer::Callback on_done_;
    Timer timer_;
    SimTime start_ = 0;
    std::uint64_t clocks_ = 0;
    std::uint64_t hz_ = 1;
    SimTime due_ = 0;
};

}  // namespace nimbo
