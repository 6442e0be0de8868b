#include "sim/periph/clock_count.h"

#include <algorithm>

namespace nimbo {

void ClockCount::start_at(SimTime from, std::uint64_t clocks, std::uint64_t hz) {
    start_ = from;
    clocks_ = clocks;
    hz_ = hz;
    due_ = from + cycles_to_time(clocks, hz);
    timer_.arm_at(due_);
}

void ClockCount::stop() {
    clocks_ = remaining();
    timer_.cancel();
}

std::uint64_t ClockCount::remaining() const {
    if (!timer_.armed()) {
        return clocks_;
    }
    const std::uint64_t done = time_to_cycles(queue_.now() - start_, hz_);
    return clocks_ - std::min(done, clocks_);
}

void ClockCount::rescale(std::uint64_t hz) {
    if (running() && hz != hz_) {
        start(remaining(), hz);
    }
}

}  // namespace nimbo
