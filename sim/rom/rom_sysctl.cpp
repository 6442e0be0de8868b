/*
 * Registers three system control calls as lambdas that forward to the chip's SysCtl model and
 * return at once. They keep a reference to that model, so the chip must outlive the operations.
 */
#include "ROM_Api.h"
#include "sim/rom/rom_groups.h"

namespace nimbo::rom {

void provide_sysctl(RomApi& rom, Tm4c123& chip) {
    SysCtl& sysctl = chip.sysctl;
    rom.provide(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_SET, "ROM_SysCtlClockSet",
                [&sysctl](const RomCall& c, GuestMemory&) {
                    sysctl.set_clock(c.args[0]);
                    return RomOutcome::ret();
                });
    rom.provide(
        ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_CLOCK_GET, "ROM_SysCtlClockGet",
        [&sysctl](const RomCall&, GuestMemory&) { return RomOutcome::ret(sysctl.clock_hz()); });
    rom.provide(ROM_APITABLE_SYSCTL, ROM_SLOT_SYSCTL_PERIPHERAL_ENABLE,
                "ROM_SysCtlPeripheralEnable", [&sysctl](const RomCall& c, GuestMemory&) {
                    // Until this has run for 0xF0001800, UART0's operations stop at
                    // require_clock() with a fault.
                    sysctl.enable(peripheral_from_id(c.args[0]));
                    return RomOutcome::ret();
                });
}

}  // namespace nimbo::rom
