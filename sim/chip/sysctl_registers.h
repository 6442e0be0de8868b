// The registers of system control, from the datasheet's system control register map: offsets,
// reset values, writable bits, access and the fields the board models. The registers of the
// power-saving modes, the identification (DC, PP) and calibration registers exist and are named
// here, but are not modelled. Offsets not listed inside the page are reserved: they read 0 and
// ignore writes.
//
// The clock gates come twice: the legacy RCGC0-RCGC2 (one bit per peripheral in a mixed order)
// and one register per kind of peripheral (RCGCGPIO: bit n = port n, ...); the software resets
// (SRxxx) and the ready flags (PRxxx) use the per-kind layout at the same offsets from their own
// base. kGateKinds lists that layout.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "sim/chip/registers.h"

namespace nimbo::chip {

inline constexpr std::uint32_t kSysCtlPageSize = 0x1000;

inline constexpr Field kDid0Fields[] = {
    {"VER", 28, 3}, {"CLASS", 16, 8}, {"MAJOR", 8, 8}, {"MINOR", 0, 8}};
inline constexpr Field kDid1Fields[] = {{"VER", 28, 4},      {"FAM", 24, 4}, {"PARTNO", 16, 8},
                                        {"PINCOUNT", 13, 3}, {"TEMP", 5, 3}, {"PKG", 3, 2},
                                        {"ROHS", 2, 1},      {"QUAL", 0, 2}};
// RIS, IMC and MISC share their bit positions.
inline constexpr Field kInterruptFields[] = {{"BOR", 1, 1},     {"MOF", 3, 1},     {"PLLL", 6, 1},
                                             {"USBPLLL", 7, 1}, {"MOSCPUP", 8, 1}, {"VDDA", 10, 1}};
inline constexpr Field kRescFields[] = {{"EXT", 0, 1},      {"POR", 1, 1}, {"BOR", 2, 1},
                                        {"WDT0", 3, 1},     {"SW", 4, 1},  {"WDT1", 5, 1},
                                        {"MOSCFAIL", 16, 1}};
inline constexpr Field kRccFields[] = {
    {"ACG", 27, 1},    {"SYSDIV", 23, 4}, {"USESYSDIV", 22, 1}, {"USEPWMDIV", 20, 1},
    {"PWMDIV", 17, 3}, {"PWRDN", 13, 1},  {"BYPASS", 11, 1},    {"XTAL", 6, 5},
    {"OSCSRC", 4, 2},  {"MOSCDIS", 0, 1}};
inline constexpr Field kRcc2Fields[] = {
    {"USERCC2", 31, 1},  {"DIV400", 30, 1}, {"SYSDIV2", 23, 6}, {"SYSDIV2LSB", 22, 1},
    {"USBPWRDN", 14, 1}, {"PWRDN2", 13, 1}, {"BYPASS2", 11, 1}, {"OSCSRC2", 4, 3}};
inline constexpr Field kMoscctlFields[] = {{"CVAL", 0, 1}, {"MOSCIM", 1, 1}, {"NOXTAL", 2, 1}};
inline constexpr Field kPllstatFields[] = {{"LOCK", 0, 1}};

// The per-kind gate, reset and ready registers: offset from their base (RCGC 0x600, SR 0x500,
// PR 0xA00) and the peripherals of the kind the chip has (bit n = instance n).
struct GateKind {
    std::string_view name;  // "GPIO": RCGCGPIO, SRGPIO, PRGPIO
    std::uint32_t offset;
    std::uint32_t instances;
};
inline constexpr std::uint32_t kSrBase = 0x500;
inline constexpr std::uint32_t kRcgcBase = 0x600;
inline constexpr std::uint32_t kPrBase = 0xA00;
inline constexpr std::array<GateKind, 16> kGateKinds{{
    {"WD", 0x00, 0x03},
    {"TIMER", 0x04, 0x3F},
    {"GPIO", 0x08, 0x3F},
    {"DMA", 0x0C, 0x01},
    {"HIB", 0x14, 0x01},
    {"UART", 0x18, 0xFF},
    {"SSI", 0x1C, 0x0F},
    {"I2C", 0x20, 0x0F},
    {"USB", 0x28, 0x01},
    {"CAN", 0x34, 0x03},
    {"ADC", 0x38, 0x03},
    {"ACMP", 0x3C, 0x01},
    {"PWM", 0x40, 0x03},
    {"QEI", 0x44, 0x03},
    {"EEPROM", 0x58, 0x01},
    {"WTIMER", 0x5C, 0x3F},
}};

// The legacy gates: bit `bit` of RCGC0-RCGC2 (offset `legacy`) is instance `instance` of the
// per-kind register at `kind` from kRcgcBase. RCGC0's ADC speed fields (11:8) are kept as written.
struct LegacyGate {
    std::uint32_t legacy;
    std::uint8_t bit;
    std::uint32_t kind;
    std::uint8_t instance;
};
inline constexpr LegacyGate kLegacyGates[] = {
    {0x100, 3, 0x00, 0},  {0x100, 6, 0x14, 0},  {0x100, 16, 0x38, 0}, {0x100, 17, 0x38, 1},
    {0x100, 20, 0x40, 0}, {0x100, 24, 0x34, 0}, {0x100, 25, 0x34, 1}, {0x100, 28, 0x00, 1},
    {0x104, 0, 0x18, 0},  {0x104, 1, 0x18, 1},  {0x104, 2, 0x18, 2},  {0x104, 4, 0x1C, 0},
    {0x104, 5, 0x1C, 1},  {0x104, 8, 0x44, 0},  {0x104, 9, 0x44, 1},  {0x104, 12, 0x20, 0},
    {0x104, 14, 0x20, 1}, {0x104, 16, 0x04, 0}, {0x104, 17, 0x04, 1}, {0x104, 18, 0x04, 2},
    {0x104, 19, 0x04, 3}, {0x104, 24, 0x3C, 0}, {0x108, 0, 0x08, 0},  {0x108, 1, 0x08, 1},
    {0x108, 2, 0x08, 2},  {0x108, 3, 0x08, 3},  {0x108, 4, 0x08, 4},  {0x108, 5, 0x08, 5},
    {0x108, 13, 0x0C, 0}, {0x108, 16, 0x28, 0},
};

inline constexpr std::array<Register, 144> kSysCtlRegisters{{
    {0x000, "DID0", Access::kReadOnly, 0x10050102, 0x00000000, kDid0Fields},
    {0x004, "DID1", Access::kReadOnly, 0x10A1606E, 0x00000000, kDid1Fields},
    {0x008, "DC0", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x010, "DC1", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x014, "DC2", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x018, "DC3", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x01C, "DC4", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x020, "DC5", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x024, "DC6", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x028, "DC7", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x02C, "DC8", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x030, "PBORCTL", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x040, "SRCR0", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x044, "SRCR1", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x048, "SRCR2", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x050, "RIS", Access::kReadOnly, 0x00000000, 0x00000000, kInterruptFields},
    {0x054, "IMC", Access::kReadWrite, 0x00000000, 0x000005CA, kInterruptFields},
    {0x058, "MISC", Access::kWriteOneToClear, 0x00000000, 0x000005CA, kInterruptFields},
    {0x05C, "RESC", Access::kReadWrite, 0x00000002, 0x0001003F, kRescFields},
    {0x060, "RCC", Access::kReadWrite, 0x078E3AD1, 0x0FDE2FF1, kRccFields},
    {0x06C, "GPIOHBCTL", Access::kReadWrite, 0x00007E00, 0x0000003F, {}},
    {0x070, "RCC2", Access::kReadWrite, 0x07C06810, 0xDFC06870, kRcc2Fields},
    {0x07C, "MOSCCTL", Access::kReadWrite, 0x00000000, 0x00000007, kMoscctlFields},
    {0x100, "RCGC0", Access::kReadWrite, 0x00000040, 0x13130F48, {}},
    {0x104, "RCGC1", Access::kReadWrite, 0x00000000, 0x010F5337, {}},
    {0x108, "RCGC2", Access::kReadWrite, 0x00000000, 0x0001203F, {}},
    {0x110, "SCGC0", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x114, "SCGC1", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x118, "SCGC2", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x120, "DCGC0", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x124, "DCGC1", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x128, "DCGC2", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x144, "DSLPCLKCFG", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x14C, "SYSPROP", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x150, "PIOSCCAL", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x154, "PIOSCSTAT", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x160, "PLLFREQ0", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x164, "PLLFREQ1", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x168, "PLLSTAT", Access::kReadOnly, 0x00000000, 0x00000000, kPllstatFields},
    {0x188, "SLPPWRCFG", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x18C, "DSLPPWRCFG", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x190, "DC9", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x1A0, "NVMSTAT", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x1B4, "LDOSPCTL", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x1B8, "LDOSPCAL", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x1BC, "LDODPCTL", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x1C0, "LDODPCAL", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x1CC, "SDPMST", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x300, "PPWD", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x304, "PPTIMER", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x308, "PPGPIO", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x30C, "PPDMA", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x314, "PPHIB", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x318, "PPUART", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x31C, "PPSSI", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x320, "PPI2C", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x328, "PPUSB", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x334, "PPCAN", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x338, "PPADC", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x33C, "PPACMP", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x340, "PPPWM", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x344, "PPQEI", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x358, "PPEEPROM", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x35C, "PPWTIMER", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x500, "SRWD", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x504, "SRTIMER", Access::kReadWrite, 0x00000000, 0x0000003F, {}},
    {0x508, "SRGPIO", Access::kReadWrite, 0x00000000, 0x0000003F, {}},
    {0x50C, "SRDMA", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x514, "SRHIB", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x518, "SRUART", Access::kReadWrite, 0x00000000, 0x000000FF, {}},
    {0x51C, "SRSSI", Access::kReadWrite, 0x00000000, 0x0000000F, {}},
    {0x520, "SRI2C", Access::kReadWrite, 0x00000000, 0x0000000F, {}},
    {0x528, "SRUSB", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x534, "SRCAN", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x538, "SRADC", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x53C, "SRACMP", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x540, "SRPWM", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x544, "SRQEI", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x558, "SREEPROM", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x55C, "SRWTIMER", Access::kReadWrite, 0x00000000, 0x0000003F, {}},
    {0x600, "RCGCWD", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x604, "RCGCTIMER", Access::kReadWrite, 0x00000000, 0x0000003F, {}},
    {0x608, "RCGCGPIO", Access::kReadWrite, 0x00000000, 0x0000003F, {}},
    {0x60C, "RCGCDMA", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x614, "RCGCHIB", Access::kReadWrite, 0x00000001, 0x00000001, {}},
    {0x618, "RCGCUART", Access::kReadWrite, 0x00000000, 0x000000FF, {}},
    {0x61C, "RCGCSSI", Access::kReadWrite, 0x00000000, 0x0000000F, {}},
    {0x620, "RCGCI2C", Access::kReadWrite, 0x00000000, 0x0000000F, {}},
    {0x628, "RCGCUSB", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x634, "RCGCCAN", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x638, "RCGCADC", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x63C, "RCGCACMP", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x640, "RCGCPWM", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x644, "RCGCQEI", Access::kReadWrite, 0x00000000, 0x00000003, {}},
    {0x658, "RCGCEEPROM", Access::kReadWrite, 0x00000000, 0x00000001, {}},
    {0x65C, "RCGCWTIMER", Access::kReadWrite, 0x00000000, 0x0000003F, {}},
    {0x700, "SCGCWD", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x704, "SCGCTIMER", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x708, "SCGCGPIO", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x70C, "SCGCDMA", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x714, "SCGCHIB", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x718, "SCGCUART", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x71C, "SCGCSSI", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x720, "SCGCI2C", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x728, "SCGCUSB", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x734, "SCGCCAN", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x738, "SCGCADC", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x73C, "SCGCACMP", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x740, "SCGCPWM", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x744, "SCGCQEI", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x758, "SCGCEEPROM", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x75C, "SCGCWTIMER", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x800, "DCGCWD", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x804, "DCGCTIMER", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x808, "DCGCGPIO", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x80C, "DCGCDMA", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x814, "DCGCHIB", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x818, "DCGCUART", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x81C, "DCGCSSI", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x820, "DCGCI2C", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x828, "DCGCUSB", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x834, "DCGCCAN", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x838, "DCGCADC", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x83C, "DCGCACMP", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x840, "DCGCPWM", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x844, "DCGCQEI", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x858, "DCGCEEPROM", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0x85C, "DCGCWTIMER", Access::kUnmodelled, 0x00000000, 0x00000000, {}},
    {0xA00, "PRWD", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA04, "PRTIMER", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA08, "PRGPIO", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA0C, "PRDMA", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA14, "PRHIB", Access::kReadOnly, 0x00000001, 0x00000000, {}},
    {0xA18, "PRUART", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA1C, "PRSSI", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA20, "PRI2C", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA28, "PRUSB", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA34, "PRCAN", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA38, "PRADC", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA3C, "PRACMP", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA40, "PRPWM", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA44, "PRQEI", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA58, "PREEPROM", Access::kReadOnly, 0x00000000, 0x00000000, {}},
    {0xA5C, "PRWTIMER", Access::kReadOnly, 0x00000000, 0x00000000, {}},
}};

}  // namespace nimbo::chip
