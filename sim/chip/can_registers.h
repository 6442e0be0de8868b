// The registers of a CAN controller (CAN0 and CAN1 alike), from the datasheet's CAN register map:
// offsets, reset values, writable bits, access and fields. Offsets not listed inside the 4 KiB
// page are reserved: they read 0 and ignore writes. The two interface register sets IF1 (0x020)
// and IF2 (0x080) have the same layout; kCanIf2 is the distance between them.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/registers.h"

namespace nimbo::chip {

inline constexpr std::uint32_t kCanPageSize = 0x1000;
inline constexpr std::uint32_t kCanIf2 = 0x60;  // IF2's registers: IF1's offset + kCanIf2

inline constexpr Field kCanCtlFields[] = {{"INIT", 0, 1}, {"IE", 1, 1},  {"SIE", 2, 1},
                                          {"EIE", 3, 1},  {"DAR", 5, 1}, {"CCE", 6, 1},
                                          {"TEST", 7, 1}};
inline constexpr Field kCanStsFields[] = {{"LEC", 0, 3},   {"TXOK", 3, 1},  {"RXOK", 4, 1},
                                          {"EPASS", 5, 1}, {"EWARN", 6, 1}, {"BOFF", 7, 1}};
inline constexpr Field kCanErrFields[] = {{"TEC", 0, 8}, {"REC", 8, 7}, {"RP", 15, 1}};
inline constexpr Field kCanBitFields[] = {
    {"BRP", 0, 6}, {"SJW", 6, 2}, {"TSEG1", 8, 4}, {"TSEG2", 12, 3}};
inline constexpr Field kCanTstFields[] = {
    {"BASIC", 2, 1}, {"SILENT", 3, 1}, {"LBACK", 4, 1}, {"TX", 5, 2}, {"RX", 7, 1}};
inline constexpr Field kCanCrqFields[] = {{"MNUM", 0, 6}, {"BUSY", 15, 1}};
inline constexpr Field kCanCmskFields[] = {{"DATAB", 0, 1},     {"DATAA", 1, 1},   {"NEWDAT", 2, 1},
                                           {"CLRINTPND", 3, 1}, {"CONTROL", 4, 1}, {"ARB", 5, 1},
                                           {"MASK", 6, 1},      {"WRNRD", 7, 1}};
inline constexpr Field kCanMsk2Fields[] = {{"MSK", 0, 13}, {"MDIR", 14, 1}, {"MXTD", 15, 1}};
inline constexpr Field kCanArb2Fields[] = {
    {"ID", 0, 13}, {"DIR", 13, 1}, {"XTD", 14, 1}, {"MSGVAL", 15, 1}};
inline constexpr Field kCanMctlFields[] = {
    {"DLC", 0, 4},   {"EOB", 7, 1},    {"TXRQST", 8, 1},  {"RMTEN", 9, 1},   {"RXIE", 10, 1},
    {"TXIE", 11, 1}, {"UMASK", 12, 1}, {"INTPND", 13, 1}, {"MSGLST", 14, 1}, {"NEWDAT", 15, 1}};

// STS: RXOK and TXOK take only the 0s written (a 1 leaves them), LEC takes any code; BOFF, EWARN
// and EPASS follow the error counters. BIT and BRPE take writes only with CCE and INIT set, TST
// only with TEST set (the model applies those rules in its hooks).
inline constexpr std::array<Register, 37> kCanRegisters{{
    {0x000, "CANCTL", Access::kReadWrite, 0x0001, 0x00EF, kCanCtlFields},
    {0x004, "CANSTS", Access::kReadWrite, 0x0000, 0x001F, kCanStsFields},
    {0x008, "CANERR", Access::kReadOnly, 0x0000, 0x0000, kCanErrFields},
    {0x00C, "CANBIT", Access::kReadWrite, 0x2301, 0x7FFF, kCanBitFields},
    {0x010, "CANINT", Access::kReadOnly, 0x0000, 0x0000},
    {0x014, "CANTST", Access::kReadWrite, 0x0080, 0x007C, kCanTstFields},  // RX: recessive
    {0x018, "CANBRPE", Access::kReadWrite, 0x0000, 0x000F},
    {0x020, "CANIF1CRQ", Access::kReadWrite, 0x0001, 0x803F, kCanCrqFields},
    {0x024, "CANIF1CMSK", Access::kReadWrite, 0x0000, 0x00FF, kCanCmskFields},
    {0x028, "CANIF1MSK1", Access::kReadWrite, 0xFFFF, 0xFFFF},
    {0x02C, "CANIF1MSK2", Access::kReadWrite, 0xFFFF, 0xDFFF, kCanMsk2Fields},
    {0x030, "CANIF1ARB1", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x034, "CANIF1ARB2", Access::kReadWrite, 0x0000, 0xFFFF, kCanArb2Fields},
    {0x038, "CANIF1MCTL", Access::kReadWrite, 0x0000, 0xFF8F, kCanMctlFields},
    {0x03C, "CANIF1DA1", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x040, "CANIF1DA2", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x044, "CANIF1DB1", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x048, "CANIF1DB2", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x080, "CANIF2CRQ", Access::kReadWrite, 0x0001, 0x803F, kCanCrqFields},
    {0x084, "CANIF2CMSK", Access::kReadWrite, 0x0000, 0x00FF, kCanCmskFields},
    {0x088, "CANIF2MSK1", Access::kReadWrite, 0xFFFF, 0xFFFF},
    {0x08C, "CANIF2MSK2", Access::kReadWrite, 0xFFFF, 0xDFFF, kCanMsk2Fields},
    {0x090, "CANIF2ARB1", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x094, "CANIF2ARB2", Access::kReadWrite, 0x0000, 0xFFFF, kCanArb2Fields},
    {0x098, "CANIF2MCTL", Access::kReadWrite, 0x0000, 0xFF8F, kCanMctlFields},
    {0x09C, "CANIF2DA1", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x0A0, "CANIF2DA2", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x0A4, "CANIF2DB1", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x0A8, "CANIF2DB2", Access::kReadWrite, 0x0000, 0xFFFF},
    {0x100, "CANTXRQ1", Access::kReadOnly, 0x0000, 0x0000},
    {0x104, "CANTXRQ2", Access::kReadOnly, 0x0000, 0x0000},
    {0x120, "CANNWDA1", Access::kReadOnly, 0x0000, 0x0000},
    {0x124, "CANNWDA2", Access::kReadOnly, 0x0000, 0x0000},
    {0x140, "CANMSG1INT", Access::kReadOnly, 0x0000, 0x0000},
    {0x144, "CANMSG2INT", Access::kReadOnly, 0x0000, 0x0000},
    {0x160, "CANMSG1VAL", Access::kReadOnly, 0x0000, 0x0000},
    {0x164, "CANMSG2VAL", Access::kReadOnly, 0x0000, 0x0000},
}};

}  // namespace nimbo::chip
