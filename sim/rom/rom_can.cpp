/*
 * Adds the CAN group to a RomApi as five operations that act on the CAN0 model passed in. Each is
 * wrapped by on_can0, which ties it to CAN0's base and clock, and then checks or converts the raw
 * argument words before it calls the model. Setting and getting a message also copy a five-word
 * record, and the data bytes it points to, between guest memory and a CanMsgRecord.
 */
#include "sim/rom/rom_can.h"

#include <string>

#include "ROM_Api.h"
#include "sim/core/errors.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {
namespace {

// Word offsets of the ROM's message record.
constexpr std::uint32_t kRecId = 0;
// Offsets are in bytes, one 32-bit word apart. The word at 16 holds a guest pointer to the data,
// not the data itself.
constexpr std::uint32_t kRecMask = 4;
constexpr std::uint32_t kRecFlags = 8;
constexpr std::uint32_t kRecLen = 12;
constexpr std::uint32_t kRecData = 16;

// Object numbers start at 1, so 0 and 33 are both refused. Callers run this before they touch
// guest memory or the controller, so a refused call changes neither.
void check_object(std::uint32_t number) {
    if (number < 1 || number > Can0::kObjects) {
        throw EmulatorLimit("message object " + std::to_string(number) + " is outside 1-32");
    }
}

}  // namespace

void provide_can(RomApi& rom, Tm4c123& chip, Can0& can0) {
    const auto on_can0 = [&chip, &can0](auto body) {
        return on_peripheral(chip.sysctl, BaseKind::kCan, CAN0_BASE, Peripheral::kCan0, can0, body);
    };
    rom.provide(ROM_APITABLE_CAN, ROM_SLOT_CAN_BIT_RATE_SET, "ROM_CANBitRateSet",
                on_can0([](Can0& can, const RomCall& c, GuestMemory&) {
                    return RomOutcome::ret(can.bit_rate_set(c.args[1], c.args[2]));
                }));
    rom.provide(ROM_APITABLE_CAN, ROM_SLOT_CAN_ENABLE, "ROM_CANEnable",
                on_can0([](Can0& can, const RomCall&, GuestMemory&) {
                    can.enable();
                    return RomOutcome::ret();
                }));
    rom.provide(ROM_APITABLE_CAN, ROM_SLOT_CAN_MESSAGE_SET, "ROM_CANMessageSet",
                on_can0([](Can0& can, const RomCall& c, GuestMemory& memory) {
                    check_object(c.args[1]);
                    // The range check has to come before the cast, which would otherwise turn any
                    // word, such as 5, into a CanMsgType that names no type.
                    if (c.args[3] > static_cast<std::uint32_t>(CanMsgType::kRxTxRemote)) {
                        throw EmulatorLimit("message type " + std::to_string(c.args[3]) +
                                            " is none of 0-4");
                    }
                    const auto type = static_cast<CanMsgType>(c.args[3]);
                    const std::uint32_t record = c.args[2];
                    CanMsgRecord r;
                    r.id = memory.read32(record + kRecId);
                    r.mask = memory.read32(record + kRecMask);
                    r.flags = memory.read32(record + kRecFlags);
                    r.len = memory.read32(record + kRecLen);
                    // For the other types the pointer word is not even read, so a receive object's
                    // record may hold anything there.
                    if (type == CanMsgType::kTx || type == CanMsgType::kRxTxRemote) {
                        const std::uint32_t data = memory.read32(record + kRecData);
                        // A length of 12 copies 8 bytes, the most that r.data is given here, while
                        // r.len still goes to the model as 12.
                        for (std::uint32_t i = 0; i < r.len && i < 8; ++i) {
                            r.data[i] = memory.read8(data + i);
                        }
                    }
                    can.message_set(c.args[1], r, type);
                    return RomOutcome::ret();
                }));
    rom.provide(ROM_APITABLE_CAN, ROM_SLOT_CAN_MESSAGE_GET, "ROM_CANMessageGet",
                on_can0([](Can0& can, const RomCall& c, GuestMemory& memory) {
                    check_object(c.args[1]);
                    const std::uint32_t record = c.args[2];
                    // Any nonzero fourth argument counts as true. The object is read before the
                    // record is written, so a record that is not writable faults after
                    // message_get() has acted.
                    const CanMsgRecord r = can.message_get(c.args[1], c.args[3] != 0);
                    memory.write32(record + kRecId, r.id);
                    memory.write32(record + kRecMask, r.mask);
                    memory.write32(record + kRecFlags, r.flags);
                    memory.write32(record + kRecLen, r.len);
                    // Without new data the guest's buffer keeps its old bytes, and the pointer
                    // word is not read.
                    if ((r.flags & can_msg_flags::kNewData) != 0) {
                        const std::uint32_t data = memory.read32(record + kRecData);
                        for (std::uint32_t i = 0; i < r.len && i < 8; ++i) {
                            memory.write8(data + i, r.data[i]);
                        }
                    }
                    return RomOutcome::ret();
                }));
    rom.provide(ROM_APITABLE_CAN, ROM_SLOT_CAN_STATUS_GET, "ROM_CANStatusGet",
                on_can0([](Can0& can, const RomCall& c, GuestMemory&) {
                    // As with the message type, the raw word is checked before the cast, so
                    // status_get() receives one of the values 0-3.
                    if (c.args[1] > static_cast<std::uint32_t>(CanStatusReg::kMsgVal)) {
                        throw EmulatorLimit("status register " + std::to_string(c.args[1]) +
                                            " is none of 0-3");
                    }
                    return RomOutcome::ret(can.status_get(static_cast<CanStatusReg>(c.args[1])));
                }));
}

}  // namespace nimbo::rom
