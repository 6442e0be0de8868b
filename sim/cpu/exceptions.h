// The Cortex-M4 exception model: pending and active exceptions, the interrupts' enables, the
// configurable priorities with their grouping (priority.h), the vector table's place (VTOR), entry
// and return through the six EXC_RETURN values: thread mode on the main or the process stack
// (CONTROL.SPSEL), the basic 8-word frame or the FPU's extended 26-word frame with lazy stacking
// (FPCCR, FPCAR).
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

// EXC_RETURN values: where an exception returns to, on which stack, with which frame.
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;  // handler mode, main stack, basic frame
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;   // thread mode, main stack, basic frame
constexpr std::uint32_t kExcReturnProcess = 0xFFFFFFFD;  // thread mode, process stack, basic frame
// The same with the floating-point unit's extended frame.
constexpr std::uint32_t kExcReturnHandlerFp = 0xFFFFFFE1;
constexpr std::uint32_t kExcReturnThreadFp = 0xFFFFFFE9;
constexpr std::uint32_t kExcReturnProcessFp = 0xFFFFFFED;

// The fault status bits: CFSR (MemManage 7:0, BusFault 15:8, UsageFault 31:16) and HFSR.
namespace fault {
constexpr std::uint32_t kIaccViol = 1u << 0;
constexpr std::uint32_t kMmarValid = 1u << 7;
constexpr std::uint32_t kIbusErr = 1u << 8;
constexpr std::uint32_t kPreciseErr = 1u << 9;
constexpr std::uint32_t kImpreciseErr = 1u << 10;
constexpr std::uint32_t kUnstkErr = 1u << 11;
constexpr std::uint32_t kStkErr = 1u << 12;
constexpr std::uint32_t kLspErr = 1u << 13;
constexpr std::uint32_t kBfarValid = 1u << 15;
constexpr std::uint32_t kUndefInstr = 1u << 16;
constexpr std::uint32_t kInvState = 1u << 17;
constexpr std::uint32_t kInvPc = 1u << 18;
constexpr std::uint32_t kNoCp = 1u << 19;
constexpr std::uint32_t kUnaligned = 1u << 24;
constexpr std::uint32_t kDivByZero = 1u << 25;
// HFSR
constexpr std::uint32_t kVectTbl = 1u << 1;
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kDebugEvt = 1u << 31;

// The configurable fault a CFSR bit belongs to: MemManage, BusFault or UsageFault (HardFault
// for none).
constexpr unsigned exception_of(std::uint32_t cfsr) {
    return (cfsr & 0xFFu) != 0         ? kExcMemManage
           : (cfsr & 0xFF00u) != 0     ? kExcBusFault
           : (cfsr & 0xFFFF0000u) != 0 ? kExcUsageFault
                                       : kExcHardFault;
}
}  // namespace fault

// CONTROL's bits.
constexpr std::uint32_t kControlNpriv = 1u << 0;  // thread mode unprivileged
constexpr std::uint32_t kControlSpsel = 1u << 1;  // thread mode on the process stack
constexpr std::uint32_t kControlFpca = 1u << 2;   // a floating-point context is active

