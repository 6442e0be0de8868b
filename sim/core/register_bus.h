// The peripheral region as the core reaches it: loads and stores of the firmware at register
// addresses, served by the chip's models without the core knowing them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace nimbo {

class RegisterBus {
  public:
    static constexpr std::uint32_t kPageSize = 0x1000;

    virtual ~RegisterBus() = default;
    // The base of every page that answers; an address of the region outside them belongs to no
    // peripheral, and the core faults it as the chip's bus does.
    virtual std::vector<std::uint32_t> pages() const = 0;
    // `size` bytes (1, 2 or 4) at `address`, inside one of the pages. A GuestFault for an access
    // the chip's bus refuses (a peripheral whose clock is off), an EmulatorLimit for a register the
    // board does not model; nothing has changed then.
    virtual std::uint32_t read(std::uint32_t address, unsigned size) = 0;
    virtual void write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
    // What read() would return, for a debugger: nothing changes (no flag cleared by the read, no
    // FIFO popped, no event armed), also for a register whose read has effects on the chip.
    // nullopt where read() would fault or be a limit.
    virtual std::optional<std::uint32_t> peek(std::uint32_t address, unsigned size) const = 0;
};

}  // namespace nimbo
