// The firmware's memory as host models see it (the CPU implements it).
//
// ROM operations read records and write results through pointers the firmware passes. An address
// that is not readable or writable SRAM/flash throws GuestFault, which the board turns into the
// firmware's HardFault as the chip's bus would.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace nimbo {

class GuestFault : public std::runtime_error {
  public:
    GuestFault(const std::string& what, std::uint32_t address)
        : std::runtime_error(what), address_(address) {}
    std::uint32_t address() const { return address_; }

  private:
    std::uint32_t address_;
};

class GuestMemory {
  public:
    virtual ~GuestMemory() = default;
    virtual std::uint8_t read8(std::uint32_t address) = 0;
    virtual std::uint32_t read32(std::uint32_t address) = 0;
    virtual void write8(std::uint32_t address, std::uint8_t value) = 0;
    virtual void write32(std::uint32_t address, std::uint32_t value) = 0;
};

}  // namespace nimbo
