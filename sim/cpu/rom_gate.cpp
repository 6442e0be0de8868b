#include "sim/cpu/rom_gate.h"

#include "sim/core/errors.h"
#include "sim/cpu/memory_map.h"

namespace nimbo {

RomOutcome RomGate::issue(std::uint32_t pc, const RegisterFile& regs, GuestMemory& memory) {
    RomCall call = *MemoryMap::stub_call(pc);
    for (unsigned i = 0; i < 4; ++i) {
        call.args[i] = regs.reg(i);
    }
    const std::uint32_t sp = regs.reg(kRegSp);
    for (unsigned i = 0; i < 2; ++i) {
        try {
            call.args[4 + i] = memory.read32(sp + 4 * i);
        } catch (const GuestFault&) {
            call.args[4 + i] = 0;
        }
    }
    if (!handler_) {
        throw EmulatorLimit("the firmware called the ROM, but the board has no ROM attached");
    }
    try {
        return handler_(call);  // at the time of the call: the queue is up to now()
    } catch (const GuestFault& f) {
        return RomOutcome::fault(std::string("a ROM operation's ") + f.what());
    }
}

std::optional<RomOutcome> RomGate::serve(std::uint32_t pc, const RegisterFile& regs,
                                         GuestMemory& memory, std::exception_ptr& error) {
    serving_ = true;
    std::optional<RomOutcome> out;
    try {
        out = issue(pc, regs, memory);
    } catch (...) {
        error = std::current_exception();
    }
    serving_ = false;
    return out;
}

}  // namespace nimbo
