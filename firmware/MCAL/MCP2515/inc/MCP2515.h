/*
 * Driver for the Microchip MCP2515 stand-alone CAN controller on SSI2 (SPI mode 0, master) with a
 * software chip select on a GPIO port A pin.
 *
 * Every operation takes the chip-select pin mask first and addresses that chip. Background context
 * only: the driver takes no lock and is not re-entrant. The bring-up has enabled SSI2 as SPI master
 * with 8-bit frames and made the chip-select pin an output before the first call.
 *
 * Every operation but MCP2515_CANStatusGet first stores its pin as the chip to address; the status
 * read drives its own pin and leaves that choice alone. No operation reports an error.
 *
 * Waits: MCP2515_SW_Reset (and so MCP2515_Init) reads CANSTAT after RESET until the chip reports
 * configuration mode (0x80), without a time limit: a board whose MCP2515 never answers stays in
 * that loop, and a program that prints a banner after bring-up shows none.
 *
 * Arguments out of range do nothing on the wire, so no instruction ever reaches a buffer or a
 * bit-timing row other than the one meant:
 *  - MCP2515_Init with a u8BitRate above 12 sends nothing (no RESET either);
 *  - MCP2515_CANMessageSet with a u8BuffId above 2, and MCP2515_CANMessageGet with one above 1,
 *    send nothing; the receive then leaves the record untouched.
 * MCP2515_CANMessageSet sends a ui32MsgLen above 8 as 8: length code 8 and the first 8 data bytes,
 * never more (a buffer has 8 data registers, and writing on would reach the next registers).
 * MCP2515_CANMessageGet always stores 8 data bytes, and ui32MsgLen gets the length code as
 * received (0 to 15).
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
