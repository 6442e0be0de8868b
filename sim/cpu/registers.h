// The core's registers by number, and the interface through which the exception model and the
// idle detector reach them (the engine in the board, an array in their tests).
#pragma once

#include <array>
#include <cstdint>

namespace nimbo {

// 0-12 r0-r12, 13 sp, 14 lr, 15 pc, 16 xpsr, then the special registers.
enum Reg : unsigned {
    kRegSp = 13,
    kRegLr = 14,
    kRegPc = 15,
    kRegXpsr = 16,
    kRegPrimask = 17,
    kRegControl = 18,
    kRegBasepri = 19,
    kRegFaultmask = 20,
    kRegMsp = 21,
    kRegPsp = 22,
    kRegCount = 23,
};
constexpr unsigned kCoreRegs = 17;  // r0-r12, sp, lr, pc, xpsr
using CoreRegisters = std::array<std::uint32_t, kCoreRegs>;

constexpr std::uint32_t kXpsrThumb = 1u << 24;

class RegisterFile {
  public:
    virtual ~RegisterFile() = default;
    virtual std::uint32_t reg(unsigned index) const = 0;
    virtual void set_reg(unsigned index, std::uint32_t value) = 0;
    // r0-r12, sp, lr, pc, xpsr at once.
    virtual CoreRegisters core() const {
        CoreRegisters r{};
        for (unsigned i = 0; i < kCoreRegs; ++i) {
            r[i] = reg(i);
        }
        return r;
    }
    virtual void set_core(const CoreRegisters& r) {
        for (unsigned i = 0; i < kCoreRegs; ++i) {
            set_reg(i, r[i]);
        }
    }
};

}  // namespace nimbo
