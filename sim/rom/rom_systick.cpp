/*
 * Maps three calls onto the core's SysTick model, each ending in a plain return, never a wait. The
 * lambdas hold a reference to the chip's timer, so the chip must outlive them. Period, interrupt
 * and start are independent calls: nothing here checks that one came before another.
 */
#include "ROM_Api.h"
#include "sim/rom/rom_groups.h"

namespace nimbo::rom {

// SysTick is part of the core: it has no clock gate.
void provide_systick(RomApi& rom, Tm4c123& chip) {
    SysTick& tick = chip.systick;
    rom.provide(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_PERIOD_SET, "ROM_SysTickPeriodSet",
                [&tick](const RomCall& c, GuestMemory&) {
                    tick.set_period(c.args[0]);
                    return RomOutcome::ret();
                });
    rom.provide(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_INT_ENABLE, "ROM_SysTickIntEnable",
                [&tick](const RomCall&, GuestMemory&) {
                    tick.enable_interrupt();
                    return RomOutcome::ret();
                });
    rom.provide(ROM_APITABLE_SYSTICK, ROM_SLOT_SYSTICK_ENABLE, "ROM_SysTickEnable",
                [&tick](const RomCall&, GuestMemory&) {
                    tick.enable();
                    return RomOutcome::ret();
                });
}

}  // namespace nimbo::rom
