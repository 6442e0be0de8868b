#include "sim/rom/rom_can.h"

#include <string>

#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;
namespace {

void check_object(std::uint32_t number) {
    if (number < 1 || number > Can0::kObjects) {
        throw EmulatorLimit("message object " + std::to_string(number) + " is outside 1-32");
    }
}

// ROM_CANMessageSet(base, object, record, type): the record's words, and its data bytes for the
// types that send them.
RomOutcome message_set(Can0& can, const RomCall& c, GuestMemory& memory) {
    check_object(c.args[1]);
    if (c.args[3] > static_cast<std::uint32_t>(CanMsgType::kRxTxRemote)) {
        throw EmulatorLimit("message type " + std::to_string(c.args[3]) + " is none of 0-4");
    }
    const auto type = static_cast<CanMsgType>(c.args[3]);
    const std::uint32_t record = c.args[2];
    CanMsgRecord r;
    r.id = memory.read32(record + chip::kCanRecordId);
    r.mask = memory.read32(record + chip::kCanRecordMask);
    r.flags = memory.read32(record + chip::kCanRecordFlags);
    r.len = memory.read32(record + chip::kCanRecordLength);
    if (type == CanMsgType::kTx || type == CanMsgType::kRxTxRemote) {
        const std::uint32_t data = memory.read32(record + chip::kCanRecordData);
        for (std::uint32_t i = 0; i < r.len && i < 8; ++i) {
            r.data[i] = memory.read8(data + i);
        }
    }
    can.message_set(c.args[1], r, type);
    return RomOutcome::ret();
}

// ROM_CANMessageGet(base, object, record, clear pending): the record's words, and the data bytes
// when there is new data.
RomOutcome message_get(Can0& can, const RomCall& c, GuestMemory& memory) {
    check_object(c.args[1]);
    const std::uint32_t record = c.args[2];
    const CanMsgRecord r = can.message_get(c.args[1], c.args[3] != 0);
    memory.write32(record + chip::kCanRecordId, r.id);
    memory.write32(record + chip::kCanRecordMask, r.mask);
    memory.write32(record + chip::kCanRecordFlags, r.flags);
    memory.write32(record + chip::kCanRecordLength, r.len);
    if ((r.flags & can_msg_flags::kNewData) != 0) {
        const std::uint32_t data = memory.read32(record + chip::kCanRecordData);
        for (std::uint32_t i = 0; i < r.len && i < 8; ++i) {
            memory.write8(data + i, r.data[i]);
        }
    }
    return RomOutcome::ret();
}

RomOutcome status_get(Can0& can, const RomCall& c, GuestMemory&) {
    if (c.args[1] > static_cast<std::uint32_t>(CanStatusReg::kMsgVal)) {
        throw EmulatorLimit("status register " + std::to_string(c.args[1]) + " is none of 0-3");
    }
    return RomOutcome::ret(can.status_get(static_cast<CanStatusReg>(c.args[1])));
}

}  // namespace

void provide_can(RomApi& rom, Tm4c123& chip, Can0& can0) {
    const auto on_can0 = [&chip, &can0](auto body) {
        return on_peripheral(chip.sysctl, BaseKind::kCan, chip::kCan0Base, Peripheral::kCan0, can0,
                             body);
    };
    rom.provide(rom_op::kCanBitRateSet, on_can0([](Can0& can, const RomCall& c, GuestMemory&) {
                    return RomOutcome::ret(can.bit_rate_set(c.args[1], c.args[2]));
                }));
    rom.provide(rom_op::kCanEnable, on_can0([](Can0& can, const RomCall&, GuestMemory&) {
                    can.enable();
                    return RomOutcome::ret();
                }));
    rom.provide(rom_op::kCanMessageSet, on_can0(message_set));
    rom.provide(rom_op::kCanMessageGet, on_can0(message_get));
    rom.provide(rom_op::kCanStatusGet, on_can0(status_get));
}

}  // namespace nimbo::rom
