// Shared checks of the ROM operations: clock gates, peripheral bases, blocking waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/core/guest_memory.h"
#include "sim/core/rom_call.h"
#include "sim/core/time.h"
#include "sim/periph/sysctl.h"
#include "sim/rom/rom_api.h"

namespace nimbo::rom {

// The ROM_SysCtlPeripheralEnable identifier of `p` (0xF0001800 for UART0, ...).
std::uint32_t peripheral_id(Peripheral p);

// A fault when `p` is not clocked, as the chip's bus faults an access to a gated peripheral:
// "UART0 is not clocked (ROM_SysCtlPeripheralEnable(0xF0001800) has not been called)".
std::optional<RomOutcome> require_clock(const SysCtl& sysctl, Peripheral p);

// The kinds of peripheral a base argument names.
enum class BaseKind { kGpio, kUart, kSsi, kCan };

// For a base that names no modelled peripheral of `kind`: throws EmulatorLimit when the chip has
// a peripheral of that kind there that the board does not model ("UART1 at 0x4000D000 is not
// modelled by the emulated board"); otherwise returns the fault the chip's ROM would cause by
// accessing reserved space ("0x12345678 is not the base of a UART").
RomOutcome unmodelled_base(BaseKind kind, std::uint32_t base);

// An operation on `model`, the one modelled peripheral of `kind`, which the call names by its base
// in the first argument: another base is refused as unmodelled_base() says, and a call while
// `gate` is off faults as require_clock() says; otherwise body(model, call, memory) performs it.
template <typename Model, typename Body>
RomApi::Operation on_peripheral(const SysCtl& sysctl, BaseKind kind, std::uint32_t base,
                                Peripheral gate, Model& model, Body body) {
    return [&sysctl, kind, base, gate, &model, body](const RomCall& c,
                                                     GuestMemory& memory) -> RomOutcome {
        if (c.args[0] != base) {
            return unmodelled_base(kind, c.args[0]);
        }
        if (auto fault = require_clock(sysctl, gate)) {
            return *fault;
        }
        return body(model, c, memory);
    };
}

// The same for a model that knows its base and clock gate (a UART, an SSI port).
template <typename Model, typename Body>
RomApi::Operation on_peripheral(const SysCtl& sysctl, BaseKind kind, Model& model, Body body) {
    return on_peripheral(sysctl, kind, model.base(), model.peripheral(), model, body);
}

// Wait until `t`, or for ever when no model will end the wait.
inline RomOutcome wait_until(std::optional<SimTime> t) {
    return RomOutcome::wait(t ? *t : kWaitForever);
}

}  // namespace nimbo::rom
