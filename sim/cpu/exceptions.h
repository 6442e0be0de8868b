// The Cortex-M4 exception model: pending and active exceptions, the interrupts' enables, the
// configurable priorities with their grouping (priority.h), the vector table's place (VTOR), entry
// with the basic 8-word frame on the main stack, and return through EXC_RETURN.
//
// The system control space (system_control.h) is the registers' view of this state.
//
// Plain C++ on a RegisterFile and GuestMemory: the engine is not involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/guest_memory.h"
#include "sim/cpu/priority.h"
#include "sim/cpu/registers.h"

namespace nimbo {

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;   // thread mode, main stack, basic frame
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;  // handler mode, main stack, basic frame
constexpr std::uint32_t kExcReturnProcess = 0xFFFFFFFD;  // thread mode, process stack

class ExceptionModel {
  public:
    ExceptionModel(RegisterFile& regs, GuestMemory& memory);

    // As at reset: nothing pending or active, every interrupt disabled, every configurable
    // priority 0, PRIGROUP 0, the vector table at 0.
    void reset();

    // EmulatorLimit for a number that cannot be pending (reset, out of range).
    void set_pending(unsigned number);
    // ICPR's clear: an interrupt whose line is asserted stays pending.
    void clear_pending(unsigned number) {
        if (!lines_.test(number)) {
            pending_.reset(number);
        }
    }
    bool is_pending(unsigned number) const { return pending_.test(number); }
    const std::vector<unsigned>& active() const { return active_; }  // innermost last
    bool is_active(unsigned number) const { return active_set_.test(number); }
    // An interrupt (number 16 and up) is taken only while enabled; the other exceptions always.
    void set_enabled(unsigned number, bool on) { enabled_.set(number, on); }
    bool is_enabled(unsigned number) const { return enabled_.test(number); }
    // The level of an interrupt's line from its peripheral (ExceptionSink::set_line): a rising
    // edge makes it pending; while asserted it is pending again when its handler returns. The
    // lines are the peripherals' and survive reset(); an asserted one is pending after it.
    void set_line(unsigned number, bool asserted);
    bool line(unsigned number) const { return lines_.test(number); }

    int priority(unsigned number) const { return priority_[number]; }
    // A configurable priority (numbers 4 and up); only the implemented bits are kept.
    void set_priority(unsigned number, std::uint8_t value);
    unsigned prigroup() const { return prigroup_; }
    void set_prigroup(unsigned value) { prigroup_ = value & 7u; }
    std::uint32_t vtor() const { return vtor_; }
    void set_vtor(std::uint32_t value) { vtor_ = value; }

    // The priority the core runs at: the active exceptions' and PRIMASK's, BASEPRI's, FAULTMASK's
    // (without PRIMASK's when `primask` is false).
    int execution_priority(bool primask = true) const;
    // Whether `number` would preempt what runs now.
    bool preempts(unsigned number) const;
    // The pending (and enabled) exception with the highest priority, masks or not.
    std::optional<unsigned> highest_pending() const;
    // The pending exception with the highest priority, if it preempts what runs now.
    std::optional<unsigned> next() const;
    // Whether a core asleep in WFI (or on the return to thread mode with SLEEPONEXIT) wakes: a
    // pending exception would preempt if PRIMASK were clear. With PRIMASK set it wakes without
    // taking it.
    bool wakes_from_wfi() const;

    // The event register WFE waits for: set by SEV, by exception entry and return and, with
    // SCR.SEVONPEND, by any exception that goes from inactive to pending.
    void set_event() { event_ = true; }
    // Clears the event register; true if it was set.
    bool take_event() { return std::exchange(event_, false); }
    void set_sev_on_pend(bool on) { sev_on_pend_ = on; }

    // Stacks the frame of what runs now (resuming at `return_address`), clears `number`'s pending
    // state and enters it: IPSR = number, LR = EXC_RETURN, PC = the vector. Returns the vector
    // word, or nothing with `lockup` set when stacking or the vector's read failed (the core
    // locks up).
    struct Entry {
        std::optional<std::uint32_t> vector;
        std::string lockup;
    };
    Entry enter(unsigned number, std::uint32_t return_address);

    // Returns through `exc_return` (a branch to it at `from`): unstacks the frame and leaves the
    // innermost active exception; FAULTMASK is cleared unless the NMI handler returns.
    struct Return {
        enum class Kind { kReturned, kFault, kLockup };
        Kind kind = Kind::kReturned;
        unsigned number = 0;  // the exception left
        std::string reason;   // for a fault or lockup
    };
    Return leave(std::uint32_t exc_return);

  private:
    ExceptionSet takeable() const { return pending_ & enabled_; }
    void pend(unsigned number);

    RegisterFile& regs_;
    GuestMemory& memory_;
    ExceptionSet pending_;
    ExceptionSet enabled_;
    ExceptionSet active_set_;
    ExceptionSet lines_;
    std::vector<unsigned> active_;
    std::vector<int> priority_;
    unsigned prigroup_ = 0;
    std::uint32_t vtor_ = 0;
    bool event_ = false;
    bool sev_on_pend_ = false;
};

}  // namespace nimbo
