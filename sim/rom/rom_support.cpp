#include "sim/rom/rom_support.h"

#include <string>
#include <string_view>

#include "sim/chip/memory_map.h"
#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"

namespace nimbo::rom {
namespace {

// How the chip's memory map names the peripherals of each kind, and what a message calls one.
struct KindNames {
    std::string_view prefix;
    const char* what;
};

KindNames names_of(BaseKind kind) {
    switch (kind) {
        case BaseKind::kGpio:
            return {"GPIO port", "a GPIO port"};
        case BaseKind::kUart:
            return {"UART", "a UART"};
        case BaseKind::kSsi:
            return {"SSI", "an SSI port"};
        case BaseKind::kCan:
            return {"CAN", "a CAN controller"};
    }
    return {"", ""};
}

// The name of the chip's peripheral of that kind at `base`, or nothing.
const char* find(std::string_view prefix, std::uint32_t base) {
    for (const auto& p : chip::kPeripheralPages) {
        if (p.base == base && std::string_view(p.name).starts_with(prefix)) {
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
        case Peripheral::kCan0:
            return chip::kPeriphCan0;
        case Peripheral::kCan1:
            return chip::kPeriphCan1;
        default:
            break;
    }
    for (unsigned n = 0; n < 8; ++n) {
        if (p == uart_peripheral(n)) {
            return chip::kPeriphUart0 + n;
        }
        if (n < 4 && p == ssi_peripheral(n)) {
            return chip::kPeriphSsi0 + n;
        }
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
    const KindNames names = names_of(kind);
    const char* name = find(names.prefix, base);
    if (name != nullptr) {
        throw EmulatorLimit(std::string(name) + " at " + hex32(base, HexCase::kUpper) +
                            " is not modelled by the emulated board");
    }
    return RomOutcome::fault(hex32(base, HexCase::kUpper) + " is not the base of " + names.what);
}

}  // namespace nimbo::rom
