// The board's single event queue: every model schedules its future work here.
//
// Events fire in time order; events due at the same time fire in the order they were scheduled, so
// the same inputs always give the same run. The queue never reads the wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "sim/core/time.h"

namespace nimbo {

class EventQueue {
  public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;

    SimTime now() const { return now_; }

    // Schedules `cb` at time `t` (not before now()). Returns an id for cancel().
    EventId schedule_at(SimTime t, Callback cb);
    EventId schedule_in(SimTime delay, Callback cb) {
        return schedule_at(now_ + delay, std::move(cb));
    }

    // Removes a pending event; an id that already fired or was cancelled is ignored.
    void cancel(EventId id);
    // The same for an event scheduled at `t` (as schedule_at took it: not before the now() of
    // then), found at once.
    void cancel(EventId id, SimTime t) { events_.erase(Key{t, id}); }

    // Time of the earliest pending event.
    std::optional<SimTime> next_time() const;

    // Fires, in order, every event due at or before `t`, moving now() to each event's time, and
    // leaves now() at `t`. Events scheduled by a callback for a time <= t fire in the same call.
    void run_until(SimTime t);

    bool empty() const { return events_.empty(); }
    // Events pending.
    std::size_t pending() const { return events_.size(); }

  private:
    using Key = std::pair<SimTime, EventId>;
    SimTime now_ = 0;
    EventId next_id_ = 1;
    std::map<Key, Callback> events_;
};

}  // namespace nimbo
