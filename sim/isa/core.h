// A Cortex-M4F core: an interpreter of the ARMv7E-M Thumb instruction set with the FPv4-SP
// floating-point unit, as the processor executes it.
//
// The core executes instructions and says why it stopped; what happens next is the caller's:
// exception entry and return (it reports the exception with its kind and address, and a branch
// to an EXC_RETURN value), the System Control Space (the caller tells the core the few settings
// it obeys: CPACR's coprocessor access, CCR's traps), interrupts, time. One instruction is one
// step of the count: the count is exact by construction. A failed-condition instruction inside an
// IT block counts only when `Options::count_failed_it` says so.
//
// Instructions are decoded once per address into a cache (an entry per halfword of code in every
// flat region) and run from it; a store by the core into cached code drops the entries concerned,
// a change made by anyone else needs `invalidate`.
//
// Encodings the architecture calls UNDEFINED or UNPREDICTABLE raise UNDEFINSTR; an FP instruction
// while CPACR denies CP10/CP11 raises NOCP; unaligned LDM/STM/LDRD/STRD/LDREX/STREX raise
// UNALIGNED, other unaligned loads and stores only with CCR.UNALIGN_TRP.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/isa/memory.h"

namespace nimbo::isa {

// Why run() or step() returned.
enum class StopReason : std::uint8_t {
    kCount,            // the budget of instructions ran
    kException,        // `exception` says which (see Exception for where pc is)
    kExceptionReturn,  // in Handler mode, a branch to an EXC_RETURN value (`value`); completed
    kWfi,              // a WFI completed; pc is past it
    kWfe,              // a WFE completed
    kSev,              // a SEV completed
    kYield,            // a YIELD completed
    kBreakpoint,       // a BKPT at pc: not executed; `value` is its immediate
    kHostAddress,      // pc is a host-served address: nothing there was executed
    kMaskLowered,      // a CPS or MSR that lowered PRIMASK, BASEPRI or FAULTMASK completed; pending
                       // exceptions may be taken now
    kBoundary,         // stopped before the instruction at pc, as stop_at_boundary() asked
};

// The exception an instruction raised. For kSvc the instruction completed (pc is the return
// address); for every other kind nothing of it took effect and pc is the instruction's address.
enum class Exception : std::uint8_t {
    kNone,
    kSvc,         // `value`: the SVC's immediate
    kUndefInstr,  // UsageFault UNDEFINSTR: undefined or unpredictable encoding
    kInvState,    // UsageFault INVSTATE: an instruction with EPSR.T clear
    kNoCp,  // UsageFault NOCP: a coprocessor instruction CPACR does not allow (or no such unit)
    kUnaligned,   // UsageFault UNALIGNED: `address` is the data address
    kDivByZero,   // UsageFault DIVBYZERO (only with CCR.DIV_0_TRP)
    kFetchFault,  // BusFault IBUSERR: the instruction at pc could not be fetched
    kDataFault,   // BusFault PRECISERR: the access at `address` faulted
    kLazyFp,      // not a fault: an FP instruction while the board's lazy preservation is due
};

struct Stop {
    StopReason reason = StopReason::kCount;
    Exception exception = Exception::kNone;
    std::uint32_t pc = 0;       // the instruction concerned (for a completed one, its address)
    std::uint32_t address = 0;  // the data address of kUnaligned and kDataFault
    std::uint32_t value = 0;    // SVC/BKPT immediate; EXC_RETURN value
};

static_assert(std::endian::native == std::endian::little, "guest memory is accessed in place");

// The register file. r[13] is the stack pointer in use (SP_process in Thread mode with
// CONTROL.SPSEL set, else SP_main), `other_sp` the other one: change IPSR and CONTROL through
// Core::set_ipsr and Core::set_control, which swap them. Between instructions r[15] is the address
// of the next instruction.

struct Registers {
    std::array<std::uint32_t, 16> r{};
    // APSR
    bool n = false, z = false, c = false, v = false, q = false;
    std::uint8_t ge = 0;  // GE[3:0]
    // EPSR
    std::uint8_t it = 0;  // ITSTATE: IT[7:5] the base condition, IT[4:0] the mask and position
    bool t = true;        // the Thumb bit; clear, the next instruction raises INVSTATE
    // Not architectural: the run stops at the next instruction boundary (Core::stop_at_boundary).
    // Beside ITSTATE and T, so that one load tests all three before each instruction.
    std::uint8_t boundary = 0;
    std::uint8_t unused = 0;  // stays 0
    // IPSR
    std::uint16_t ipsr = 0;
    std::uint32_t other_sp = 0;
    std::uint8_t primask = 0, basepri = 0, faultmask = 0;
    std::uint8_t control = 0;  // nPRIV (bit 0), SPSEL (bit 1), FPCA (bit 2)
    std::array<std::uint32_t, 32> s{};
    std::uint32_t fpscr = 0;
};

// The host's part of BKPT: a board serves the entry points of its ROM, BKPTs, in place.
class BreakpointHost {
  public:
    virtual ~BreakpointHost() = default;
    // A BKPT at `pc` about to run. True: the host served it as a call; the BKPT completed (it
    // counts as one instruction) and the run goes on where the host branched (Core::blx).
    // False: the run stops at it (StopReason::kBreakpoint).
    virtual bool serve_breakpoint(std::uint32_t pc) = 0;
};

struct Decoded;
class Core;
// An instruction's handler: false when it stopped the run (Core::stop_ says why).
using Handler = bool (*)(Core&, const Decoded&);

// A decoded instruction: its handler and operand fields (their meaning is the handler's).
struct Decoded {
    Handler fn = nullptr;   // null: not decoded yet
    std::uint32_t imm = 0;  // immediate, offset, register list, branch target, ...
    std::uint8_t rd = 0, rn = 0, rm = 0, ra = 0;
    std::uint8_t shift = 0;   // shift type (Shift), or an extend's rotation in bits
    std::uint8_t amount = 0;  // shift amount
    std::uint8_t size = 2;    // 2 or 4 bytes
    std::uint8_t flags = 0;   // kSet*, kIt* below
    std::uint8_t x = 0, y = 0;
};

// Decoded::flags
constexpr std::uint8_t kSetAlways = 1;       // updates the flags
constexpr std::uint8_t kSetOutsideIt = 2;    // updates the flags unless inside an IT block
constexpr std::uint8_t kItNever = 4;         // UNPREDICTABLE inside an IT block
constexpr std::uint8_t kItLast = 8;          // UNPREDICTABLE inside an IT block unless the last
constexpr std::uint8_t kUnconditional = 16;  // runs whatever the IT condition (BKPT)

class Core {
  public:
    struct Options {
        unsigned priority_bits = 3;    // implemented bits of BASEPRI (the TM4C123 has 3)
        bool count_failed_it = false;  // a failed-condition instruction in an IT block counts
        // A run whose budget ends inside an IT block runs on to the block's end (as Unicorn does).
        bool whole_it_blocks = false;
    };

