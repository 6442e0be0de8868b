// The system control space at 0xE000E000 as the board models it: CPUID reads as a Cortex-M4 r0p1
// and CPACR is a real register (only its CP10 and CP11 fields exist). Any other register of the
// space is not modelled: read() and write() say so, and the Cpu stops the run with an
// EmulatorLimit that names it.
//
// Plain C++: the engine maps the space's page and hands every access here.
#pragma once

#include <cstdint>
#include <optional>

namespace nimbo {

class SystemControl {
  public:
    static constexpr std::uint32_t kBase = 0xE000E000;
    static constexpr std::uint32_t kSize = 0x1000;
    static constexpr std::uint32_t kCpuid = 0xE000ED00;
    static constexpr std::uint32_t kCpacr = 0xE000ED88;
    static constexpr std::uint32_t kCpuidValue = 0x410FC241;  // Cortex-M4 r0p1

    // The registers' reset values.
    void reset() { cpacr_ = 0; }

    std::uint32_t cpacr() const { return cpacr_; }

    // `size` bytes at `address`, or nothing where the board models no register.
    std::optional<std::uint32_t> read(std::uint32_t address, unsigned size) const;
    // False where the board models no register (nothing changed).
    bool write(std::uint32_t address, unsigned size, std::uint32_t value);

  private:
    std::uint32_t cpacr_ = 0;
};

}  // namespace nimbo
