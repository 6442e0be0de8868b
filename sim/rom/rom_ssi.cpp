#include "sim/chip/rom_map.h"
#include "sim/rom/rom_groups.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;

void provide_ssi(RomApi& rom, Tm4c123& chip) {
    const auto on_ssi = [&chip](auto body) {
        return on_peripheral(chip.sysctl, BaseKind::kSsi, chip.ssi2, body);
    };
    rom.provide(rom_op::kSsiClockSourceSet, on_ssi([](Ssi& ssi, const RomCall& c, GuestMemory&) {
                    ssi.set_clock_source(c.args[1]);
                    return RomOutcome::ret();
                }));
    // Base, clock, protocol and mode in r0-r3; bit rate and data width stacked.
    rom.provide(rom_op::kSsiConfigSetExpClk, on_ssi([](Ssi& ssi, const RomCall& c, GuestMemory&) {
                    ssi.configure(c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]);
                    return RomOutcome::ret();
                }));
    rom.provide(rom_op::kSsiEnable, on_ssi([](Ssi& ssi, const RomCall&, GuestMemory&) {
                    ssi.enable();
                    return RomOutcome::ret();
                }));
    // Waits while the transmit FIFO is full.
    rom.provide(rom_op::kSsiDataPut, on_ssi([](Ssi& ssi, const RomCall& c, GuestMemory&) {
                    if (!ssi.try_put(c.args[1])) {
                        return wait_until(ssi.room_time());
                    }
                    return RomOutcome::ret();
                }));
    rom.provide(rom_op::kSsiBusy, on_ssi([](Ssi& ssi, const RomCall&, GuestMemory&) {
                    return RomOutcome::ret(ssi.busy() ? 1 : 0);
                }));
    // Waits until a received frame is there. The frame leaves the FIFO only once it is stored,
    // so a store that faults loses nothing.
    rom.provide(rom_op::kSsiDataGet, on_ssi([](Ssi& ssi, const RomCall& c, GuestMemory& memory) {
                    const auto frame = ssi.peek_received();
                    if (!frame) {
                        return wait_until(ssi.receive_time());
                    }
                    memory.write32(c.args[1], *frame);
                    ssi.pop_received();
                    return RomOutcome::ret();
                }));
}

}  // namespace nimbo::rom
