// The registers of a general-purpose timer module (Timer0-5, the 16/32-bit ones, and WTimer0-5,
// the 32/64-bit ones) and of a watchdog timer (Watchdog0/1), from the datasheet's register maps:
// offsets, reset values, writable bits, access and the fields the board models. Offsets not listed
// inside a page are reserved: they read 0 and ignore writes.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/interrupts.h"
#include "sim/chip/registers.h"

namespace nimbo::chip {

inline constexpr std::uint32_t kTimerPageSize = 0x1000;

inline constexpr Field kGptmModeFields[] = {{"TnMR", 0, 2},    {"TnCMR", 2, 1}, {"TnAMS", 3, 1},
                                            {"TnCDIR", 4, 1},  {"TnMIE", 5, 1}, {"TnWOT", 6, 1},
                                            {"TnSNAPS", 7, 1}, {"TnILD", 8, 1}, {"TnPWMIE", 9, 1},
                                            {"TnMRSU", 10, 1}, {"TnPLO", 11, 1}};
inline constexpr Field kGptmCtlFields[] = {{"TAEN", 0, 1},   {"TASTALL", 1, 1}, {"TAEVENT", 2, 2},
                                           {"RTCEN", 4, 1},  {"TAOTE", 5, 1},   {"TAPWML", 6, 1},
                                           {"TBEN", 8, 1},   {"TBSTALL", 9, 1}, {"TBEVENT", 10, 2},
                                           {"TBOTE", 13, 1}, {"TBPWML", 14, 1}};
// IMR, RIS, MIS and ICR share their bit positions.
inline constexpr Field kGptmInterruptFields[] = {
    {"TATO", 0, 1}, {"CAM", 1, 1}, {"CAE", 2, 1},  {"RTC", 3, 1},  {"TAM", 4, 1},
    {"TBTO", 8, 1}, {"CBM", 9, 1}, {"CBE", 10, 1}, {"TBM", 11, 1}, {"WUE", 16, 1}};

// A 16/32-bit module.
inline constexpr std::array<Register, 28> kTimerRegisters{{
    {0x000, "GPTMCFG", Access::kReadWrite, 0x0, 0x7},
    {0x004, "GPTMTAMR", Access::kReadWrite, 0x0, 0xFFF, kGptmModeFields},
    {0x008, "GPTMTBMR", Access::kReadWrite, 0x0, 0xFFF, kGptmModeFields},
    {0x00C, "GPTMCTL", Access::kReadWrite, 0x0, 0x6F7F, kGptmCtlFields},
    {0x010, "GPTMSYNC", Access::kUnmodelled, 0x0, 0x0},
    {0x018, "GPTMIMR", Access::kReadWrite, 0x0, 0x10F1F, kGptmInterruptFields},
    {0x01C, "GPTMRIS", Access::kReadOnly, 0x0, 0x0, kGptmInterruptFields},
    {0x020, "GPTMMIS", Access::kReadOnly, 0x0, 0x0, kGptmInterruptFields},
    {0x024, "GPTMICR", Access::kWriteOnly, 0x0, 0x10F1F, kGptmInterruptFields},
    {0x028, "GPTMTAILR", Access::kReadWrite, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x02C, "GPTMTBILR", Access::kReadWrite, 0x0000FFFF, 0xFFFFFFFF},
    {0x030, "GPTMTAMATCHR", Access::kReadWrite, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x034, "GPTMTBMATCHR", Access::kReadWrite, 0x0000FFFF, 0xFFFFFFFF},
    {0x038, "GPTMTAPR", Access::kReadWrite, 0x0, 0xFF},
    {0x03C, "GPTMTBPR", Access::kReadWrite, 0x0, 0xFF},
    {0x040, "GPTMTAPMR", Access::kReadWrite, 0x0, 0xFF},
    {0x044, "GPTMTBPMR", Access::kReadWrite, 0x0, 0xFF},
    {0x048, "GPTMTAR", Access::kReadOnly, 0xFFFFFFFF, 0x0},
    {0x04C, "GPTMTBR", Access::kReadOnly, 0x0000FFFF, 0x0},
    {0x050, "GPTMTAV", Access::kReadWrite, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x054, "GPTMTBV", Access::kReadWrite, 0x0000FFFF, 0xFFFFFFFF},
    {0x058, "GPTMRTCPD", Access::kUnmodelled, 0x7FFF, 0x0},
    {0x05C, "GPTMTAPS", Access::kUnmodelled, 0x0, 0x0},
    {0x060, "GPTMTBPS", Access::kUnmodelled, 0x0, 0x0},
    {0x064, "GPTMTAPV", Access::kReadOnly, 0x0, 0x0},
    {0x068, "GPTMTBPV", Access::kReadOnly, 0x0, 0x0},
    {0xFC0, "GPTMPP", Access::kReadOnly, 0x0, 0x0},
    {0xFC8, "GPTMCC", Access::kReadWrite, 0x0, 0x1},
}};

// A 32/64-bit module: its B registers are 32 bits wide as well, its prescalers 16 bits, and
// GPTMPP reads 1 (SIZE: 32/64-bit).
constexpr std::array<Register, kTimerRegisters.size()> wide_timer_registers() {
    std::array<Register, kTimerRegisters.size()> t = kTimerRegisters;
    for (Register& r : t) {
        if (r.name == "GPTMTBILR" || r.name == "GPTMTBMATCHR" || r.name == "GPTMTBR" ||
            r.name == "GPTMTBV") {
            r.reset = 0xFFFFFFFF;
        } else if (r.name == "GPTMTAPR" || r.name == "GPTMTBPR" || r.name == "GPTMTAPMR" ||
                   r.name == "GPTMTBPMR") {
            r.writable = 0xFFFF;
        } else if (r.name == "GPTMPP") {
            r.reset = 0x1;
        }
    }
    return t;
}
inline constexpr std::array<Register, kTimerRegisters.size()> kWideTimerRegisters =
    wide_timer_registers();

// The timer modules of the chip: base, width, their bit in RCGCTIMER / RCGCWTIMER and the
// interrupt numbers of their timers A and B.
struct TimerModule {
    const char* name;
    std::uint32_t base;
    bool wide;
    unsigned gate;
    unsigned irq_a;
    unsigned irq_b;
};
inline constexpr std::array<TimerModule, 12> kTimerModules{{
    {"Timer0", 0x40030000, false, 0, kIrqTimer0A, kIrqTimer0B},
    {"Timer1", 0x40031000, false, 1, kIrqTimer1A, kIrqTimer1B},
    {"Timer2", 0x40032000, false, 2, kIrqTimer2A, kIrqTimer2B},
    {"Timer3", 0x40033000, false, 3, kIrqTimer3A, kIrqTimer3B},
    {"Timer4", 0x40034000, false, 4, kIrqTimer4A, kIrqTimer4B},
    {"Timer5", 0x40035000, false, 5, kIrqTimer5A, kIrqTimer5B},
    {"WTimer0", 0x40036000, true, 0, kIrqWTimer0A, kIrqWTimer0A + 1},
    {"WTimer1", 0x40037000, true, 1, kIrqWTimer0A + 2, kIrqWTimer0A + 3},
    {"WTimer2", 0x4004C000, true, 2, kIrqWTimer0A + 4, kIrqWTimer0A + 5},
    {"WTimer3", 0x4004D000, true, 3, kIrqWTimer0A + 6, kIrqWTimer0A + 7},
    {"WTimer4", 0x4004E000, true, 4, kIrqWTimer0A + 8, kIrqWTimer0A + 9},
    {"WTimer5", 0x4004F000, true, 5, kIrqWTimer0A + 10, kIrqWTimer5B},
}};

// The watchdog timers. WDTCTL's WRC (bit 31) exists on Watchdog1 only, whose registers are in
// another clock domain; WDTLOCK takes this key to unlock the registers, any other value locks them.
inline constexpr std::uint32_t kWatchdogPageSize = 0x1000;
inline constexpr std::uint32_t kWatchdogLockKey = 0x1ACCE551;
inline constexpr std::uint32_t kWatchdogBases[2] = {0x40000000, 0x40001000};

inline constexpr Field kWdtCtlFields[] = {
    {"INTEN", 0, 1}, {"RESEN", 1, 1}, {"INTTYPE", 2, 1}, {"WRC", 31, 1}};

inline constexpr std::array<Register, 17> kWatchdogRegisters{{
    {0x000, "WDTLOAD", Access::kReadWrite, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x004, "WDTVALUE", Access::kReadOnly, 0xFFFFFFFF, 0x0},
    {0x008, "WDTCTL", Access::kReadWrite, 0x0, 0x7, kWdtCtlFields},
    {0x00C, "WDTICR", Access::kWriteOnly, 0x0, 0xFFFFFFFF},
    {0x010, "WDTRIS", Access::kReadOnly, 0x0, 0x0},
    {0x014, "WDTMIS", Access::kReadOnly, 0x0, 0x0},
    {0x418, "WDTTEST", Access::kReadWrite, 0x0, 0x100},
    {0xC00, "WDTLOCK", Access::kReadWrite, 0x0, 0xFFFFFFFF},
    {0xFD0, "WDTPeriphID4", Access::kReadOnly, 0x00, 0x00, {}, 0x10},  // ID4-ID7 read 0
    {0xFE0, "WDTPeriphID0", Access::kReadOnly, 0x05, 0x00},
    {0xFE4, "WDTPeriphID1", Access::kReadOnly, 0x18, 0x00},
    {0xFE8, "WDTPeriphID2", Access::kReadOnly, 0x18, 0x00},
    {0xFEC, "WDTPeriphID3", Access::kReadOnly, 0x01, 0x00},
    {0xFF0, "WDTPCellID0", Access::kReadOnly, 0x0D, 0x00},
    {0xFF4, "WDTPCellID1", Access::kReadOnly, 0xF0, 0x00},
    {0xFF8, "WDTPCellID2", Access::kReadOnly, 0x06, 0x00},
    {0xFFC, "WDTPCellID3", Access::kReadOnly, 0xB1, 0x00},
}};

}  // namespace nimbo::chip
