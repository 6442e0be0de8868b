#include "sim/chip/rom_map.h"
#include "sim/rom/rom_groups.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;

void provide_uart(RomApi& rom, Tm4c123& chip) {
    // The UART the call names by its base.
    const auto on_uart = [&chip](auto body) -> RomApi::Operation {
        return [&chip, body](const RomCall& c, GuestMemory& memory) -> RomOutcome {
            Uart* uart = chip.uart_at(c.args[0]);
            if (uart == nullptr) {
                return unmodelled_base(BaseKind::kUart, c.args[0]);
            }
            if (auto fault = require_clock(chip.sysctl, uart->peripheral())) {
                return *fault;
            }
            return body(*uart, c, memory);
        };
    };
    rom.provide(rom_op::kUartClockSourceSet,
                on_uart([](Uart& uart, const RomCall& c, GuestMemory&) {
                    uart.set_clock_source(c.args[1]);
                    return RomOutcome::ret();
                }));
    // The UART finishes what it is sending before it takes the new settings.
    rom.provide(rom_op::kUartConfigSetExpClk,
                on_uart([](Uart& uart, const RomCall& c, GuestMemory&) {
                    if (!uart.configure(c.args[1], c.args[2], c.args[3])) {
                        return wait_until(uart.idle_time());
                    }
                    return RomOutcome::ret();
                }));
    rom.provide(rom_op::kUartEnable, on_uart([](Uart& uart, const RomCall&, GuestMemory&) {
                    uart.enable();
                    return RomOutcome::ret();
                }));
    // Waits while the transmit FIFO is full.
    rom.provide(rom_op::kUartCharPut, on_uart([](Uart& uart, const RomCall& c, GuestMemory&) {
                    if (!uart.try_put(static_cast<std::uint8_t>(c.args[1]))) {
                        return wait_until(uart.room_time());
                    }
                    return RomOutcome::ret();
                }));
}

}  // namespace nimbo::rom
