#include <string>

#include "sim/chip/rom_map.h"
#include "sim/core/errors.h"
#include "sim/core/hex.h"
#include "sim/rom/rom_groups.h"
#include "sim/rom/rom_support.h"

namespace nimbo::rom {

namespace rom_op = chip::rom_op;
namespace {

// An operation on the GPIO port whose base is the first argument, once the port is known and
// clocked.
template <typename Body>
RomApi::Operation on_port(Tm4c123& chip, Body body) {
    // The operation keeps a reference to the chip, so the chip must outlive it. The port is looked
    // up anew at each call because the base is known only then.
    return [&chip, body](const RomCall& c, GuestMemory&) -> RomOutcome {
        GpioPort* port = chip.gpio_at(c.args[0]);
        if (port == nullptr) {
            return unmodelled_base(BaseKind::kGpio, c.args[0]);
        }
        if (auto fault = require_clock(chip.sysctl, port->peripheral())) {
            return *fault;
        }
        // The body returns nothing, so an operation built here cannot wait or hand back a result
        // in r0.
        body(*port, c);
        return RomOutcome::ret();
    };
}

// Keeps the low eight bits, one per pin of a port: 0x102 selects pin 1 alone.
std::uint8_t pins_arg(const RomCall& c) {
    return static_cast<std::uint8_t>(c.args[1]);
}

// ROM_GPIOPinConfigure: bits 16-23 port index, 8-15 the PCTL shift (4 × pin), 0-3 function.
RomOutcome pin_configure(Tm4c123& chip, std::uint32_t word) {
    const std::string text = hex32(word, HexCase::kUpper);
    const std::uint32_t index = (word >> 16) & 0xFFu;
    const std::uint32_t shift = (word >> 8) & 0xFFu;
    if ((word & 0xFF0000F0u) != 0 || shift % 4 != 0 || shift > 28) {
        throw EmulatorLimit(std::string("pin-config word ") + text +
                            " is not of the form port << 16 | 4 × pin << 8 | function");
    }
    GpioPort* port = chip.gpio_index(index);
    if (port == nullptr) {
        return RomOutcome::fault(std::string("pin-config word ") + text + " names port index " +
                                 std::to_string(index) + ", which the chip does not have");
    }
    if (auto fault = require_clock(chip.sysctl, port->peripheral())) {
        return *fault;
    }
    port->set_function(shift / 4, word & 0xFu);
    return RomOutcome::ret();
}

}  // namespace

void provide_gpio(RomApi& rom, Tm4c123& chip) {
    rom.provide(rom_op::kGpioPinWrite, on_port(chip, [](GpioPort& port, const RomCall& c) {
                    port.write(pins_arg(c), static_cast<std::uint8_t>(c.args[2]));
                }));
    rom.provide(rom_op::kGpioPinTypeGpioOutput, on_port(chip, [](GpioPort& port, const RomCall& c) {
                    port.make_output(pins_arg(c));
                }));
    const auto alternate = [](GpioPort& port, const RomCall& c) {
        port.make_alternate(pins_arg(c));
    };
    rom.provide(rom_op::kGpioPinTypeUart, on_port(chip, alternate));
    rom.provide(rom_op::kGpioPinTypeSsi, on_port(chip, alternate));
    rom.provide(rom_op::kGpioPinTypeCan, on_port(chip, alternate));
    rom.provide(rom_op::kGpioPinConfigure,
                [&chip](const RomCall& c, GuestMemory&) { return pin_configure(chip, c.args[0]); });
}

}  // namespace nimbo::rom
