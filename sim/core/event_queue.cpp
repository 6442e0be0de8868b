#include "sim/core/event_queue.h"

#include <algorithm>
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
        t = now_;
    }
    const EventId id = next_id_++;
    events_.emplace(Key{t, id}, std::move(cb));
    return id;
}

void EventQueue::cancel(EventId id) {
    // The few events pending are searched (Timer knows the time and cancels at once).
    const auto it = std::find_if(events_.begin(), events_.end(),
                                 [id](const auto& e) { return e.first.second == id; });
    if (it != events_.end()) {
        events_.erase(it);
    }
}

std::optional<SimTime> EventQueue::next_time() const {
    if (events_.empty()) {
        return std::nullopt;
    }
    return events_.begin()->first.first;
}

void EventQueue::run_until(SimTime t) {
    while (!events_.empty() && events_.begin()->first.first <= t) {
        auto node = events_.extract(events_.begin());
        now_ = node.key().first;
        node.mapped()();
    }
    if (t > now_) {
        now_ = t;
    }
}

}  // namespace nimbo
