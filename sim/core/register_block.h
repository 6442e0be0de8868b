// A block of 32-bit registers that the core's bus maps at some address, served by the model that
// owns them (SysTick's four registers in the system control space, for one).
#pragma once

#include <cstdint>
#include <optional>

namespace nimbo {

class RegisterBlock {
  public:
    virtual ~RegisterBlock() = default;
    // The register at byte `offset` (a multiple of 4), or nothing where the block has none.
    // `peek`: a debugger's read, which changes nothing (no flag is cleared by it).
    virtual std::optional<std::uint32_t> read_register(std::uint32_t offset, bool peek) = 0;
    // False where the block has no register (nothing changed).
    virtual bool write_register(std::uint32_t offset, std::uint32_t value) = 0;
};

}  // namespace nimbo
