#include "sim/periph/systick.h"

#include <algorithm>

namespace nimbo {
namespace {
constexpr std::uint32_t kReloadMask = 0xFFFFFF;  // RVR and CVR are 24 bits wide
constexpr std::uint32_t kCsrWritable = SysTick::kEnable | SysTick::kTickInt | SysTick::kClkSource;
}  // namespace

SysTick::SysTick(EventQueue& queue, SysCtl& sysctl, ExceptionSink& sink)
    : queue_(queue), sysctl_(sysctl), sink_(sink) {
    clock_listener_ =
        sysctl_.add_clock_listener([this](const ClockChange& c) { on_clock_change(c); });
}

SysTick::~SysTick() {
    sysctl_.remove_clock_listener(clock_listener_);
}

void SysTick::reset() {
    wrap_timer_.cancel();
    csr_ = 0;
    reload_ = 0;
    value_ = 0;
}

void SysTick::set_period(std::uint32_t clocks) {
    write_register(kRvr, clocks - 1);
}

void SysTick::enable_interrupt() {
    write_csr(csr_ | kTickInt);
}

void SysTick::enable() {
    write_csr(csr_ | kEnable | kClkSource);
}

std::optional<std::uint32_t> SysTick::read_register(std::uint32_t offset, bool peek) {
    switch (offset) {
        case kCsr: {
            const std::uint32_t value = csr_;
            if (!peek) {
                csr_ &= ~kCountFlag;
            }
            return value;
        }
        case kRvr:
            return reload_;
        case kCvr:
            return current();
        case kCalib:
            return kCalibValue;
        default:
            return std::nullopt;
    }
}

bool SysTick::write_register(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
        case kCsr:
            write_csr(value);
            return true;
        case kRvr:
            reload_ = value & kReloadMask;
            // A counter that stands at 0 with a zero reload value loads the new one on its next
            // clock.
            if (enabled() && !wrap_timer_.armed() && reload_ != 0) {
                start(queue_.now(), 0);
            }
            return true;
        case kCvr:
            csr_ &= ~kCountFlag;
            if (enabled()) {
                start(queue_.now(), 0);
            } else {
                value_ = 0;
            }
            return true;
        case kCalib:
            return true;  // read-only
        default:
            return false;
    }
}

void SysTick::write_csr(std::uint32_t value) {
    const std::uint32_t next = (csr_ & kCountFlag) | (value & kCsrWritable);
    const bool was_counting = enabled();
    const bool restart = ((next ^ csr_) & (kEnable | kClkSource)) != 0;
    if (restart && was_counting) {
        freeze();
    }
    csr_ = next;
    if (restart && enabled()) {
        start(queue_.now(), value_);
    }
}

std::uint64_t SysTick::clock_hz() const {
    return (csr_ & kClkSource) != 0 ? sysctl_.clock_hz() : kAlternateHz;
}

std::uint32_t SysTick::current() const {
    if (!wrap_timer_.armed()) {
        return value_;
    }
    const std::uint64_t done = time_to_cycles(queue_.now() - period_start_, period_hz_);
    if (done == 0) {
        return value_;
    }
    return period_clocks_now_ -
           static_cast<std::uint32_t>(std::min<std::uint64_t>(done, period_clocks_now_));
}

std::optional<SimTime> SysTick::next_wrap() const {
    return wrap_timer_.due();
}

void SysTick::start(SimTime from, std::uint32_t value) {
    value_ = value & kReloadMask;
    period_start_ = from;
    period_hz_ = clock_hz();
    const std::uint32_t clocks = value_ != 0 ? value_ : (reload_ != 0 ? reload_ + 1 : 0);
    if (clocks == 0) {
        wrap_timer_.cancel();  // stands at 0 until a reload value is written
        return;
    }
    period_clocks_now_ = clocks;
    wrap_time_ = from + cycles_to_time(clocks, period_hz_);
    wrap_timer_.arm_at(wrap_time_);
}

void SysTick::freeze() {
    value_ = current();
    wrap_timer_.cancel();
}

void SysTick::wrap() {
    ++wraps_;
    csr_ |= kCountFlag;
    if (interrupt_enabled()) {
        ++interrupts_;
        sink_.set_pending(kException);
    }
    start(wrap_time_, 0);
}

void SysTick::on_clock_change(const ClockChange& change) {
    if (!wrap_timer_.armed() || (csr_ & kClkSource) == 0) {
        return;
    }
    const SimTime now = queue_.now();
    const std::uint64_t done = time_to_cycles(now - period_start_, change.old_hz);
    const std::uint32_t left =
        done >= period_clocks_now_ ? 0 : static_cast<std::uint32_t>(period_clocks_now_ - done);
    // The rest of the period at the new clock; where nothing was counted yet the counter still
    // shows its start value.
    const std::uint32_t shown = done == 0 ? value_ : left;
    value_ = shown;
    period_start_ = now;
    period_hz_ = change.new_hz;
    period_clocks_now_ = left;
    wrap_time_ = now + cycles_to_time(left, period_hz_);
    wrap_timer_.arm_at(wrap_time_);
}

}  // namespace nimbo
