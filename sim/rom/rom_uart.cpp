#include "ROM_Api.h"
#include "sim/rom/rom_groups.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {
namespace {

// An operation on the UART whose base is the first argument, once it is known and clocked.
template <typename Body>
RomApi::Operation on_uart(Tm4c123& chip, Body body) {
    return [&chip, body](const RomCall& c, GuestMemory&) -> RomOutcome {
        if (c.args[0] != chip.uart0.base()) {
            return unmodelled_base(BaseKind::kUart, c.args[0]);
        }
        if (auto fault = require_clock(chip.sysctl, chip.uart0.peripheral())) {
            return *fault;
        }
        return body(chip.uart0, c);
    };
}

}  // namespace

void provide_uart(RomApi& rom, Tm4c123& chip) {
    rom.provide(ROM_APITABLE_UART, ROM_SLOT_UART_CLOCK_SOURCE_SET, "ROM_UARTClockSourceSet",
                on_uart(chip, [](Uart& uart, const RomCall& c) {
                    uart.set_clock_source(c.args[1]);
                    return RomOutcome::ret();
                }));
    // The UART finishes what it is sending before it takes the new settings.
    rom.provide(ROM_APITABLE_UART, ROM_SLOT_UART_CONFIG_SET_EXP_CLK, "ROM_UARTConfigSetExpClk",
                on_uart(chip, [](Uart& uart, const RomCall& c) {
                    if (!uart.configure(c.args[1], c.args[2], c.args[3])) {
                        return wait_until(uart.idle_time());
                    }
                    return RomOutcome::ret();
                }));
    rom.provide(ROM_APITABLE_UART, ROM_SLOT_UART_ENABLE, "ROM_UARTEnable",
                on_uart(chip, [](Uart& uart, const RomCall&) {
                    uart.enable();
                    return RomOutcome::ret();
                }));
    // Waits while the transmit FIFO is full.
    rom.provide(ROM_APITABLE_UART, ROM_SLOT_UART_CHAR_PUT, "ROM_UARTCharPut",
                on_uart(chip, [](Uart& uart, const RomCall& c) {
                    if (!uart.try_put(static_cast<std::uint8_t>(c.args[1]))) {
                        return wait_until(uart.room_time());
                    }
                    return RomOutcome::ret();
                }));
}

}  // namespace nimbo::rom
