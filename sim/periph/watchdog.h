// A watchdog timer of the TM4C123GH6PM (Watchdog0 on the system clock, Watchdog1 on PIOSC), its
// registers as the chip has them (sim/chip/timer_registers.h) behind one RegisterPage.
//
// Fidelity:
// - Setting WDTCTL.INTEN starts the counter at WDTLOAD; only a reset clears INTEN again. The
//   counter falls one per clock: at 0 (the timeout) WDTRIS is set and the counter reloads
//   WDTLOAD on the next clock, so timeouts come WDTLOAD + 1 clocks apart, the first WDTLOAD
//   clocks after the start. A timeout that finds WDTRIS still set resets the board when RESEN is
//   set (reset()'s handler hears it), and changes nothing else when it is clear.
// - A write to WDTLOAD reloads the counter at once; any write to WDTICR clears the interrupt and
//   reloads it. WDTVALUE reads the counter, WDTMIS is WDTRIS while INTEN is set.
// - The interrupt goes to the watchdogs' shared interrupt line, or to the NMI with INTTYPE.
// - WDTLOCK: 0x1ACCE551 unlocks the registers (it reads 0), any other value locks them (it reads
//   1): while locked, writes to every other register are ignored.
// - Watchdog1's registers are in PIOSC's clock domain; here its writes complete at once, and
//   WDTCTL.WRC always reads 1.
// - WDTTEST.STALL is kept as written: the board stops as a whole when the debugger halts it.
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

class Watchdog {
  public:
    // `instance` 0 or 1.
    Watchdog(EventQueue& queue, SysCtl& sysctl, unsigned instance, std::uint32_t base);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    unsigned instance() const { return instance_; }
    std::uint32_t base() const { return regs_.base(); }
    RegisterPage& registers() { return regs_; }
    void reset();

    // The interrupt: WDTMIS set; to the NMI rather than the interrupt line with INTTYPE.
    bool interrupt() const;
    bool to_nmi() const;
    // Called after every change of the interrupt.
    void on_interrupt(std::function<void()> cb) { interrupt_changed_ = std::move(cb); }
    // Called at the second timeout with RESEN set: the board resets.
    void on_reset(std::function<void()> cb) { reset_board_ = std::move(cb); }

  private:
    void install_hooks();
    std::uint32_t reg(std::uint32_t offset) const { return regs_.value(offset); }
    bool locked() const;
    std::uint64_t hz() const;
    std::uint32_t value() const;
    void restart(std::uint64_t clocks, bool after_timeout);
    void timeout();
    void changed() const {
        if (interrupt_changed_) {
            interrupt_changed_();
        }
    }

    SysCtl& sysctl_;
    unsigned instance_;
    RegisterPage regs_;
    ClockCount count_;
    bool after_timeout_ = false;
    ObserverId clock_listener_ = 0;
    std::function<void()> interrupt_changed_;
    std::function<void()> reset_board_;
};

}  // namespace nimbo
