#include "sim/core/timer.h"

#include <algorithm>

namespace nimbo {

void Timer::arm_at(SimTime t) {
    cancel();
    due_ = std::max(t, queue_.now());
    id_ = queue_.schedule_at(due_, [this] {
        id_.reset();
        on_fire_();
    });
}

void Timer::cancel() {
    if (id_) {
        queue_.cancel(*id_, due_);
        id_.reset();
    }
}

}  // namespace nimbo
