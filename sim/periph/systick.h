// The Cortex-M4 SysTick timer: its four registers (CSR, RVR, CVR, CALIB at 0xE000E010) and the
// ROM's SysTick operations, which are writes of the same registers.
//
// Fidelity:
// - RVR holds 24 bits. set_period(p) (ROM_SysTickPeriodSet) writes RVR = p - 1: periods 1 to
//   2^24 clocks; 0 gives the 24-bit maximum (2^24). A reload value of 0 (period 1, or 2^24 + 1)
//   never wraps, as the counter raises its flag only when it counts from 1 to 0.
// - CSR.ENABLE starts the counter from CVR's value (0 after reset: it loads the reload value on
//   its first clock, so the first wrap comes one period after the enable), clearing it stops the
//   counter where it is. enable() (ROM_SysTickEnable) sets ENABLE and CLKSOURCE (the system
//   clock); enable_interrupt() (ROM_SysTickIntEnable) sets TICKINT.
// - CLKSOURCE 1 counts the system clock; 0 the chip's alternate clock, the precision internal
//   oscillator divided by 4 (4 MHz).
// - At each wrap COUNTFLAG is set and, if TICKINT is set, exception 15 becomes pending on the
//   ExceptionSink. Wraps are counted whether or not the interrupt is on.
// - Reading CSR clears COUNTFLAG (a debugger's peek does not); any write to CVR sets the counter
//   to 0 and clears COUNTFLAG: the next clock loads the reload value.
// - A new reload value written while the counter runs takes effect at the next reload: the period
//   under way completes as it was.
// - A change of the system clock rescales the rest of the period under way: the clocks still to
//   count are counted at the new frequency.
// - CALIB reads 0x40000000: a reference clock exists (NOREF 0), there is no exact 10 ms value
//   (SKEW 1, TENMS 0).
#pragma once

#include <cstdint>
#include <optional>

#include "sim/core/event_queue.h"
#include "sim/core/irq.h"
#include "sim/core/register_block.h"
#include "sim/core/time.h"
#include "sim/core/timer.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

class SysTick final : public RegisterBlock {
  public:
    static constexpr unsigned kException = 15;
    static constexpr std::uint32_t kBase = 0xE000E010;
    // Register offsets from kBase.
    static constexpr std::uint32_t kCsr = 0x0;
    static constexpr std::uint32_t kRvr = 0x4;
    static constexpr std::uint32_t kCvr = 0x8;
    static constexpr std::uint32_t kCalib = 0xC;
    // CSR's bits.
    static constexpr std::uint32_t kEnable = 1u << 0;
    static constexpr std::uint32_t kTickInt = 1u << 1;
    static constexpr std::uint32_t kClkSource = 1u << 2;
    static constexpr std::uint32_t kCountFlag = 1u << 16;
    static constexpr std::uint32_t kCalibValue = 0x40000000;
    static constexpr std::uint64_t kAlternateHz = 4'000'000;  // PIOSC / 4

    SysTick(EventQueue& queue, SysCtl& sysctl, ExceptionSink& sink);
    ~SysTick() override;
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    // Stopped, CSR, RVR and CVR 0 (a system reset).
    void reset();

    void set_period(std::uint32_t clocks);  // ROM_SysTickPeriodSet
    void enable_interrupt();                // ROM_SysTickIntEnable
    void enable();                          // ROM_SysTickEnable

    // RegisterBlock: offsets kCsr to kCalib.
    std::optional<std::uint32_t> read_register(std::uint32_t offset, bool peek) override;
    bool write_register(std::uint32_t offset, std::uint32_t value) override;

    bool enabled() const { return (csr_ & kEnable) != 0; }
    bool interrupt_enabled() const { return (csr_ & kTickInt) != 0; }
    std::uint32_t reload() const { return reload_; }
    // The counter (CVR) now.
    std::uint32_t current() const;
    // Clocks from one wrap to the next (reload + 1); 0 when the reload value is 0 (no wraps).
    std::uint32_t period_clocks() const { return reload_ == 0 ? 0 : reload_ + 1; }
    // Times the counter reached 0, and how many of them made exception 15 pending.
    std::uint64_t wraps() const { return wraps_; }
    std::uint64_t interrupts() const { return interrupts_; }
    // Time of the next wrap, if the counter runs.
    std::optional<SimTime> next_wrap() const;

  private:
    std::uint64_t clock_hz() const;
    void write_csr(std::uint32_t value);
    // Counts from `value` at `from`: to 0 in `value` clocks, or from 0 through a reload.
    void start(SimTime from, std::uint32_t value);
    // Stops the counter where it is now.
    void freeze();
    void wrap();
    void on_clock_change(const ClockChange& change);

    EventQueue& queue_;
    SysCtl& sysctl_;
    ExceptionSink& sink_;
    ObserverId clock_listener_;

    std::uint32_t csr_ = 0;     // ENABLE, TICKINT, CLKSOURCE, COUNTFLAG
    std::uint32_t reload_ = 0;  // RVR (24 bits)
    // The counter: `value_` at `period_start_`; while wrap_timer_ is armed it reaches 0
    // `period_clocks_now_` clocks later (at the clock of that moment, rescaled on a clock
    // change), at wrap_time_. While it is not armed the counter stands at value_.
    std::uint32_t value_ = 0;
    SimTime period_start_ = 0;
    std::uint32_t period_clocks_now_ = 0;
    std::uint64_t period_hz_ = 1;
    SimTime wrap_time_ = 0;
    Timer wrap_timer_{queue_, [this] { wrap(); }};

    std::uint64_t wraps_ = 0;
    std::uint64_t interrupts_ = 0;
};

}  // namespace nimbo
