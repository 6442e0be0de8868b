// The registers of a UART (UART0-UART7 alike), from the datasheet's UART register map: offsets,
// reset values, writable bits and access. Offsets not listed inside the UART's 4 KiB page are
// reserved: they read 0 and ignore writes.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/registers.h"

namespace nimbo::chip {

inline constexpr std::uint32_t kUartPageSize = 0x1000;

inline constexpr Field kUartDrFields[] = {
    {"DATA", 0, 8}, {"FE", 8, 1}, {"PE", 9, 1}, {"BE", 10, 1}, {"OE", 11, 1}};
inline constexpr Field kUartRsrFields[] = {{"FE", 0, 1}, {"PE", 1, 1}, {"BE", 2, 1}, {"OE", 3, 1}};
inline constexpr Field kUartFrFields[] = {{"CTS", 0, 1},  {"BUSY", 3, 1}, {"RXFE", 4, 1},
                                          {"TXFF", 5, 1}, {"RXFF", 6, 1}, {"TXFE", 7, 1}};
inline constexpr Field kUartLcrhFields[] = {{"BRK", 0, 1},  {"PEN", 1, 1}, {"EPS", 2, 1},
                                            {"STP2", 3, 1}, {"FEN", 4, 1}, {"WLEN", 5, 2},
                                            {"SPS", 7, 1}};
inline constexpr Field kUartCtlFields[] = {{"UARTEN", 0, 1}, {"SIREN", 1, 1},  {"SIRLP", 2, 1},
                                           {"SMART", 3, 1},  {"EOT", 4, 1},    {"HSE", 5, 1},
                                           {"LBE", 7, 1},    {"TXE", 8, 1},    {"RXE", 9, 1},
                                           {"RTS", 11, 1},   {"RTSEN", 14, 1}, {"CTSEN", 15, 1}};
inline constexpr Field kUartIflsFields[] = {{"TXIFLSEL", 0, 3}, {"RXIFLSEL", 3, 3}};
// IM, RIS, MIS and ICR share their bit positions (NINEBIT: the datasheet's 9BIT; a register
// description's names cannot start with a digit).
inline constexpr Field kUartInterruptFields[] = {{"CTS", 1, 1}, {"RX", 4, 1},  {"TX", 5, 1},
                                                 {"RT", 6, 1},  {"FE", 7, 1},  {"PE", 8, 1},
                                                 {"BE", 9, 1},  {"OE", 10, 1}, {"NINEBIT", 12, 1}};
inline constexpr std::uint32_t kUartInterruptBits = 0x17F2;

inline constexpr std::array<Register, 27> kUartRegisters{{
    {0x000, "UARTDR", Access::kReadWrite, 0x000, 0x0FF, kUartDrFields},
    {0x004, "UARTRSR", Access::kReadWrite, 0x0, 0x0, kUartRsrFields},  // UARTECR when written
    {0x018, "UARTFR", Access::kReadOnly, 0x90, 0x00, kUartFrFields},
    {0x020, "UARTILPR", Access::kUnmodelled, 0x00, 0x00},
    {0x024, "UARTIBRD", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x028, "UARTFBRD", Access::kReadWrite, 0x00, 0x3F},
    {0x02C, "UARTLCRH", Access::kReadWrite, 0x00, 0xFF, kUartLcrhFields},
    {0x030, "UARTCTL", Access::kReadWrite, 0x300, 0xCBBF, kUartCtlFields},
    {0x034, "UARTIFLS", Access::kReadWrite, 0x12, 0x3F, kUartIflsFields},
    {0x038, "UARTIM", Access::kReadWrite, 0x000, kUartInterruptBits, kUartInterruptFields},
    {0x03C, "UARTRIS", Access::kReadOnly, 0x000, 0x000, kUartInterruptFields},
    {0x040, "UARTMIS", Access::kReadOnly, 0x000, 0x000, kUartInterruptFields},
    {0x044, "UARTICR", Access::kWriteOnly, 0x000, kUartInterruptBits, kUartInterruptFields},
    {0x048, "UARTDMACTL", Access::kUnmodelled, 0x00, 0x00},
    {0x0A4, "UART9BITADDR", Access::kUnmodelled, 0x00, 0x00},
    {0x0A8, "UART9BITAMASK", Access::kUnmodelled, 0xFF, 0x00},
    {0xFC0, "UARTPP", Access::kReadOnly, 0x3, 0x0},  // smart card, 9-bit mode
    {0xFC8, "UARTCC", Access::kReadWrite, 0x0, 0xF},
    // The peripheral and PrimeCell identification registers.
    {0xFD0, "UARTPeriphID4", Access::kReadOnly, 0x00, 0x00, {}, 0x10},  // ID4-ID7 read 0
    {0xFE0, "UARTPeriphID0", Access::kReadOnly, 0x60, 0x00},
    {0xFE4, "UARTPeriphID1", Access::kReadOnly, 0x00, 0x00},
    {0xFE8, "UARTPeriphID2", Access::kReadOnly, 0x18, 0x00},
    {0xFEC, "UARTPeriphID3", Access::kReadOnly, 0x01, 0x00},
    {0xFF0, "UARTPCellID0", Access::kReadOnly, 0x0D, 0x00},
    {0xFF4, "UARTPCellID1", Access::kReadOnly, 0xF0, 0x00},
    {0xFF8, "UARTPCellID2", Access::kReadOnly, 0x05, 0x00},
    {0xFFC, "UARTPCellID3", Access::kReadOnly, 0xB1, 0x00},
}};

}  // namespace nimbo::chip
