// Shared checks of the ROM operations: clock gates, peripheral bases, blocking waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/core/time.h"
#include "sim/periph/sysctl.h"
#include "sim/core/rom_call.h"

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

// Wait until `t`, or for ever when no model will end the wait.
inline RomOutcome wait_until(std::optional<SimTime> t) {
    return RomOutcome::wait(t ? *t : kWaitForever);
}

}  // namespace nimbo::rom
