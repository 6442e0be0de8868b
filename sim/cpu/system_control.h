// The core's private peripheral bus as the board models it, its registers as data (register_map):
// the system control space at 0xE000E000 (SysTick, the NVIC, the system control block, the MPU's
// type and control, the debug exception and monitor control, the floating-point unit's control
// and the ID registers of a Cortex-M4 r0p1 with FPU), the DWT's cycle counter, the ITM's stimulus
// port 0, and the ID registers of the FPB, the TPIU and the ROM table.
//
// Each register names its fields, its reset value, the bits a write changes and how it is
// accessed (Access). The NVIC's and the system handlers' state (enables, pending and active
// bits, priorities, PRIGROUP, VTOR) is the exception model's (exceptions.h): these registers are
// its view. SysTick's registers are the SysTick model's (attach_systick).
//
// The fault status registers (CFSR, HFSR, MMFAR, BFAR) hold what the core records (record_fault);
// SHCSR's enables route the configurable faults (fault_enabled); CPACR and CCR's traps are what
// the core's instructions obey (core_settings).
//
// What the board does not model is an EmulatorLimit that names the register and field: any
// address without a register, the MPU enabled, clearing STKALIGN, the debug monitor (DEMCR's MON
// bits), halting debug (DHCSR writes), changes of an exception's active state through SHCSR,
// VECTRESET, VECTCLRACTIVE and SYSRESETREQ.
//
// Plain C++: the engine maps the bus's pages and hands every access here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/register_block.h"
#include "sim/cpu/exceptions.h"
#include "sim/cpu/registers.h"

namespace nimbo {

class SystemControl {
  public:
    // The private peripheral bus, all of it mapped: [kPpbBase, kPpbEnd).
    static constexpr std::uint32_t kPpbBase = 0xE0000000;
    static constexpr std::uint32_t kPpbEnd = 0xE0100000;

    static constexpr std::uint32_t kItmBase = 0xE0000000;
    static constexpr std::uint32_t kDwtBase = 0xE0001000;
    static constexpr std::uint32_t kScsBase = 0xE000E000;
    static constexpr std::uint32_t kCpuid = 0xE000ED00;
    static constexpr std::uint32_t kCpacr = 0xE000ED88;
    static constexpr std::uint32_t kDemcr = 0xE000EDFC;
    static constexpr std::uint32_t kCpuidValue = 0x410FC241;  // Cortex-M4 r0p1
    static constexpr std::uint32_t kTrcEna = 1u << 24;        // DEMCR.TRCENA

    enum class Access {
        kReadWrite,      // a stored word: a write changes the writable bits
        kReadOnly,       // a constant: writes change nothing
        kWriteOneClear,  // status bits: writing 1 clears a bit
        kModel,          // served by the model that owns the state (read_model, write_model)
    };
    struct Field {
        const char* name;
        unsigned lsb;
        unsigned width;
    };
    struct Register {
        std::uint32_t address;
        std::string name;
        std::uint32_t reset;
        std::uint32_t writable;
        Access access;
        std::vector<Field> fields;
    };
    // Every register, by address.
    static const std::vector<Register>& register_map();
    static const Register* find(std::uint32_t address);

    // `cycles`: the core's cycle count now (DWT_CYCCNT).
    SystemControl(ExceptionModel& exceptions, const RegisterFile& regs,
                  std::function<std::uint64_t()> cycles);

    // The registers' reset values (the exception model and SysTick reset themselves).
    void reset();
    // SysTick's registers at 0xE000E010-0xE000E01F are served by `systick` (nullptr: unmodelled).
    void attach_systick(RegisterBlock* systick) { systick_ = systick; }
    // AIRCR.SYSRESETREQ asks `request` for a system reset (unset: the request is an EmulatorLimit).
    void set_reset_request(std::function<void()> request) { reset_request_ = std::move(request); }
    // Every byte firmware writes to ITM stimulus port 0 while the ITM is enabled.
    void set_itm_output(std::function<void(std::uint8_t)> out) { itm_out_ = std::move(out); }

