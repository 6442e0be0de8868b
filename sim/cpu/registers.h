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

// What the core's instructions obey of the system control space's settings.
struct CoreSettings {
    unsigned fp_access = 0;               // CPACR.CP10: 0 denied, 1 privileged only, 3 full
    bool unaligned_trap = false;          // CCR.UNALIGN_TRP
    bool div0_trap = false;               // CCR.DIV_0_TRP
    bool fp_auto_state = true;            // FPCCR.ASPEN: an FP instruction sets CONTROL.FPCA
    std::uint32_t fp_default_status = 0;  // FPDSCR: FPSCR's modes of a new FP context
    bool fp_lazy = false;  // FPCCR.LSPACT: an FP instruction first stops the run (kLazyFp)
    bool operator==(const CoreSettings&) const = default;
};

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
    // The FPU's registers: S0-S31 as 0-31, FPSCR as kFpscr (a file without them: zero, writes
    // ignored).
    static constexpr unsigned kFpscr = 32;
    virtual std::uint32_t fp_reg(unsigned /*index*/) const { return 0; }
    virtual void set_fp_reg(unsigned /*index*/, std::uint32_t /*value*/) {}
};

}  // namespace nimbo
