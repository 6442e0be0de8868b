// How a peripheral's registers are stated as data: one row per register with its offset, name,
// reset value, the bits a write can change, how the chip treats a read and a write, and its named
// fields. The tables of the modelled peripherals (gpio_registers.h, sysctl_registers.h) use these
// types; the models behind them (sim/periph) serve the rows.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

namespace nimbo::chip {

enum class Access : std::uint8_t {
    kReadWrite,        // reads what was written to its writable bits
    kReadOnly,         // the model sets it; writes are ignored
    kWriteOneToClear,  // a 1 written clears that bit, a 0 leaves it
    kReadClears,       // a read returns the bits and clears them
    kWriteOnly,        // reads 0; a write acts through the model
    kAddressMasked,    // bits 9:2 of the address select the bits a read sees and a write changes
    kUnmodelled,       // the chip has it, the board does not model it: touching it is a limit
};

struct Field {
    std::string_view name;
    std::uint8_t pos;
    std::uint8_t width;
    constexpr std::uint32_t mask() const {
        return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << pos;
    }
    constexpr std::uint32_t get(std::uint32_t value) const { return (value & mask()) >> pos; }
};

struct Register {
    std::uint32_t offset;
    std::string_view name;
    Access access;
    std::uint32_t reset;
    std::uint32_t writable;  // the bits a write can change (0 for read-only and unmodelled ones)
    std::span<const Field> fields{};
    std::uint32_t size = 4;  // bytes of the page it answers to (GPIODATA: 0x400, its aperture)
};

// The register `name` of a table; a name that is not there stops the build of a constexpr user.
constexpr const Register& register_named(std::span<const Register> table, std::string_view name) {
    for (const Register& r : table) {
        if (r.name == name) {
            return r;
        }
    }
    throw std::logic_error("no register of that name");  // a wrong name stops the build
}

constexpr std::uint32_t offset_of(std::span<const Register> table, std::string_view name) {
    return register_named(table, name).offset;
}

// The field `name` of a register.
constexpr const Field& field_named(const Register& r, std::string_view name) {
    for (const Field& f : r.fields) {
        if (f.name == name) {
            return f;
        }
    }
    throw std::logic_error("no field of that name");
}

}  // namespace nimbo::chip
