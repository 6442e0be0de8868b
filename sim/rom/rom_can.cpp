// The CAN group of the board's ROM: ROM_CANBitRateSet, ROM_CANEnable, ROM_CANMessageSet,
// ROM_CANMessageGet and ROM_CANStatusGet performed on the CAN controller models (CanModule), as
// the register sequences they stand for.
//
// - The base names CAN0 (0x40040000) or CAN1 (0x40041000); any other address is the fault of the
//   ROM's register access. The controller must be clocked, else the call faults.
// - The message record is read from guest memory as the ROM's five words (identifier, mask,
//   flags, length, data pointer). ROM_CANMessageSet reads the data bytes, at most 8, through the
//   pointer for the types that send data (TX, RXTX_REMOTE) only. ROM_CANMessageGet writes back
//   identifier, mask, flags and length and, only when the object held new data, the data bytes:
//   as many as the length says but never more than the 8 the object holds, so a length code of
//   9-15 cannot overrun an 8-byte buffer. The data pointer is never changed.
// - Message object 0 or above 32, a message type above 4, a length above 15 and a status register
//   above 3 are EmulatorLimits: the chip would silently act on some other object or field.
#include <string>

#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/rom/rom_groups.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;
namespace {

void check_object(std::uint32_t number) {
    if (number < 1 || number > CanModule::kObjects) {
        throw EmulatorLimit("message object " + std::to_string(number) + " is outside 1-32");
    }
}

// An operation on the CAN controller whose base is the first argument, once it is known and
// clocked.
template <typename Body>
RomApi::Operation on_controller(Tm4c123& chip, Body body) {
    return [&chip, body](const RomCall& c, GuestMemory& memory) -> RomOutcome {
        CanModule* can = c.args[0] == chip.can0.base()   ? &chip.can0
                         : c.args[0] == chip.can1.base() ? &chip.can1
                                                         : nullptr;
        if (can == nullptr) {
            return unmodelled_base(BaseKind::kCan, c.args[0]);
        }
        if (auto fault = require_clock(chip.sysctl, can->peripheral())) {
            return *fault;
        }
        return body(*can, c, memory);
    };
}

// ROM_CANMessageSet(base, object, record, type): the record's words, and its data bytes for the
// types that send them.
RomOutcome message_set(CanModule& can, const RomCall& c, GuestMemory& memory) {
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
RomOutcome message_get(CanModule& can, const RomCall& c, GuestMemory& memory) {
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

RomOutcome status_get(CanModule& can, const RomCall& c, GuestMemory&) {
    if (c.args[1] > static_cast<std::uint32_t>(CanStatusReg::kMsgVal)) {
        throw EmulatorLimit("status register " + std::to_string(c.args[1]) + " is none of 0-3");
    }
    return RomOutcome::ret(can.status_get(static_cast<CanStatusReg>(c.args[1])));
}

}  // namespace

void provide_can(RomApi& rom, Tm4c123& chip) {
    rom.provide(rom_op::kCanBitRateSet,
                on_controller(chip, [](CanModule& can, const RomCall& c, GuestMemory&) {
                    return RomOutcome::ret(can.bit_rate_set(c.args[1], c.args[2]));
                }));
    rom.provide(rom_op::kCanEnable,
                on_controller(chip, [](CanModule& can, const RomCall&, GuestMemory&) {
                    can.enable();
                    return RomOutcome::ret();
                }));
    rom.provide(rom_op::kCanMessageSet, on_controller(chip, message_set));
    rom.provide(rom_op::kCanMessageGet, on_controller(chip, message_get));
    rom.provide(rom_op::kCanStatusGet, on_controller(chip, status_get));
}

}  // namespace nimbo::rom
