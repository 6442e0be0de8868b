#include "sim/periph/systick.h"

namespace nimbo {
namespace {
constexpr std::uint32_t kReloadMask = 0xFFFFFF;  // STRELOAD is 24 bits wide
}

SysTick::SysTick(EventQueue& queue, SysCtl& sysctl, ExceptionSink& sink)
    : queue_(queue), sysctl_(sysctl), sink_(sink) {
    clock_listener_ =
        sysctl_.add_clock_listener([this](const ClockChange& c) { on_clock_change(c); });
}

SysTick::~SysTick() {
    sysctl_.remove_clock_listener(clock_listener_);
}

void SysTick::set_period(std::uint32_t clocks) {
    reload_ = (clocks - 1) & kReloadMask;
    // A counter that sat at 0 with a zero reload value loads the new one on its next clock.
    if (enabled_ && !wrap_timer_.armed() && reload_ != 0) {
        schedule_wrap(queue_.now(), reload_ + 1);
    }
}

void SysTick::enable_interrupt() {
    inten_ = true;
}

void SysTick::enable() {
    if (enabled_) {
        return;
    }
    enabled_ = true;
    if (reload_ != 0) {
        schedule_wrap(queue_.now(), reload_ + 1);
    }
}

std::optional<SimTime> SysTick::next_wrap() const {
    return wrap_timer_.due();
}

void SysTick::schedule_wrap(SimTime from, std::uint32_t clocks) {
    period_start_ = from;
    period_clocks_now_ = clocks;
    wrap_time_ = from + cycles_to_time(clocks, sysctl_.clock_hz());
    wrap_timer_.arm_at(wrap_time_);
}

void SysTick::wrap() {
    ++wraps_;
    if (inten_) {
        ++interrupts_;
        sink_.set_pending(kException);
    }
    if (reload_ != 0) {
        schedule_wrap(wrap_time_, reload_ + 1);
    }
}

void SysTick::on_clock_change(const ClockChange& change) {
    if (!wrap_timer_.armed()) {
        return;
    }
    const SimTime now = queue_.now();
    const std::uint64_t done = time_to_cycles(now - period_start_, change.old_hz);
    const std::uint32_t left =
        done >= period_clocks_now_ ? 0 : static_cast<std::uint32_t>(period_clocks_now_ - done);
    schedule_wrap(now, left);
}

}  // namespace nimbo
