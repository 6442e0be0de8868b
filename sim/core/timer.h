// A timer that a model owns, on the board's event queue: armed for one time at most, it calls its
// callback when the queue reaches that time.
//
// - arm_at / arm_in set the time, dropping the one set before: the timer takes its place among
//   the events due then as if it were scheduled now (after every event already scheduled for
//   that time), exactly as a fresh EventQueue::schedule_at would.
// - It is disarmed before its callback runs, so the callback may arm it again.
// - cancel() disarms it; destroying it cancels it, so a model destroyed before its time leaves
//   nothing on the queue that would call into it. The queue must outlive the timer.
// - Neither copyable nor movable: the pending event refers to the timer itself. A model that must
//   bind a timer later (to a queue it is given) holds it in a std::optional.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "sim/core/event_queue.h"
#include "sim/core/time.h"

namespace nimbo {

class Timer {
  public:
    using Callback = std::function<void()>;

    Timer(EventQueue& queue, Callback on_fire) : queue_(queue), on_fire_(std::move(on_fire)) {}
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires at `t`, or at the queue's now() if `t` has passed.
    void arm_at(SimTime t);
    void arm_in(SimTime delay) { arm_at(queue_.now() + delay); }
    void cancel();

    bool armed() const { return id_.has_value(); }
    // The time it fires at, while armed.
    std::optional<SimTime> due() const { return id_ ? std::optional<SimTime>(due_) : std::nullopt; }

  private:
    EventQueue& queue_;
    Callback on_fire_;
    std::optional<EventQueue::EventId> id_;
    SimTime due_ = 0;
};

}  // namespace nimbo
