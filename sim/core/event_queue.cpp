/*
 * Keeps pending events in a map sorted by time, then id, with a second map from id to time that
 * lets cancel() rebuild the key. Both maps must change together.
 */
#include "sim/core/event_queue.h"

#include <cstdio>

namespace nimbo {

std::string format_time(SimTime t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%llu.%09llu s", static_cast<unsigned long long>(t / kSecond),
                  static_cast<unsigned long long>((t % kSecond) / kNanosecond));
    return buf;
}

EventQueue::EventId EventQueue::schedule_at(SimTime t, Callback cb) {
    if (t < now_) {
        // A time already past becomes now, so the clock never runs backwards.
        t = now_;
    }
    const EventId id = next_id_++;
    events_.emplace(Key{t, id}, std::move(cb));
    index_.emplace(id, t);
    return id;
}

void EventQueue::cancel(EventId id) {
    auto it = index_.find(id);
    if (it == index_.end()) {
        return;
    }
    events_.erase(Key{it->second, id});
    index_.erase(it);
}

std::optional<SimTime> EventQueue::next_time() const {
    if (events_.empty()) {
        return std::nullopt;
    }
    return events_.begin()->first.first;
}

void EventQueue::run_until(SimTime t) {
    while (!events_.empty() && events_.begin()->first.first <= t) {
        // The event leaves both maps before its callback runs, so the callback can schedule or
        // cancel freely.
        auto node = events_.extract(events_.begin());
        index_.erase(node.key().second);
        now_ = node.key().first;
        node.mapped()();
    }
    if (t > now_) {
        now_ = t;
    }
}

}  // namespace nimbo
