#include "sim/chip/rom_map.h"
#include "sim/rom/rom_groups.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;

// SysTick is part of the core: it has no clock gate.
void provide_systick(RomApi& rom, Tm4c123& chip) {
    SysTick& tick = chip.systick;
    rom.provide(rom_op::kSysTickPeriodSet, [&tick](const RomCall& c, GuestMemory&) {
        tick.set_period(c.args[0]);
        return RomOutcome::ret();
    });
    rom.provide(rom_op::kSysTickIntEnable, [&tick](const RomCall&, GuestMemory&) {
        tick.enable_interrupt();
        return RomOutcome::ret();
    });
    rom.provide(rom_op::kSysTickEnable, [&tick](const RomCall&, GuestMemory&) {
        tick.enable();
        return RomOutcome::ret();
    });
}

}  // namespace nimbo::rom
