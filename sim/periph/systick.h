// The Cortex-M4 SysTick timer, clocked by the system clock.
//
// Fidelity:
// - set_period(p) (ROM_SysTickPeriodSet) writes STRELOAD = p - 1, cut to the register's 24 bits:
//   periods 1 to 2^24 clocks; 0 gives the 24-bit maximum (2^24). A reload value of 0 (period 1,
//   or 2^24 + 1) never wraps, as the counter raises its flag only when it counts from 1 to 0.
// - enable() (ROM_SysTickEnable) starts the counter with the system clock as its source. It
//   counts from that moment: the counter (0 after reset) loads the reload value on the first
//   clock, so the first wrap comes one period after enable(), then one every period.
// - At each wrap, if the interrupt is enabled (ROM_SysTickIntEnable), exception 15 becomes
//   pending on the ExceptionSink. Wraps are counted whether or not the interrupt is on.
// - A new period set while the counter runs takes effect at the next reload: the period under
//   way completes as it was.
// - A change of the system clock rescales the rest of the period under way: the clocks still to
//   count are counted at the new frequency.
// - Disabling, reading or clearing the counter, and the external reference clock are not
//   modelled (the firmware does none of them).
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/event_queue.h"
#include "sim/core/irq.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

class SysTick {
  public:
    static constexpr unsigned kException = 15;

    SysTick(EventQueue& queue, SysCtl& sysctl, ExceptionSink& sink);
    ~SysTick();
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    void set_period(std::uint32_t clocks);  // ROM_SysTickPeriodSet
    void enable_interrupt();                // ROM_SysTickIntEnable
    void enable();                          // ROM_SysTickEnable

    bool enabled() const { return enabled_; }
    bool interrupt_enabled() const { return inten_; }
    std::uint32_t reload() const { return reload_; }
    // Clocks from one wrap to the next (reload + 1); 0 when the reload value is 0 (no wraps).
    std::uint32_t period_clocks() const { return reload_ == 0 ? 0 : reload_ + 1; }
    // Times the counter reached 0, and how many of them made exception 15 pending.
    std::uint64_t wraps() const { return wraps_; }
    std::uint64_t interrupts() const { return interrupts_; }
    // Time of the next wrap, if the counter runs.
    std::optional<SimTime> next_wrap() const;

  private:
    // Schedules the end of a period of `clocks` clocks starting at `from`.
    void schedule_wrap(SimTime from, std::uint32_t clocks);
    void wrap();
    void on_clock_change(const ClockChange& change);

    EventQueue& queue_;
    SysCtl& sysctl_;
    ExceptionSink& sink_;
    ObserverId clock_listener_;

    // STCTRL and STRELOAD.
    bool enabled_ = false;      // STCTRL.ENABLE
    bool inten_ = false;        // STCTRL.INTEN
    std::uint32_t reload_ = 0;  // STRELOAD (24 bits)

    // The period under way, while wrap_timer_ is armed: started at period_start_,
    // `period_clocks_now_` clocks long at the clock of that moment (rescaled on a clock change),
    // ends at wrap_time_.
    SimTime period_start_ = 0;
    std::uint32_t period_clocks_now_ = 0;
    SimTime wrap_time_ = 0;
    Timer wrap_timer_{queue_, [this] { wrap(); }};

    std::uint64_t wraps_ = 0;
    std::uint64_t interrupts_ = 0;
};

}  // namespace nimbo
