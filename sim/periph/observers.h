// A list of observer callbacks that a model notifies of its events.
//
// Observers only observe: a model behaves the same with or without them. A callback may add or
// remove observers while it runs; the change takes effect from the next notification.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace nimbo {

using ObserverId = std::uint64_t;

template <typename Event>
class Observers {
  public:
    using Callback = std::function<void(const Event&)>;

    ObserverId add(Callback cb) {
        const ObserverId id = next_id_++;
        list_.emplace_back(id, std::move(cb));
        return id;
    }

    // An id that is not (or no longer) registered is ignored.
    void remove(ObserverId id) {
        std::erase_if(list_, [id](const auto& entry) { return entry.first == id; });
    }

    void notify(const Event& event) const {
        if (list_.empty()) {
            return;
        }
        const auto snapshot = list_;
        for (const auto& entry : snapshot) {
            entry.second(event);
        }
    }

    bool empty() const { return list_.empty(); }

  private:
    std::vector<std::pair<ObserverId, Callback>> list_;
    ObserverId next_id_ = 1;
};

}  // namespace nimbo
