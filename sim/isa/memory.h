// The memory the core sees: what the board implements behind it.
//
// Most of a program's accesses go to plain host buffers (flash, SRAM, the ROM's tables): the board
// lists them as flat regions and the core reads and writes them directly. Everything else (the
// peripheral region, the System Control Space, the bit-band aliases, unmapped addresses) goes
// through the virtual calls, which may refuse an access: the core then reports a bus fault with
// the address.
//
// Code runs from flat regions only through the decode cache; code fetched through `fetch16` is
// decoded every time it runs. A flat region's bytes changed by anyone but the core (flash
// programming, a debugger's write) need `Core::invalidate` over the bytes changed.
#pragma once

#include <cstdint>
#include <span>

namespace nimbo::isa {

struct FlatRegion {
    std::uint32_t base = 0;
    std::uint32_t size = 0;        // bytes; base + size may not wrap
    std::uint8_t* host = nullptr;  // little-endian guest bytes
    bool writable = false;         // stores from the core land here; else they go to `store`
};

class Memory {
  public:
    virtual ~Memory() = default;

    // The flat regions, at most one per 16 MiB of the address space (the core indexes them by the
    // top byte of an address). Read once, when the core is built; they must outlive it.
    virtual std::span<const FlatRegion> flat_regions() const = 0;

    // Accesses outside the flat regions (or stores to read-only ones). `size` is 1, 2 or 4; the
    // value is the zero-extended datum. False: the access faults (a bus error at `address`).
    virtual bool load(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
    virtual bool store(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
    // An instruction halfword outside the flat regions. False: the fetch faults.
    virtual bool fetch16(std::uint32_t address, std::uint16_t& value) = 0;
};

}  // namespace nimbo::isa
