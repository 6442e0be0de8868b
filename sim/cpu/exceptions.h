// The Cortex-M4 exception model as the board's firmware uses it: pending and active exceptions,
// priorities (the fixed ones; every configurable priority stays at its reset value 0), entry
// with the basic 8-word frame on the main stack, and return through EXC_RETURN.
//
// Plain C++ on a RegisterFile and GuestMemory: the engine is not involved.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/guest_memory.h"
#include "sim/cpu/registers.h"

namespace nimbo {

// Exception numbers of the Cortex-M4.
constexpr unsigned kExcNmi = 2;
constexpr unsigned kExcHardFault = 3;
constexpr unsigned kExcSvc = 11;
constexpr unsigned kExcPendSv = 14;
constexpr unsigned kExcSysTick = 15;
constexpr unsigned kExcIrq0 = 16;
constexpr unsigned kExcCount = 16 + 139;

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;   // thread mode, main stack, basic frame
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;  // handler mode, main stack, basic frame
constexpr std::uint32_t kExcReturnProcess = 0xFFFFFFFD;  // thread mode, process stack

class ExceptionModel {
  public:
    ExceptionModel(RegisterFile& regs, GuestMemory& memory) : regs_(regs), memory_(memory) {}

    // Nothing pending or active.
    void reset();

    // EmulatorLimit for a number that cannot be pending (reset, out of range).
    void set_pending(unsigned number);
    bool is_pending(unsigned number) const { return pending_.test(number); }
    const std::vector<unsigned>& active() const { return active_; }  // innermost last

    static int priority(unsigned number);
    // The priority the core runs at: the active exceptions' and PRIMASK's.
    int execution_priority() const;
    // The pending exception with the highest priority, if it preempts what runs now.
    std::optional<unsigned> next() const;

    // Stacks the frame of what runs now (resuming at `return_address`), clears `number`'s pending
    // state and enters it: IPSR = number, LR = EXC_RETURN, PC = the vector. Returns the vector
    // word, or nothing with `lockup` set when stacking failed (the core locks up).
    struct Entry {
        std::optional<std::uint32_t> vector;
        std::string lockup;
    };
    Entry enter(unsigned number, std::uint32_t return_address);

    // Returns through `exc_return` (a branch to it at `from`): unstacks the frame and leaves the
    // innermost active exception.
    struct Return {
        enum class Kind { kReturned, kFault, kLockup };
        Kind kind = Kind::kReturned;
        unsigned number = 0;  // the exception left
        std::string reason;   // for a fault or lockup
    };
    Return leave(std::uint32_t exc_return);

  private:
    RegisterFile& regs_;
    GuestMemory& memory_;
    std::bitset<kExcCount> pending_;
    std::vector<unsigned> active_;
};

}  // namespace nimbo
