/*
 * The CAN bridge's main module: the UART0 serial console with its CAN frame report, and the
 * bring-up of both CAN controllers.
 *
 * Background context only: main calls these before the kernel starts, TASK_100ms afterwards. The
 * tick interrupt never does, so one report is complete before the next begins.
 */
#ifndef NIMBO_CANBP_MAIN_H
#define NIMBO_CANBP_MAIN_H

#include "Platform_Types.h"

extern "C" {
/* Digits "0123456789ABCDEF", indexed by a nibble. Set at start-up and never changed. */
extern const uint8* u8HexValues;

/* Pins PA0/PA1 to UART0, 8 data bits, one stop bit, no parity, from the system clock. Call once,
 * after the system clock is set: the divisor is derived from the clock at the moment of the call.
 */
void UART0_Init(uint32 u32Baudrate);

/* Sends the counted run u8Data[0 .. u8Data_Len-1]; a zero byte is sent like any other and nothing
 * is appended. Returns once the last byte has been handed to the UART. */
void UART0_SendString_Blocking(const uint8* u8Data, const uint8 u8Data_Len);

/* Writes the text report of one frame: 199 + 5 * u8MsgLen bytes. Reads exactly u8MsgLen bytes from
 * u8MsgData. u8CANCntID 0 is reported as CAN0, every other value as CAN1. */
void UART0_Write_CAN_Msg(const uint8 u8CANCntID, uint32 u32MsgID, uint8* u8MsgData, uint8 u8MsgLen);

/* CAN0 on PE4/PE5 at u16BaudRate kbit/s, enabled. */
void NimboNativeCANBp_Init(uint16 u16BaudRate);

/* SSI2 as SPI master on PB4/PB6/PB7 (10 Mbit/s, mode 0, 8 bits), chip select u8CSPin on port A,
 * then the MCP2515 reset, set to row u16BaudRate (low 8 bits) of its bit-rate table and enabled. */
void NimboExternalCANBp_Init(uint8 u8CSPin, uint16 u16BaudRate);
}

#endif /* NIMBO_CANBP_MAIN_H */
