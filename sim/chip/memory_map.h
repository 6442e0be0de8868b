// The TM4C123GH6PM's memory map as the board has it, from the datasheet's memory map: the regions
// of the address space and the base of every peripheral the board models (the APB aperture).
//
// These are the board's own facts: the firmware states them again in its own headers, and a test
// holds the two side by side, so a wrong value on either side fails there instead of passing on a
// board that agrees with it. The register files of the modelled peripherals, as data, belong
// beside these two maps.
#pragma once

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
inline constexpr std::uint32_t kSsi2Base = 0x4000A000;
inline constexpr std::uint32_t kUart0Base = 0x4000C000;
inline constexpr std::uint32_t kGpioPortEBase = 0x40024000;
inline constexpr std::uint32_t kGpioPortFBase = 0x40025000;
inline constexpr std::uint32_t kCan0Base = 0x40040000;

}  // namespace nimbo::chip
