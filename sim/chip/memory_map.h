// The TM4C123GH6PM's memory map as the board has it, from the datasheet's memory map: the regions
// of the address space and the base of every peripheral the board models (the APB aperture).
//
// These are the board's own facts: the firmware states them again in its own headers, and a test
// holds the two side by side, so a wrong value on either side fails there instead of passing on a
// board that agrees with it. The register files of the modelled peripherals, as data, belong
// beside these two maps.
#pragma once

#include <array>
#include <cstdint>

namespace nimbo::chip {

// Regions.
inline constexpr std::uint32_t kFlashBase = 0x00000000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kRomBase = 0x01000000;
inline constexpr std::uint32_t kRomSize = 64 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 32 * 1024;
inline constexpr std::uint32_t kPeripheralBase = 0x40000000;  // up to kPeripheralEnd
inline constexpr std::uint32_t kPeripheralEnd = 0x40100000;

// Peripheral bases.
inline constexpr std::uint32_t kGpioPortABase = 0x40004000;
inline constexpr std::uint32_t kGpioPortBBase = 0x40005000;
inline constexpr std::uint32_t kGpioPortCBase = 0x40006000;
inline constexpr std::uint32_t kGpioPortDBase = 0x40007000;
inline constexpr std::uint32_t kSsi0Base = 0x40008000;  // SSI n at kSsi0Base + n × 4 KiB
inline constexpr std::uint32_t kSsi2Base = 0x4000A000;
inline constexpr std::uint32_t kUart0Base = 0x4000C000;  // UART n at kUart0Base + n × 4 KiB
inline constexpr std::uint32_t kGpioPortEBase = 0x40024000;
inline constexpr std::uint32_t kGpioPortFBase = 0x40025000;
inline constexpr std::uint32_t kCan0Base = 0x40040000;
inline constexpr std::uint32_t kCan1Base = 0x40041000;
inline constexpr std::uint32_t kSysCtlBase = 0x400FE000;

// Every peripheral of the chip in the peripheral region, a 4 KiB page each, in address order. An
// address of the region outside these pages belongs to no peripheral (a bus fault on the chip).
struct PeripheralPage {
    std::uint32_t base;
    const char* name;
};
inline constexpr std::array<PeripheralPage, 58> kPeripheralPages{{
    {0x40000000, "Watchdog0"},
    {0x40001000, "Watchdog1"},
    {0x40004000, "GPIO port A"},
    {0x40005000, "GPIO port B"},
    {0x40006000, "GPIO port C"},
    {0x40007000, "GPIO port D"},
    {0x40008000, "SSI0"},
    {0x40009000, "SSI1"},
    {0x4000A000, "SSI2"},
    {0x4000B000, "SSI3"},
    {0x4000C000, "UART0"},
    {0x4000D000, "UART1"},
    {0x4000E000, "UART2"},
    {0x4000F000, "UART3"},
    {0x40010000, "UART4"},
    {0x40011000, "UART5"},
    {0x40012000, "UART6"},
    {0x40013000, "UART7"},
    {0x40020000, "I2C0"},
    {0x40021000, "I2C1"},
    {0x40022000, "I2C2"},
    {0x40023000, "I2C3"},
    {0x40024000, "GPIO port E"},
    {0x40025000, "GPIO port F"},
    {0x40028000, "PWM0"},
    {0x40029000, "PWM1"},
    {0x4002C000, "QEI0"},
    {0x4002D000, "QEI1"},
    {0x40030000, "Timer0"},
    {0x40031000, "Timer1"},
    {0x40032000, "Timer2"},
    {0x40033000, "Timer3"},
    {0x40034000, "Timer4"},
    {0x40035000, "Timer5"},
    {0x40036000, "WTimer0"},
    {0x40037000, "WTimer1"},
    {0x40038000, "ADC0"},
    {0x40039000, "ADC1"},
    {0x4003C000, "the analog comparators"},
    {0x40040000, "CAN0"},
    {0x40041000, "CAN1"},
    {0x4004C000, "WTimer2"},
    {0x4004D000, "WTimer3"},
    {0x4004E000, "WTimer4"},
    {0x4004F000, "WTimer5"},
    {0x40050000, "USB"},
    {0x40058000, "GPIO port A (AHB)"},
    {0x40059000, "GPIO port B (AHB)"},
    {0x4005A000, "GPIO port C (AHB)"},
    {0x4005B000, "GPIO port D (AHB)"},
    {0x4005C000, "GPIO port E (AHB)"},
    {0x4005D000, "GPIO port F (AHB)"},
    {0x400AF000, "EEPROM"},
    {0x400F9000, "the system exception module"},
    {0x400FC000, "the hibernation module"},
    {0x400FD000, "flash memory control"},
    {0x400FE000, "system control"},
    {0x400FF000, "uDMA"},
}};

}  // namespace nimbo::chip
