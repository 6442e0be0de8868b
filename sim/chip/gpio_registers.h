// The registers of a GPIO port (APB aperture), from the datasheet's GPIO register map: offsets,
// reset values, writable bits and access. Offsets not listed inside the port's 4 KiB page are
// reserved: they read 0 and ignore writes.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/registers.h"

namespace nimbo::chip {

inline constexpr std::uint32_t kGpioPageSize = 0x1000;
// GPIOLOCK: this key unlocks GPIOCR; any other value locks it again.
inline constexpr std::uint32_t kGpioLockKey = 0x4C4F434B;

// Rows whose reset value differs by port (GPIOAFSEL, GPIODEN, GPIOPUR, GPIOPCTL, GPIOCR) hold the
// value of most ports here; gpio_port_resets() gives each port's.
inline constexpr std::array<Register, 33> kGpioRegisters{{
    {0x000, "GPIODATA", Access::kAddressMasked, 0x00, 0xFF, {}, 0x400},
    {0x400, "GPIODIR", Access::kReadWrite, 0x00, 0xFF},
    {0x404, "GPIOIS", Access::kReadWrite, 0x00, 0xFF},
    {0x408, "GPIOIBE", Access::kReadWrite, 0x00, 0xFF},
    {0x40C, "GPIOIEV", Access::kReadWrite, 0x00, 0xFF},
    {0x410, "GPIOIM", Access::kReadWrite, 0x00, 0xFF},
    {0x414, "GPIORIS", Access::kReadOnly, 0x00, 0x00},
    {0x418, "GPIOMIS", Access::kReadOnly, 0x00, 0x00},
    {0x41C, "GPIOICR", Access::kWriteOnly, 0x00, 0xFF},
    {0x420, "GPIOAFSEL", Access::kReadWrite, 0x00, 0xFF},
    {0x500, "GPIODR2R", Access::kReadWrite, 0xFF, 0xFF},
    {0x504, "GPIODR4R", Access::kReadWrite, 0x00, 0xFF},
    {0x508, "GPIODR8R", Access::kReadWrite, 0x00, 0xFF},
    {0x50C, "GPIOODR", Access::kReadWrite, 0x00, 0xFF},
    {0x510, "GPIOPUR", Access::kReadWrite, 0x00, 0xFF},
    {0x514, "GPIOPDR", Access::kReadWrite, 0x00, 0xFF},
    {0x518, "GPIOSLR", Access::kReadWrite, 0x00, 0xFF},
    {0x51C, "GPIODEN", Access::kReadWrite, 0x00, 0xFF},
    {0x520, "GPIOLOCK", Access::kReadWrite, 0x01, 0xFFFFFFFF},
    {0x524, "GPIOCR", Access::kReadWrite, 0xFF, 0xFF},
    {0x528, "GPIOAMSEL", Access::kReadWrite, 0x00, 0xFF},
    {0x52C, "GPIOPCTL", Access::kReadWrite, 0x00, 0xFFFFFFFF},
    {0x530, "GPIOADCCTL", Access::kReadWrite, 0x00, 0xFF},
    {0x534, "GPIODMACTL", Access::kReadWrite, 0x00, 0xFF},
    // The peripheral and PrimeCell identification registers.
    {0xFD0, "GPIOPeriphID4", Access::kReadOnly, 0x00, 0x00, {}, 0x10},  // ID4-ID7 read 0
    {0xFE0, "GPIOPeriphID0", Access::kReadOnly, 0x61, 0x00},
    {0xFE4, "GPIOPeriphID1", Access::kReadOnly, 0x00, 0x00},
    {0xFE8, "GPIOPeriphID2", Access::kReadOnly, 0x18, 0x00},
    {0xFEC, "GPIOPeriphID3", Access::kReadOnly, 0x01, 0x00},
    {0xFF0, "GPIOPCellID0", Access::kReadOnly, 0x0D, 0x00},
    {0xFF4, "GPIOPCellID1", Access::kReadOnly, 0xF0, 0x00},
    {0xFF8, "GPIOPCellID2", Access::kReadOnly, 0x05, 0x00},
    {0xFFC, "GPIOPCellID3", Access::kReadOnly, 0xB1, 0x00},
}};

// The reset values that differ by port: PC0-PC3 are the JTAG/SWD pins (given to the debug port,
// with pull-ups, and locked), PD7 and PF0 are locked (their GPIOCR bit is 0 until unlocked).
struct GpioPortResets {
    std::uint8_t afsel = 0x00;
    std::uint8_t den = 0x00;
    std::uint8_t pur = 0x00;
    std::uint8_t commit = 0xFF;
    std::uint32_t pctl = 0;
};

// `index`: the port (A 0 ... F 5).
constexpr GpioPortResets gpio_port_resets(unsigned index) {
    switch (index) {
        case 2:
            return {0x0F, 0x0F, 0x0F, 0xF0, 0x00001111};
        case 3:
            return {0x00, 0x00, 0x00, 0x7F, 0};
        case 5:
            return {0x00, 0x00, 0x00, 0xFE, 0};
        default:
            return {};
    }
}

}  // namespace nimbo::chip
