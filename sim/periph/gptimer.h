// A general-purpose timer module of the TM4C123GH6PM: Timer0-5 (16/32-bit) and WTimer0-5
// (32/64-bit), its registers as the chip has them (sim/chip/timer_registers.h) behind one
// RegisterPage.
//
// Fidelity:
// - GPTMCFG 0 concatenates both halves into one timer A (32 bits, 64 on a wide module, no
//   prescaler); 4 splits them into timers A and B (16 bits with an 8-bit prescaler, 32 bits with a
//   16-bit one on a wide module). The real-time clock (1) and the reserved values are an
//   EmulatorLimit when a timer is enabled. The geometry, TnMR and GPTMCC are taken at the enable;
//   a timer is configured while it is disabled, as the datasheet asks.
// - TnMR 1 (one-shot) and 2 (periodic), counting down or up (TnCDIR). Capture (TnMR 3), PWM
//   (TnAMS), wait-on-trigger, the match and PWM interrupts (TnMIE, TnPWMIE) and snapshots (TnSNAPS)
//   are EmulatorLimits at the enable, naming the bit; GPTMSYNC and the RTC registers too.
// - Counting down, the prescaler divides: the count starts at {TnILR, TnPR} and falls one per
//   clock, a timeout when it reaches 0, so a period is (TnILR + 1) x (TnPR + 1) clocks. Counting
//   up, the prescaler extends the counter above its bits: it counts from 0 to {TnPR, TnILR}, a
//   period of that value + 1 clocks. Every enable loads the counter (down from TnILR, up from 0):
//   the first timeout comes one clock before a full period, the next ones a period apart (the
//   reload takes the clock after the timeout). A one-shot timer stops at its timeout with TnEN
//   cleared; its counter stays at the timeout's value.
// - A write to TnILR or TnPR while the timer counts takes effect at once with TnILD 0 (counting
//   down the counter loads the new value; counting up it goes on towards the new end) and at the
//   next timeout with TnILD 1. A write to TnV sets the counter (down: the prescaler restarts).
// - TnR and TnV read the counter (split 16-bit: the prescaler in bits 23:16), TnPV the prescaler.
//   Concatenated, TAV holds the low word of the counter, TBV the rest; on a 16/32-bit module TBILR
//   and TBV show the upper halfword of TAILR and TAV.
// - The timeouts set TATORIS / TBTORIS; GPTMMIS is RIS & IMR, a 1 written to GPTMICR clears the
//   bit. Timer A's line carries the masked bits 0-4 (and 16), timer B's bits 8-11.
// - The timers count the system clock (a change of it rescales the count under way), or PIOSC
//   with GPTMCC.ALTCLK.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/chip/timer_registers.h"
#include "sim/core/event_queue.h"
#include "sim/periph/clock_count.h"
#include "sim/periph/observers.h"
#include "sim/periph/register_page.h"
#include "sim/periph/sysctl.h"

namespace nimbo {

class GpTimer {
  public:
    // `name` "Timer0" ... "WTimer5"; `wide`: a 32/64-bit module.
    GpTimer(EventQueue& queue, SysCtl& sysctl, std::string name, std::uint32_t base, bool wide);
    ~GpTimer();
    GpTimer(const GpTimer&) = delete;
    GpTimer& operator=(const GpTimer&) = delete;

    const std::string& name() const { return regs_.owner(); }
    std::uint32_t base() const { return regs_.base(); }
    bool wide() const { return wide_; }

    // The firmware's loads and stores go here.
    RegisterPage& registers() { return regs_; }
    // Every register to its reset value, both timers stopped.
    void reset();

    // The interrupt lines of timer A (0) and timer B (1): a masked interrupt of that timer is set.
    bool line(unsigned half) const;
    // Called after every change of GPTMRIS or GPTMIMR.
    void on_lines(std::function<void()> cb) { lines_changed_ = std::move(cb); }

  private:
    struct Half {
        Half(EventQueue& queue, std::function<void()> on_timeout)
            : count(queue, std::move(on_timeout)) {}
        bool split = false;  // the geometry taken at the enable
        bool up = false;
        bool periodic = false;
        bool system_clock = true;
        std::uint64_t prescale = 0;  // TnPR in effect
        std::uint64_t top = 0;       // the count at the load: down {ILR, PR}, up {PR, ILR}
        bool after_timeout = false;  // the count runs one clock more: the reload's clock
        ClockCount count;
    };

    void install_hooks();
    void install_counter_hooks(unsigned i);
    std::uint32_t reg(std::uint32_t offset) const { return regs_.value(offset); }
    // Bits of the counter and of the prescaler of a half with this geometry.
    unsigned counter_bits(bool split) const;
    unsigned prescaler_bits(bool split) const;
    std::uint64_t range_mask(const Half& h) const;
    // TnILR and TnPR of half `i` as the geometry of `h` reads them; the count at the load.
    void load_values(unsigned i, Half& h) const;
    std::uint64_t hz(const Half& h) const;
    // The count of half `i` now, and its counter and prescaler parts.
    std::uint64_t count(unsigned i) const;
    std::uint32_t counter_read(unsigned i, bool prescaler_only) const;
    void set_count(unsigned i, std::uint64_t value);
    void enable(unsigned i);
    void disable(unsigned i);
    // The rows TnR, TnV and TnPV keep what the counter showed when it stopped.
    void keep_rows(unsigned i);
    void timeout(unsigned i);
    void reload_written(unsigned i);
    void control_written(std::uint32_t old);
    void changed_lines() const {
        if (lines_changed_) {
            lines_changed_();
        }
    }
    // The half whose counter the rows of half `i` show: A also for B while concatenated.
    unsigned owner_of(unsigned i) const;

    SysCtl& sysctl_;
    bool wide_;
    RegisterPage regs_;
    Half halves_[2];
    ObserverId clock_listener_;
    std::function<void()> lines_changed_;
};

}  // namespace nimbo