    explicit Core(Memory& memory) : Core(memory, Options{}) {}
    Core(Memory& memory, Options options);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Runs at most `max` instructions (with Options::whole_it_blocks, and the rest of the IT block
    // where they end inside one).
    Stop run(std::uint64_t max) { return run_from(max, nullptr); }
    Stop step() { return run(1); }
    // Instructions executed since the core was built; inside a run (from a callback), those
    // completed before the current one.
    std::uint64_t instructions() const { return instructions_ + (run_budget_ - run_left_); }
    // From a callback inside a run: the run ends after at most `count` more instructions than
    // those completed so far, the current one included.
    void limit_run(std::uint64_t count);
    // The same, but the instruction at pc runs even where it is a host address (once: when the
    // run comes back there, it stops again).
    Stop run_past_host(std::uint64_t max);

    Registers reg;

    std::uint32_t pc() const { return reg.r[15]; }
    void set_pc(std::uint32_t address) { reg.r[15] = address & ~1u; }
    std::uint32_t apsr() const;
    std::uint32_t xpsr() const;
    // APSR, ITSTATE and T from `value`; IPSR too unless `keep_ipsr`.
    void set_xpsr(std::uint32_t value, bool keep_ipsr = false);
    void set_ipsr(std::uint16_t exception_number);
    void set_control(std::uint8_t value);
    std::uint32_t msp() const { return uses_psp() ? reg.other_sp : reg.r[13]; }
    std::uint32_t psp() const { return uses_psp() ? reg.r[13] : reg.other_sp; }
    void set_msp(std::uint32_t value) { (uses_psp() ? reg.other_sp : reg.r[13]) = value; }
    void set_psp(std::uint32_t value) { (uses_psp() ? reg.r[13] : reg.other_sp) = value; }
    bool handler_mode() const { return reg.ipsr != 0; }
    bool privileged() const { return handler_mode() || (reg.control & 1) == 0; }

    // The System Control Space's settings the core obeys.
    // CPACR: CP10 and CP11 accessible, as their field says (0 denied, 1 privileged only, 3 full).
    void set_fp_access(unsigned field) { fp_access_ = static_cast<std::uint8_t>(field & 3u); }
    void set_fp_enabled(bool on) { set_fp_access(on ? 3 : 0); }
    void set_unaligned_trap(bool on) { unalign_trap_ = on; }  // CCR.UNALIGN_TRP
    void set_div0_trap(bool on) { div0_trap_ = on; }          // CCR.DIV_0_TRP
    // FPCCR.ASPEN: an FP instruction outside an FP context opens one (CONTROL.FPCA), with
    // FPSCR's modes from FPDSCR.
    void set_fp_auto_state(bool on) { fp_auto_state_ = on; }
    void set_fp_default_status(std::uint32_t fpdscr) { fpdscr_ = fpdscr; }
    // FPCCR.LSPACT: the next FP instruction that may run stops first (kLazyFp), for the caller
    // to preserve the FP state of the frame it stacked.
    void set_fp_lazy(bool on) { fp_lazy_ = on; }

    // From a memory access of the current instruction (a register page's callback): the run stops
    // once the instruction has completed, before the next one (kBoundary); with
    // Options::whole_it_blocks, at the end of the IT block. A new run() forgets the request.
    void stop_at_boundary() { reg.boundary = 1; }
    // Who serves BKPTs before the run stops at them (none: every BKPT stops the run).
    void set_breakpoint_host(BreakpointHost* host) { breakpoint_host_ = host; }

    // The local exclusive monitor (exception entry and return clear it).
    void clear_exclusive() { exclusive_ = false; }
    bool exclusive_open() const { return exclusive_; }

    // Off: loads and stores of the flat regions go through Memory as well (a board that watches
    // accesses); code keeps running from the decode cache.
    void set_flat_data(bool on);

    // Drops the decoded instructions covering [address, address + length).
    void invalidate(std::uint32_t address, std::uint32_t length);
    // An address where run() stops before executing anything (kHostAddress).
    void add_host_address(std::uint32_t address);
    void remove_host_address(std::uint32_t address);

    // --- For the instruction handlers ---------------------------------------------------------
    // The address the current instruction continues at (a branch sets it).
    std::uint32_t next_pc = 0;
    // The current instruction's address.
    std::uint32_t current_pc() const { return reg.r[15] - 4; }
    bool in_it() const { return reg.it != 0; }
    bool last_in_it() const { return (reg.it & 0x0F) == 0x08; }
    bool fp_enabled() const { return fp_access_ == 3 || (fp_access_ == 1 && privileged()); }
    bool fp_auto_state() const { return fp_auto_state_; }
    bool fp_lazy() const { return fp_lazy_; }
    std::uint32_t fp_default_status() const { return fpdscr_; }
    bool unaligned_trap() const { return unalign_trap_; }
    bool div0_trap() const { return div0_trap_; }
    // FAULTMASK may be set only while the execution priority is above -1: not in the NMI or
    // HardFault handler (only NMI preempts HardFault, and nothing preempts NMI, so IPSR says).
    bool faultmask_allowed() const { return reg.ipsr != 2 && reg.ipsr != 3; }
    unsigned priority_bits() const { return options_.priority_bits; }
    bool& exclusive() { return exclusive_; }

    // Loads and stores; false: the access faulted and the run stops (nothing else may change).
    bool load(std::uint32_t address, unsigned size, std::uint32_t& value);
    bool store(std::uint32_t address, unsigned size, std::uint32_t value);

    // Stop the run (and return false). `raise`, `breakpoint`: the instruction did not take
    // effect; `finish`: it completed (pc moves past it, it counts; not for kHostAddress).
    bool raise(Exception kind, std::uint32_t address = 0);
    bool finish(StopReason reason, Exception kind = Exception::kNone, std::uint32_t value = 0);
    bool breakpoint(std::uint32_t value);

    // Branches as the architecture names them.
    void branch(std::uint32_t address) { next_pc = address & ~1u; }  // BranchWritePC
    bool bx(std::uint32_t address);                                  // BXWritePC, LoadWritePC
    void blx(std::uint32_t address) {                                // BLXWritePC
        reg.t = (address & 1) != 0;
        next_pc = address & ~1u;
    }

  private:
    struct Region {
        FlatRegion flat;
        Decoded* cache = nullptr;         // one entry per halfword
        std::vector<std::uint8_t> pages;  // 1 KiB pages holding decoded code
    };

    bool uses_psp() const { return reg.ipsr == 0 && (reg.control & 2) != 0; }
    int execute_special(Decoded& e);
    void count_special(std::uint64_t n);
    // Inside an IT block, with EPSR.T clear or a stop asked for at this boundary: one load for
    // all three.
    bool special_state() const {
        static_assert(offsetof(Registers, t) == offsetof(Registers, it) + 1);
        static_assert(offsetof(Registers, boundary) == offsetof(Registers, it) + 2);
        static_assert(offsetof(Registers, unused) == offsetof(Registers, it) + 3);
        std::uint32_t state;
        std::memcpy(&state, &reg.it, 4);
        return state != 0x0100;  // it 0, t 1, boundary 0 (little-endian)
    }
    // `first`: the entry of the first instruction, instead of the one in the cache.
    Stop run_from(std::uint64_t max, Decoded* first);
    // The entry at pc off the fast way: `first` while it waits (then null), else lookup_slow().
    Decoded* slow_entry(std::uint32_t pc, Decoded*& first);
    Decoded* lookup_slow(std::uint32_t pc);
    bool fetch(std::uint32_t address, std::uint16_t& value);
    // `host`: a host address decodes as the stop (else as the instruction there).
    void decode_at(Decoded& e, std::uint32_t pc, std::uint16_t hw1, bool host = true);
    Region* region_of(std::uint32_t address) const {
        // cppcheck-suppress CastIntegerToAddressAtReturn ; an element of an array of pointers
        return top_[address >> 24];
    }
    void drop_code(Region& region, std::uint32_t off, std::uint32_t length);
    bool load_slow(std::uint32_t address, unsigned size, std::uint32_t& value);
    bool store_slow(std::uint32_t address, unsigned size, std::uint32_t value);

    Memory& memory_;
    Options options_;
    std::vector<std::unique_ptr<Region>> regions_;
    std::array<Region*, 256> top_{};
    // The region code ran from last (its cache, base and size), to find an entry fast.
    Decoded* code_cache_ = nullptr;
    std::uint32_t code_base_ = 0;
    std::uint32_t code_size_ = 0;
    Decoded scratch_;  // code outside the flat regions, decoded each time
    Decoded past_;     // the instruction at a host address that run_past_host() runs
    std::vector<std::uint32_t> host_addresses_;

    BreakpointHost* breakpoint_host_ = nullptr;
    Stop stop_;
    bool completed_ = false;  // the stopping instruction completed
    std::uint64_t instructions_ = 0;
    // The run under way: instructions left of its budget (the current one included), and the
    // budget.
    std::uint64_t run_left_ = 0;
    std::uint64_t run_budget_ = 0;
    std::uint8_t fp_access_ = 0;
    bool unalign_trap_ = false;
    bool div0_trap_ = false;
    bool fp_auto_state_ = true;
    bool fp_lazy_ = false;
    std::uint32_t fpdscr_ = 0;
    // The Cortex-M4's local monitor holds no address: any STREX after a LDREX succeeds.
    bool exclusive_ = false;
};

inline bool Core::load(std::uint32_t address, unsigned size, std::uint32_t& value) {
    const Region* rg = region_of(address);
    if (rg != nullptr) {
        const std::uint32_t off = address - rg->flat.base;
        if (off < rg->flat.size && rg->flat.size - off >= size) [[likely]] {
            const std::uint8_t* p = rg->flat.host + off;
            if (size == 4) {
                std::memcpy(&value, p, 4);
            } else if (size == 2) {
                std::uint16_t h;
                std::memcpy(&h, p, 2);
                value = h;
            } else {
                value = *p;
            }
            return true;
        }
    }
    return load_slow(address, size, value);
}

inline bool Core::store(std::uint32_t address, unsigned size, std::uint32_t value) {
    Region* rg = region_of(address);
    if (rg != nullptr && rg->flat.writable) {
        const std::uint32_t off = address - rg->flat.base;
        if (off < rg->flat.size && rg->flat.size - off >= size) [[likely]] {
            std::uint8_t* p = rg->flat.host + off;
            if (size == 4) {
                std::memcpy(p, &value, 4);
            } else if (size == 2) {
                const auto h = static_cast<std::uint16_t>(value);
                std::memcpy(p, &h, 2);
            } else {
                *p = static_cast<std::uint8_t>(value);
            }
            if (rg->pages[off >> 10] != 0 ||
                ((off & 1023) > 1020 && rg->pages[(off + size - 1) >> 10] != 0)) [[unlikely]] {
                drop_code(*rg, off, size);
            }
            return true;
        }
    }
    return store_slow(address, size, value);
}

}  // namespace nimbo::isa
