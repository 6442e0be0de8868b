// The CAN group of the board's ROM: ROM_CANBitRateSet, ROM_CANEnable, ROM_CANMessageSet,
// ROM_CANMessageGet and ROM_CANStatusGet performed on the CAN0 controller model.
//
// - The base must be CAN0's (0x40040000): CAN1 is an EmulatorLimit, any other address the fault
//   of the ROM's register access. CAN0 must be clocked, else the call faults.
// - The message record is read from guest memory as the ROM's five words (identifier, mask,
//   flags, length, data pointer). ROM_CANMessageSet reads the data bytes, at most 8, through the
//   pointer for the types that send data (TX, RXTX_REMOTE) only. ROM_CANMessageGet writes back
//   identifier, mask, flags and length and, only when the object held new data, the data bytes:
//   as many as the length says but never more than the 8 the object holds, so a length code of
//   9-15 cannot overrun an 8-byte buffer. The data pointer is never changed.
// - Message object 0 or above 32, a message type above 4, a length above 15 and a status register
//   above 3 are EmulatorLimits: the chip would silently act on some other object or field.
#pragma once

#include "sim/periph/can0.h"
#include "sim/rom/rom_api.h"

namespace nimbo::rom {

void provide_can(RomApi& rom, Tm4c123& chip, Can0& can0);

}  // namespace nimbo::rom
