#include "sim/chip/rom_map.h"
#include "sim/rom/rom_groups.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;

void provide_sysctl(RomApi& rom, Tm4c123& chip) {
    SysCtl& sysctl = chip.sysctl;
    rom.provide(rom_op::kSysCtlClockSet, [&sysctl](const RomCall& c, GuestMemory&) {
        sysctl.set_clock(c.args[0]);
        return RomOutcome::ret();
    });
    rom.provide(rom_op::kSysCtlClockGet, [&sysctl](const RomCall&, GuestMemory&) {
        return RomOutcome::ret(sysctl.clock_hz());
    });
    rom.provide(rom_op::kSysCtlPeripheralEnable, [&sysctl](const RomCall& c, GuestMemory&) {
        sysctl.enable(peripheral_from_id(c.args[0]));
        return RomOutcome::ret();
    });
}

}  // namespace nimbo::rom
