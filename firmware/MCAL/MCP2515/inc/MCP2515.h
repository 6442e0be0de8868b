/*
 * Driver for the Microchip MCP2515 stand-alone CAN controller on SSI2 (SPI mode 0, master) with a
 * software chip select on a GPIO port A pin.
 *
 * Every operation takes the chip-select pin mask first and addresses that chip. Background context
 * only: the driver takes no lock and is not re-entrant. The bring-up has enabled SSI2 as SPI master
 * with 8-bit frames and made the chip-select pin an output before the first call.
 */
#ifndef MCP2515_H
#define MCP2515_H

#include "Platform_Types.h"
#include "CAN.h"

extern "C" {
void MCP2515_SW_Reset(uint8 u8CSPin);
void MCP2515_Init(uint8 u8CSPin, uint8 u8BitRate);
void MCP2515_Enable(uint8 u8CSPin);
void MCP2515_Disable(uint8 u8CSPin);
uint8 MCP2515_CANStatusGet(uint8 u8CSPin);
void MCP2515_CANIntEnable(uint8 u8CSPin, uint8 u8IntFlags);
void MCP2515_CANIntDisable(uint8 u8CSPin, uint8 u8IntFlags);
void MCP2515_CANIntClear(uint8 u8CSPin, uint8 u8IntFlags);
uint8 MCP2515_CANIntStatus(uint8 u8CSPin);
void MCP2515_CANMessageSet(uint8 u8CSPin, uint8 u8BuffId, strCANMsgObject* psMsgObject);
void MCP2515_CANMessageGet(uint8 u8CSPin, uint8 u8BuffId, strCANMsgObject* psMsgObject);
}

#endif /* MCP2515_H */
