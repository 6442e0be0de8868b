#include "sim/rom/rom_support.h"

#include <string>

#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo::rom {
namespace {

struct ChipPeripheral {
    std::uint32_t base;
    const char* name;
};

// The chip's peripherals of each kind (TM4C123GH6PM memory map).
constexpr ChipPeripheral kGpio[] = {
    {0x40004000, "GPIO port A"},       {0x40005000, "GPIO port B"},
    {0x40006000, "GPIO port C"},       {0x40007000, "GPIO port D"},
    {0x40024000, "GPIO port E"},       {0x40025000, "GPIO port F"},
    {0x40058000, "GPIO port A (AHB)"}, {0x40059000, "GPIO port B (AHB)"},
    {0x4005A000, "GPIO port C (AHB)"}, {0x4005B000, "GPIO port D (AHB)"},
    {0x4005C000, "GPIO port E (AHB)"}, {0x4005D000, "GPIO port F (AHB)"},
};
constexpr ChipPeripheral kUart[] = {
    {0x4000C000, "UART0"}, {0x4000D000, "UART1"}, {0x4000E000, "UART2"}, {0x4000F000, "UART3"},
    {0x40010000, "UART4"}, {0x40011000, "UART5"}, {0x40012000, "UART6"}, {0x40013000, "UART7"},
};
constexpr ChipPeripheral kSsi[] = {
    {0x40008000, "SSI0"}, {0x40009000, "SSI1"}, {0x4000A000, "SSI2"}, {0x4000B000, "SSI3"}};
constexpr ChipPeripheral kCan[] = {{0x40040000, "CAN0"}, {0x40041000, "CAN1"}};

template <std::size_t N>
const char* find(const ChipPeripheral (&table)[N], std::uint32_t base) {
    for (const auto& p : table) {
        if (p.base == base) {
            return p.name;
        }
    }
    return nullptr;
}

}  // namespace

std::uint32_t peripheral_id(Peripheral p) {
    switch (p) {
        case Peripheral::kGpioA:
            return chip::kPeriphGpioA;
        case Peripheral::kGpioB:
            return chip::kPeriphGpioB;
        case Peripheral::kGpioC:
            return chip::kPeriphGpioC;
        case Peripheral::kGpioD:
            return chip::kPeriphGpioD;
        case Peripheral::kGpioE:
            return chip::kPeriphGpioE;
        case Peripheral::kGpioF:
            return chip::kPeriphGpioF;
        case Peripheral::kUart0:
            return chip::kPeriphUart0;
        case Peripheral::kSsi2:
            return chip::kPeriphSsi2;
        case Peripheral::kCan0:
            return chip::kPeriphCan0;
    }
    return 0;
}

std::optional<RomOutcome> require_clock(const SysCtl& sysctl, Peripheral p) {
    if (sysctl.clocked(p)) {
        return std::nullopt;
    }
    return RomOutcome::fault(std::string(peripheral_name(p)) +
                             " is not clocked (ROM_SysCtlPeripheralEnable(" +
                             hex32(peripheral_id(p), HexCase::kUpper) + ") has not been called)");
}

RomOutcome unmodelled_base(BaseKind kind, std::uint32_t base) {
    const char* name = nullptr;
    const char* what = "";
    switch (kind) {
        case BaseKind::kGpio:
            name = find(kGpio, base);
            what = "a GPIO port";
            break;
        case BaseKind::kUart:
            name = find(kUart, base);
            what = "a UART";
            break;
        case BaseKind::kSsi:
            name = find(kSsi, base);
            what = "an SSI port";
            break;
        case BaseKind::kCan:
            name = find(kCan, base);
            what = "a CAN controller";
            break;
    }
    if (name != nullptr) {
        throw EmulatorLimit(std::string(name) + " at " + hex32(base, HexCase::kUpper) +
                            " is not modelled by the emulated board");
    }
    return RomOutcome::fault(hex32(base, HexCase::kUpper) + " is not the base of " + what);
}

}  // namespace nimbo::rom
