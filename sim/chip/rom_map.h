// The chip's ROM as the board provides it: the API table with the group tables the board fills,
// the slot of every operation in its group, the peripheral identifiers the SysCtl operations
// take, and the layout of the CAN operations' message record.
//
// The board's own facts, as memory_map.h: the firmware's ROM header states them again, and a test
// compares the two.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/memory_map.h"

namespace nimbo::chip {

// The ROM API table: entry n holds the address of group n's table.
inline constexpr std::uint32_t kRomApiTable = kRomBase + 0x10;

constexpr std::uint32_t rom_group_pointer(std::uint32_t group) {
    return kRomApiTable + 4 * group;
}

struct RomGroup {
    std::uint32_t pointer;  // the table entry that points to the group's table
    const char* name;       // as messages name it
};

inline constexpr RomGroup kRomUart{rom_group_pointer(1), "UART"};
inline constexpr RomGroup kRomSsi{rom_group_pointer(2), "SSI"};
inline constexpr RomGroup kRomGpio{rom_group_pointer(4), "GPIO"};
inline constexpr RomGroup kRomSysTick{rom_group_pointer(10), "SysTick"};
inline constexpr RomGroup kRomSysCtl{rom_group_pointer(13), "SysCtl"};
inline constexpr RomGroup kRomCan{rom_group_pointer(18), "CAN"};

inline constexpr std::array<RomGroup, 6> kRomGroups{kRomUart,    kRomSsi,    kRomGpio,
                                                    kRomSysTick, kRomSysCtl, kRomCan};

// One operation: the group-table pointer of its group, its slot there, its ROM name.
struct RomOperation {
    std::uint32_t group;
    std::uint32_t slot;
    const char* name;
};

namespace rom_op {
inline constexpr RomOperation kSysCtlPeripheralEnable{kRomSysCtl.pointer, 6,
                                                      "ROM_SysCtlPeripheralEnable"};
inline constexpr RomOperation kSysCtlClockSet{kRomSysCtl.pointer, 23, "ROM_SysCtlClockSet"};
inline constexpr RomOperation kSysCtlClockGet{kRomSysCtl.pointer, 24, "ROM_SysCtlClockGet"};

inline constexpr RomOperation kGpioPinWrite{kRomGpio.pointer, 0, "ROM_GPIOPinWrite"};
inline constexpr RomOperation kGpioPinTypeCan{kRomGpio.pointer, 12, "ROM_GPIOPinTypeCAN"};
inline constexpr RomOperation kGpioPinTypeGpioOutput{kRomGpio.pointer, 15,
                                                     "ROM_GPIOPinTypeGPIOOutput"};
inline constexpr RomOperation kGpioPinTypeSsi{kRomGpio.pointer, 19, "ROM_GPIOPinTypeSSI"};
inline constexpr RomOperation kGpioPinTypeUart{kRomGpio.pointer, 21, "ROM_GPIOPinTypeUART"};
inline constexpr RomOperation kGpioPinConfigure{kRomGpio.pointer, 26, "ROM_GPIOPinConfigure"};

inline constexpr RomOperation kUartCharPut{kRomUart.pointer, 0, "ROM_UARTCharPut"};
inline constexpr RomOperation kUartConfigSetExpClk{kRomUart.pointer, 5, "ROM_UARTConfigSetExpClk"};
inline constexpr RomOperation kUartEnable{kRomUart.pointer, 7, "ROM_UARTEnable"};
inline constexpr RomOperation kUartClockSourceSet{kRomUart.pointer, 31, "ROM_UARTClockSourceSet"};

inline constexpr RomOperation kSsiDataPut{kRomSsi.pointer, 0, "ROM_SSIDataPut"};
inline constexpr RomOperation kSsiConfigSetExpClk{kRomSsi.pointer, 1, "ROM_SSIConfigSetExpClk"};
inline constexpr RomOperation kSsiEnable{kRomSsi.pointer, 2, "ROM_SSIEnable"};
inline constexpr RomOperation kSsiDataGet{kRomSsi.pointer, 9, "ROM_SSIDataGet"};
inline constexpr RomOperation kSsiBusy{kRomSsi.pointer, 14, "ROM_SSIBusy"};
inline constexpr RomOperation kSsiClockSourceSet{kRomSsi.pointer, 16, "ROM_SSIClockSourceSet"};

inline constexpr RomOperation kSysTickEnable{kRomSysTick.pointer, 1, "ROM_SysTickEnable"};
inline constexpr RomOperation kSysTickIntEnable{kRomSysTick.pointer, 3, "ROM_SysTickIntEnable"};
inline constexpr RomOperation kSysTickPeriodSet{kRomSysTick.pointer, 5, "ROM_SysTickPeriodSet"};

inline constexpr RomOperation kCanEnable{kRomCan.pointer, 2, "ROM_CANEnable"};
inline constexpr RomOperation kCanMessageSet{kRomCan.pointer, 6, "ROM_CANMessageSet"};
inline constexpr RomOperation kCanMessageGet{kRomCan.pointer, 7, "ROM_CANMessageGet"};
inline constexpr RomOperation kCanStatusGet{kRomCan.pointer, 8, "ROM_CANStatusGet"};
inline constexpr RomOperation kCanBitRateSet{kRomCan.pointer, 16, "ROM_CANBitRateSet"};
}  // namespace rom_op

// Every operation the board provides.
inline constexpr std::array<RomOperation, 27> kRomOperations = {
    rom_op::kSysCtlPeripheralEnable,
    rom_op::kSysCtlClockSet,
    rom_op::kSysCtlClockGet,
    rom_op::kGpioPinWrite,
    rom_op::kGpioPinTypeCan,
    rom_op::kGpioPinTypeGpioOutput,
    rom_op::kGpioPinTypeSsi,
    rom_op::kGpioPinTypeUart,
    rom_op::kGpioPinConfigure,
    rom_op::kUartCharPut,
    rom_op::kUartConfigSetExpClk,
    rom_op::kUartEnable,
    rom_op::kUartClockSourceSet,
    rom_op::kSsiDataPut,
    rom_op::kSsiConfigSetExpClk,
    rom_op::kSsiEnable,
    rom_op::kSsiDataGet,
    rom_op::kSsiBusy,
    rom_op::kSsiClockSourceSet,
    rom_op::kSysTickEnable,
    rom_op::kSysTickIntEnable,
    rom_op::kSysTickPeriodSet,
    rom_op::kCanEnable,
    rom_op::kCanMessageSet,
    rom_op::kCanMessageGet,
    rom_op::kCanStatusGet,
    rom_op::kCanBitRateSet,
};

// Peripheral identifiers of ROM_SysCtlPeripheralEnable: 0xF0000000 | register index << 8 | bit.
inline constexpr std::uint32_t kPeriphGpioA = 0xF0000800;
inline constexpr std::uint32_t kPeriphGpioB = 0xF0000801;
inline constexpr std::uint32_t kPeriphGpioC = 0xF0000802;
inline constexpr std::uint32_t kPeriphGpioD = 0xF0000803;
inline constexpr std::uint32_t kPeriphGpioE = 0xF0000804;
inline constexpr std::uint32_t kPeriphGpioF = 0xF0000805;
inline constexpr std::uint32_t kPeriphUart0 = 0xF0001800;  // UART n: + n
inline constexpr std::uint32_t kPeriphSsi0 = 0xF0001C00;   // SSI n: + n
inline constexpr std::uint32_t kPeriphSsi2 = 0xF0001C02;
inline constexpr std::uint32_t kPeriphCan0 = 0xF0003400;
inline constexpr std::uint32_t kPeriphCan1 = 0xF0003401;

// The CAN operations' message record: five words (identifier, mask, flags, length, data pointer).
inline constexpr std::uint32_t kCanRecordId = 0;
inline constexpr std::uint32_t kCanRecordMask = 4;
inline constexpr std::uint32_t kCanRecordFlags = 8;
inline constexpr std::uint32_t kCanRecordLength = 12;
inline constexpr std::uint32_t kCanRecordData = 16;

}  // namespace nimbo::chip