// FPCCR's bits.
namespace fpccr {
constexpr std::uint32_t kLspact = 1u << 0;  // lazy state preservation pending
constexpr std::uint32_t kUser = 1u << 1;
constexpr std::uint32_t kThread = 1u << 3;
constexpr std::uint32_t kHfrdy = 1u << 4;
constexpr std::uint32_t kLspen = 1u << 30;  // lazy stacking of the extended frame
constexpr std::uint32_t kAspen = 1u << 31;  // FP instructions set CONTROL.FPCA
constexpr std::uint32_t kWritable = 0xC000017B;
}  // namespace fpccr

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

    // The floating-point unit's context control (FPCCR, FPCAR): the registers' view is the system
    // control space's.
    std::uint32_t fpccr() const { return fpccr_; }
    void set_fpccr(std::uint32_t value) {
        fpccr_ = (fpccr_ & ~fpccr::kWritable) | (value & fpccr::kWritable);
    }
    std::uint32_t fpcar() const { return fpcar_; }
    void set_fpcar(std::uint32_t value) { fpcar_ = value & ~7u; }
    // Off where the engine cannot stop before an FP instruction: the extended frame is then
    // always stacked at entry, whatever FPCCR.LSPEN says.
    void set_lazy_allowed(bool on) { lazy_allowed_ = on; }
    // The lazy state preservation of an FP instruction while FPCCR.LSPACT: S0-S15 and FPSCR into
    // the frame's space at FPCAR, LSPACT cleared. False when a store failed (LSPACT stays).
    bool preserve_fp_state();

    // Enters `number`, clears its pending state: stacks the frame of what runs now (resuming at
    // `return_address`) on the stack in use, the extended frame while CONTROL.FPCA (its FP part
    // lazily when FPCCR.LSPEN), switches to handler mode on the main stack (CONTROL.SPSEL and FPCA
    // cleared), LR = EXC_RETURN, PC = the vector. `chained_lr`: no frame is stacked (a fault
    // taken on an exception return that failed), LR is that value.
    //
    // A stacking that failed still enters the handler, with `stacking_failed` set (the caller
    // raises the derived fault); a vector that cannot be read enters nothing (`vector` empty,
    // `lockup` says why).
    struct Entry {
        std::optional<std::uint32_t> vector;
        std::string lockup;
        bool stacking_failed = false;
        std::uint32_t stack_pointer = 0;  // where the frame went
    };
    Entry enter(unsigned number, std::uint32_t return_address,
                std::optional<std::uint32_t> chained_lr = std::nullopt);

    // Returns through `exc_return`: unstacks the frame from the stack it names (the extended
    // frame for 0xFFFFFFE1/E9/ED, restoring S0-S15 and FPSCR unless their lazy preservation
    // never happened), leaves the innermost active exception, CONTROL.SPSEL and FPCA as
    // EXC_RETURN says; FAULTMASK is cleared unless the NMI handler returns.
    //
    // A return that cannot be made leaves the exception and says which fault to take instead,
    // without stacking, with LR = `exc_return` (kChain): INVPC for a reserved value, a return to
    // thread mode with other exceptions active or a frame whose IPSR disagrees with the mode it
    // returns to; UNSTKERR when the frame cannot be read. A branch to EXC_RETURN outside any
    // handler is a plain fault (kFault).
    struct Return {
        enum class Kind { kReturned, kFault, kChain };
        Kind kind = Kind::kReturned;
        unsigned number = 0;     // the exception left
        std::uint32_t cfsr = 0;  // kChain: the fault's status bit
        std::string reason;      // for a fault
    };
    Return leave(std::uint32_t exc_return);

  private:
    ExceptionSet takeable() const { return pending_ & enabled_; }
    void pend(unsigned number);
    std::uint32_t push_frame(const CoreRegisters& r, std::uint32_t return_address,
                             std::uint32_t ctrl, bool& failed);
    void store_fp(std::uint32_t address);
    std::optional<Return> refuse_return(std::uint32_t exc_return);
    void switch_stack(bool to_psp, bool fp_frame, std::uint32_t psp);
    void deactivate(unsigned number);
    Return chain(std::uint32_t cfsr, const std::string& reason);

    RegisterFile& regs_;
    GuestMemory& memory_;
    ExceptionSet pending_;
    ExceptionSet enabled_;
    ExceptionSet active_set_;
    ExceptionSet lines_;
    std::vector<unsigned> active_;
    std::vector<int> priority_;
    unsigned prigroup_ = 0;
    std::uint32_t fpccr_ = fpccr::kAspen | fpccr::kLspen;
    std::uint32_t fpcar_ = 0;
    bool lazy_allowed_ = true;
    std::uint32_t vtor_ = 0;
    bool event_ = false;
    bool sev_on_pend_ = false;
};

}  // namespace nimbo