    std::uint32_t cpacr() const { return word(kCpacr); }
    // SCR.SLEEPONEXIT: the core sleeps on the return to thread mode.
    bool sleep_on_exit() const;
    // SHCSR enables the handler of `number` (MemManage, BusFault or UsageFault; false for any
    // other).
    bool fault_enabled(unsigned number) const;
    // The core sets fault status bits (fault:: below): CFSR's, with the fault address in MMFAR or
    // BFAR where `cfsr` holds MMARVALID or BFARVALID and the address is known; HFSR's.
    void record_fault(std::uint32_t cfsr, std::optional<std::uint32_t> address = std::nullopt);
    void record_hard_fault(std::uint32_t hfsr);
    // What the core's instructions obey: CPACR, CCR's traps, FPCCR's ASPEN and LSPACT, FPDSCR.
    CoreSettings core_settings() const;

    // `size` bytes at `address`, or nothing where the board models no register. A firmware read
    // has the side effects of a read (COUNTFLAG cleared); a peek (a debugger's) has none. An
    // EmulatorLimit for an access the board does not model; a GuestFault for one the core must
    // fault on (unprivileged).
    std::optional<std::uint32_t> read(std::uint32_t address, unsigned size);
    std::optional<std::uint32_t> peek(std::uint32_t address, unsigned size);
    // False where the board models no register (nothing changed).
    bool write(std::uint32_t address, unsigned size, std::uint32_t value);
    // A debugger's write: as write(), but never refused for privilege.
    bool poke(std::uint32_t address, unsigned size, std::uint32_t value);

  private:
    std::optional<std::uint32_t> read_word(std::uint32_t address, bool peek);
    std::uint32_t read_model(const Register& r, bool peek);
    // `value` holds the written bytes in place, `mask` says which bytes were written.
    void write_model(const Register& r, std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_nvic(const Register& r) const;
    static unsigned first_priority(const Register& r);
    std::uint32_t read_priorities(const Register& r) const;
    void write_nvic(const Register& r, std::uint32_t bits);
    void write_priorities(const Register& r, std::uint32_t value, std::uint32_t mask);
    bool write_control(const Register& r, std::uint32_t value, std::uint32_t mask);
    void write_icsr(std::uint32_t value);
    static void check_ccr(const Register& r, std::uint32_t next);
    bool write_debug(const Register& r, std::uint32_t value, std::uint32_t mask);
    void write_itm(std::uint32_t value, std::uint32_t mask);
    void write_mpu(const Register& r, std::uint32_t value, std::uint32_t mask);
    void check_privilege(std::uint32_t address) const;
    static std::size_t index_of(const Register& r);
    std::uint32_t word(std::uint32_t address) const;
    void set_word(std::uint32_t address, std::uint32_t value);
    std::uint32_t icsr() const;
    std::uint32_t shcsr() const;
    void write_shcsr(std::uint32_t value);
    std::uint32_t cyccnt() const;

    ExceptionModel& exceptions_;
    const RegisterFile& regs_;
    std::function<std::uint64_t()> cycles_;
    RegisterBlock* systick_ = nullptr;
    std::function<void(std::uint8_t)> itm_out_;
    std::function<void()> reset_request_;
    std::vector<std::uint32_t> words_;  // the stored registers, by register_map() index
    // DWT_CYCCNT: `cyccnt_base_` at cycle `cyccnt_from_` while counting, else stands there.
    std::uint32_t cyccnt_base_ = 0;
    std::uint64_t cyccnt_from_ = 0;
    bool cyccnt_counting_ = false;
    // MPU regions: RBAR and RASR by region number.
    std::vector<std::uint32_t> mpu_rbar_;
    std::vector<std::uint32_t> mpu_rasr_;
};

}  // namespace nimbo
