// One call of a ROM operation as the CPU hands it to the board's ROM, and what comes back.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "sim/core/time.h"

namespace nimbo {

struct RomCall {
    std::uint32_t group = 0;  // address of the group-table pointer, e.g. 0x01000020 for GPIO
    std::uint32_t slot = 0;   // slot in that group's table
    // r0-r3, then the words the caller stacked for arguments 5 and 6 (read from SP and SP + 4).
    std::array<std::uint32_t, 6> args{};
};

// A wait that no model will end: only an interrupt or the end of the run stops it.
constexpr SimTime kWaitForever = std::numeric_limits<SimTime>::max();

struct RomOutcome {
    enum class Kind {
        kReturn,  // done: r0 holds `value` (ignored for void operations)
        kWait,    // the operation blocks: advance virtual time to `until` (or the next event,
                  // taking any interrupt that falls due) and then issue the same call again
        kFault,   // the access would fault on the chip (e.g. its peripheral is not clocked):
                  // enter HardFault; `reason` says why
    };
    Kind kind = Kind::kReturn;
    std::uint32_t value = 0;
    SimTime until = 0;
    std::string reason;

    static RomOutcome ret(std::uint32_t v = 0) { return {Kind::kReturn, v, 0, {}}; }
    static RomOutcome wait(SimTime t) { return {Kind::kWait, 0, t, {}}; }
    static RomOutcome fault(std::string why) { return {Kind::kFault, 0, 0, std::move(why)}; }
};

}  // namespace nimbo
