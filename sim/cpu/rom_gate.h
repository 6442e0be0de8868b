// The gate between the firmware and the board's ROM: a branch into a stub of the ROM (memory_map.h)
// becomes a RomCall with its arguments, handed to the ROM handler the board set.
//
// A call takes one of two paths, with the same call and the same cycle:
// - at an instruction boundary (slow): the engine's run ends at the stub's BKPT and the run loop
//   issues the call (Cpu::rom_call);
// - inside the engine's run (fast): the engine's trap handler issues it (Cpu::trap) and, when it
//   returns at once and nothing it did needs the run loop, the run goes on at the caller. Any
//   other outcome is kept here (deferred) and the run loop finishes it when the run has ended.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "sim/core/guest_memory.h"
#include "sim/core/rom_call.h"
#include "sim/cpu/registers.h"

namespace nimbo {

class RomGate {
  public:
    using Handler = std::function<RomOutcome(const RomCall&)>;

    void set_handler(Handler handler) { handler_ = std::move(handler); }
    bool attached() const { return static_cast<bool>(handler_); }

    // Issues the call of the stub at `pc`: r0-r3 and the two words at SP (0 where they cannot be
    // read) are its arguments. A guest fault raised by the operation is its fault outcome; no
    // handler is an EmulatorLimit.
    RomOutcome issue(std::uint32_t pc, const RegisterFile& regs, GuestMemory& memory);
    // The same inside the engine's run, where nothing may throw: an error is left in `error`
    // (and nothing returned). serving() holds meanwhile.
    std::optional<RomOutcome> serve(std::uint32_t pc, const RegisterFile& regs, GuestMemory& memory,
                                    std::exception_ptr& error);
    // A call is being served inside the engine's run: what it makes pending waits for it.
    bool serving() const { return serving_; }

    // An outcome issued inside the run, for the run loop to finish.
    void defer(const RomOutcome& outcome) { deferred_ = outcome; }
    std::optional<RomOutcome> take_deferred() {
        std::optional<RomOutcome> out = std::move(deferred_);
        deferred_.reset();
        return out;
    }
    void reset() { deferred_.reset(); }

  private:
    Handler handler_;
    bool serving_ = false;
    std::optional<RomOutcome> deferred_;
};

}  // namespace nimbo
