#include "sim/chip/rom_map.h"
#include "sim/rom/rom_groups.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;

void provide_uart(RomApi& rom, Tm4c123& chip) {
    const auto on_uart = [&chip](auto body) {
        return on_peripheral(chip.sysctl, BaseKind::kUart, chip.uart0, body);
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
