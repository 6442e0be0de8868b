// The board's Cortex-M4 core: the firmware's memory map, registers, exceptions and time, with the
// instructions run by the CPU engine the board chose (engine.h: Unicorn or our interpreter), seen
// only through the engine interface.
//
// The Cpu is the run loop; each of its other jobs is a part of its own:
// - time and the system clock (core_clock.h);
// - the system control space at 0xE000E000 (system_control.h);
// - ROM calls, with their two paths (rom_gate.h);
// - breakpoints, watchpoints and code hooks (debug_points.h);
// - idle fast-forward: when to look for an idle loop (fast_forward.h) and the proof (idle.h);
// - the exception model (exceptions.h) and the memory (memory_map.h).
//
// The memory map (memory_map.h) is the chip's: flash, the ROM with its API table and stubs, SRAM,
// and the system control space. Everything else, and in particular the peripheral region
// 0x40000000-0x400FFFFF (all peripheral access goes through the ROM), faults. Faults, undefined
// instructions and ROM calls that fault enter the firmware's HardFault handler as on the chip.
//
// Time: every instruction takes one cycle; virtual time is the cycle count at the current system
// clock (set_clock_hz). The Cpu runs the engine in chunks that end at the next event of the
// EventQueue, so an exception made pending by an event is taken at the next instruction boundary.
// A pending exception the masks or priorities held off is taken at the first boundary where they
// allow it: the interpreter's run ends right after a CPS or MSR that lowers PRIMASK, BASEPRI or
// FAULTMASK, a system register write that pends, enables or reprioritises an exception, and an
// exception return (what is pending then follows at once, as a tail-chain). WFI sleeps until an
// exception would preempt with PRIMASK clear (with PRIMASK set it wakes without taking it), WFE
// until one preempts or the event register is set (SEV, exception entry and return, SEVONPEND);
// SLEEPONEXIT sleeps on the return to thread mode; SLEEPDEEP sleeps as WFI. Exception entry and
// return clear the exclusive monitor.
// A ROM call that blocks (RomOutcome::kWait) lets time pass without instructions; an exception
// that falls due meanwhile is entered with the stacked PC at the stub, so the call is issued again
// after the handler returns. A call that returns at once and schedules nothing before the chunk's
// end is served without ending the engine's run; it takes one cycle either way.
//
// IT blocks, as on the Cortex-M4: every instruction of a block is an instruction boundary and takes
// its cycle, one whose condition fails too. A chunk, a step, a breakpoint or a pending exception
// may end or stop inside a block: an exception entered there stacks the IT state with xPSR and
// the return resumes the block under it; a debugger sees it in xPSR. On an engine that runs a
// block whole (ItRules::kUnicorn, the tests' comparisons with Unicorn) all of that lands at the
// block's end instead, and a failed-condition instruction takes no cycle.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/event_queue.h"
#include "sim/core/guest_memory.h"
#include "sim/core/irq.h"
#include "sim/core/register_bus.h"
#include "sim/core/rom_call.h"
#include "sim/chip/memory_map.h"
#include "sim/core/time.h"
#include "sim/cpu/core_clock.h"
#include "sim/cpu/debug_points.h"
#include "sim/cpu/elf_image.h"
#include "sim/cpu/engine.h"
#include "sim/cpu/exceptions.h"
#include "sim/cpu/fast_forward.h"
#include "sim/cpu/memory_map.h"
#include "sim/cpu/rom_gate.h"
#include "sim/cpu/system_control.h"

namespace nimbo {

// The firmware stopped in a handler that branches to itself, or the core locked up.
struct Halt {
    enum class Kind { kHandler, kLockup };
    Kind kind = Kind::kHandler;
    std::string handler;     // symbol name of the handler, or its address in hex ("lockup")
    unsigned exception = 0;  // the exception being handled (0 if none)
    SimTime time = 0;        // when the handler was entered
    std::string cause;       // what led there, e.g. the fault, when known
    std::string message() const;
};

// Why a fault was raised, kept for messages.
struct FaultRecord {
    std::string reason;
    std::uint32_t pc = 0;
    SimTime time = 0;
};

// Watches exception entry and return (statistics, traces). Called off the fast path only.
class CpuListener {
  public:
    virtual ~CpuListener() = default;
    virtual void exception_entered(unsigned /*number*/, SimTime /*time*/) {}
    virtual void exception_returned(unsigned /*number*/, SimTime /*time*/) {}
    // Idle fast-forward counted `instructions` of an idle loop from `from` to `to` instead of
    // running them.
    virtual void idle_skipped(SimTime /*from*/, SimTime /*to*/, std::uint64_t /*instructions*/) {}
};

class Cpu final : public GuestMemory, public ExceptionSink, private RegisterFile {
  public:
    static constexpr std::uint32_t kFlashBase = MemoryMap::kFlashBase;
    static constexpr std::uint32_t kFlashSize = MemoryMap::kFlashSize;
    static constexpr std::uint32_t kSramBase = MemoryMap::kSramBase;
    static constexpr std::uint32_t kSramSize = MemoryMap::kSramSize;
    static constexpr std::uint32_t kRomBase = MemoryMap::kRomBase;
    static constexpr std::uint32_t kRomSize = MemoryMap::kRomSize;
    static constexpr std::uint32_t kRomApiTable = MemoryMap::kRomApiTable;
    static constexpr std::uint32_t kRomGroups = MemoryMap::kRomGroups;
    static constexpr std::uint32_t kRomSlots = MemoryMap::kRomSlots;
    static constexpr std::uint32_t kRomGroupTables = MemoryMap::kRomGroupTables;
    static constexpr std::uint32_t kRomStubs = MemoryMap::kRomStubs;
    static constexpr std::uint8_t kSramFill = MemoryMap::kSramFill;

    using RomHandler = RomGate::Handler;
    using CodeHook = std::function<void()>;

    enum class Stop {
        kTime,              // the requested time was reached
        kHalted,            // the firmware halted (see halt())
        kBreakpoint,        // PC reached a breakpoint address (not yet executed)
        kInstructionLimit,  // the requested number of instructions ran
        kStopRequested,     // request_stop() was called from a hook or listener
        kWatchpoint,        // a watched address was accessed (watch_hit()); the instruction that
                            // did it runs again, whole, when the run continues
    };

    // What a watchpoint watches for, and what it saw (debug_points.h).
    using WatchKind = nimbo::WatchKind;
    using WatchHit = nimbo::WatchHit;

    // Loads `image` into flash (and SRAM, for segments placed there) and resets the core. An image
    // that does not fit the memory map is an InputError. `engine` chooses the engine and how it
    // counts instructions (the public-API fallback only for tests of it).
    Cpu(EventQueue& queue, const ElfImage& image, EngineChoice engine = {});
    ~Cpu() override;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void set_rom_handler(RomHandler handler) { rom_.set_handler(std::move(handler)); }
    // The peripheral region: the firmware's loads and stores in `bus`'s pages go to it (it must
    // outlive the Cpu); an address of the region outside them stays a bus fault. Once, before the
    // first run.
    void set_register_bus(RegisterBus& bus);
    // The system clock from now on; cycles already run keep their time.
    void set_clock_hz(std::uint64_t hz);
    std::uint64_t clock_hz() const { return clock_.hz(); }

    // Power-on reset: SRAM filled with kSramFill, SP from vector 0, PC from vector 1, nothing
    // pending or active. Flash keeps the image.
    void reset();

    // Runs until virtual time reaches `until`, or one of the other stops. May be called again to
    // continue; after a halt the core keeps spinning in the handler (time passes, nothing runs).
    Stop run(SimTime until);
    // Runs exactly `count` instructions (or stops earlier for another reason).
    Stop step(std::uint64_t count);
    // Runs until virtual time reaches `until` or `instructions` instructions have run since reset,
    // whichever comes first (or another stop).
    Stop run_to(SimTime until, std::uint64_t instructions);
    // From a hook or listener: end the current run at the next instruction boundary.
    void request_stop() { stop_requested_ = true; }

    SimTime now() const;
    std::uint64_t cycles() const;
    std::uint64_t instructions() const;

    const std::optional<Halt>& halt() const { return halt_; }
    const std::optional<FaultRecord>& last_fault() const { return last_fault_; }
    const ElfImage& image() const { return image_; }

    // Registers: 0-12 r0-r12, 13 sp, 14 lr, 15 pc, 16 xpsr, then the special ones of Reg.
    std::uint32_t reg(unsigned index) const override;
    void set_reg(unsigned index, std::uint32_t value) override;
    CoreRegisters core() const override;
    void set_core(const CoreRegisters& r) override;
    // S0-S31 and FPSCR (RegisterFile's numbering).
    std::uint32_t fp_reg(unsigned index) const override;
    void set_fp_reg(unsigned index, std::uint32_t value) override;
    std::uint32_t primask() const { return reg(kRegPrimask); }
    std::uint32_t control() const { return reg(kRegControl); }
    std::uint32_t ipsr() const { return reg(kRegXpsr) & 0x1ff; }
    std::uint32_t cpacr() const { return scs_.cpacr(); }
    // SysTick's registers are `systick`'s; ITM stimulus port 0's bytes go to `out`.
    void attach_systick(RegisterBlock* systick) { scs_.attach_systick(systick); }
    void set_itm_output(std::function<void(std::uint8_t)> out) {
        scs_.set_itm_output(std::move(out));
    }
    // AIRCR.SYSRESETREQ: `request` is called from the write, whose instruction ends the run; it
    // resets the system (and the core) before the next instruction.
    void on_system_reset_request(std::function<void()> request) {
        scs_.set_reset_request(std::move(request));
    }
    // FPU register `index`: 0-15 d0-d15, 16 fpscr.
    static constexpr unsigned kFpuRegs = Engine::kFpuRegs;
    std::uint64_t fpu_reg(unsigned index) const { return engine_->fpu_reg(index); }
    void set_fpu_reg(unsigned index, std::uint64_t value) { engine_->set_fpu_reg(index, value); }

    // GuestMemory: flash and ROM read-only, SRAM read-write, the system and peripheral registers
    // as a debugger sees them (peeks: reads without side effects, writes only to the system
    // registers); anything else throws GuestFault.
    std::uint8_t read8(std::uint32_t address) override {
        return is_register(address) ? static_cast<std::uint8_t>(register_peek(address, 1))
                                    : memory_.read8(address);
    }
    std::uint32_t read32(std::uint32_t address) override {
        return is_register(address) ? register_peek(address, 4) : memory_.read32(address);
    }
    void write8(std::uint32_t address, std::uint8_t value) override {
        is_ppb(address) ? ppb_poke(address, 1, value) : memory_.write8(address, value);
    }
    void write32(std::uint32_t address, std::uint32_t value) override {
        is_ppb(address) ? ppb_poke(address, 4, value) : memory_.write32(address, value);
    }
    std::uint16_t read16(std::uint32_t address) { return memory_.read16(address); }
    void write16(std::uint32_t address, std::uint16_t value) { memory_.write16(address, value); }
    // Direct view of SRAM for observers (stack scan, watches).
    const std::vector<std::uint8_t>& sram() const { return memory_.sram(); }

    // ExceptionSink: taken at the next instruction boundary when its priority allows.
    void set_pending(unsigned number) override;
    void set_line(unsigned number, bool asserted) override;
    bool is_pending(unsigned number) const { return exceptions_.is_pending(number); }
    // Makes `number` pending once exactly `count` instructions have run since reset, that is,
    // before instruction count + 1 (for exploring interleavings).
    void pend_at_instruction(std::uint64_t count, unsigned number);
    // Makes the core fault at the next instruction boundary, as a failed bus access would (an
    // imprecise BusFault, a HardFault unless SHCSR enables it); `reason` appears in the halt
    // message.
    void force_fault(const std::string& reason);

    // Stops before executing the instruction at `address` (bit 0 ignored).
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address) { debug_.remove_breakpoint(address); }
    // Calls `hook` each time the instruction at `address` is about to run. Slows the whole run
    // (every instruction then takes the engine's hook path): for tests and watches only.
    void add_code_hook(std::uint32_t address, CodeHook hook);

    // Stops before the access of an instruction that reads or writes [address, address + length)
    // as `kind` asks. A watchpoint takes every load and store of the engine off its fast path
    // while it is set (the engine's memory hooks are global, even when limited to a range).
    void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
        debug_.add_watchpoint(address, length, kind);
    }
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
        debug_.remove_watchpoint(address, length, kind);
    }
    // The access of the last Stop::kWatchpoint.
    const std::optional<WatchHit>& watch_hit() const { return debug_.watch_hit(); }

    // Writes `size` bytes into flash at `address` (a debugger's load) and drops the engine's
    // translations of that range. GuestFault when the range is not inside flash.
    void program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t size);

    void add_listener(CpuListener* listener) { listeners_.push_back(listener); }

    // Idle fast-forward (on by default): a loop that stores nothing and comes back to the same
    // registers after one pass spins the same way until the next event, so whole passes up to it
    // are counted instead of run (idle.h). ROM calls that complete at once are served without
    // ending the engine's run. Instruction counts, times and the state at every event stay
    // exactly those of a run without these shortcuts. Fast-forward is off while watchpoints on
    // loads are set (an idle loop stores nothing, so write watchpoints may stay); with breakpoints
    // or code hooks, ROM calls end the engine's run and no loop through a breakpoint or a hooked
    // instruction is skipped.
    void set_idle_skip(bool on) { idle_.set_enabled(on); }
    std::uint64_t idle_skipped() const { return idle_.skipped(); }
    // True when the engine counts through its public API (an engine other than the one tested).
    bool public_counting() const { return engine_->public_counting(); }

    // Group-table pointer address and slot of a ROM stub, if `address` is one.
    static std::optional<RomCall> stub_call(std::uint32_t address) {
        return MemoryMap::stub_call(address);
    }
    static std::uint32_t stub_address(std::uint32_t group_pointer, std::uint32_t slot) {
        return MemoryMap::stub_address(group_pointer, slot);
    }

  private:
    // What the core does between instructions: runs them, sleeps (WFI, WFE, SLEEPONEXIT), waits
    // for a ROM call that blocks until wait_until_, or is locked up (nothing runs any more).
    enum class Activity { kRunning, kSleeping, kWaiting, kLocked };

    void map_memory();
    // The run loop and its steps.
    Stop run_loop(SimTime until, std::uint64_t instruction_goal);
    void pend_due();
    std::optional<Stop> stop_at_boundary(SimTime until, std::uint64_t instruction_goal);
    void pass_time(SimTime until, SimTime horizon);
    void run_chunk(std::uint32_t pc, SimTime horizon, std::uint64_t instruction_goal);
    bool resume_from_stop(std::uint32_t pc);
    std::uint64_t chunk_length(SimTime horizon, std::uint64_t instruction_goal) const;
    bool take_pending();
    // Ends the engine's run when `number`, just made pending from a hook, is to be taken now.
    void stop_for(unsigned number);
    // One engine run and how it ended.
    void execute(std::uint64_t count);
    void finish_run(const EngineStop& s);
    void stopped_early(const EngineStop& s);
    void breakpoint_instruction(std::uint32_t pc);
    void sleep(bool for_event);
    bool wakes();
    void supervisor_call(std::uint32_t pc);
    // Exceptions, faults, halt and lockup.
    void take_exception(unsigned number, std::uint32_t return_address,
                        std::optional<std::uint32_t> chained_lr = std::nullopt);
    void return_from_exception(std::uint32_t exc_return);
    // A fault the core raises: its CFSR bit (none: a HardFault of its own, with `hfsr`), the
    // address a bus fault concerns. An asynchronous one (an imprecise bus fault) waits, pending,
    // while its enabled handler cannot preempt.
    struct Fault {
        Fault() = default;
        explicit Fault(std::uint32_t status, std::optional<std::uint32_t> at = std::nullopt)
            : cfsr(status), address(at) {}
        static Fault hard(std::uint32_t hfsr_bits) {
            Fault f;
            f.hfsr = hfsr_bits;
            return f;
        }
        std::uint32_t cfsr = 0;
        std::optional<std::uint32_t> address;
        std::uint32_t hfsr = 0;
        bool asynchronous = false;
        // Raised by an exception's own stacking: where no handler preempts, it is only recorded
        // (the handler entered runs).
        bool stacking = false;
        // Taken without stacking a frame, LR this value (an exception return that failed).
        std::optional<std::uint32_t> chained_lr;
    };
    void fault(const std::string& reason, std::uint32_t return_address, const Fault& f);
    bool apply_core_settings();
    void lockup(const std::string& reason);
    bool is_self_branch(std::uint32_t pc) const;
    std::string name_of(std::uint32_t address) const;
    // ROM calls: at an instruction boundary, and inside the engine's run.
    void rom_call(std::uint32_t pc);
    void finish_rom_call(std::uint32_t pc, const RomOutcome& out);
    Engine::TrapAction trap(std::uint32_t pc);
    bool chunk_must_end() const;
    // Idle fast-forward.
    bool fast_forward_allowed() const;
    bool shortcuts_allowed() const;
    bool fast_forward(std::uint32_t pc, std::uint64_t budget);
    void probe(CoreRegisters r, std::uint64_t budget);
    void skip(const CoreRegisters& r, std::uint64_t count);
    // The private peripheral bus: the firmware's accesses, and a debugger's.
    std::uint32_t scs_read(std::uint32_t address, unsigned size);
    void scs_write(std::uint32_t address, unsigned size, std::uint32_t value);
    void scs_refused(const GuestFault& f);
    void scs_limit(const char* access, std::uint32_t address);
    void scs_error(std::exception_ptr error);
    static bool is_ppb(std::uint32_t address) {
        return address >= SystemControl::kPpbBase && address < SystemControl::kPpbEnd;
    }
    static bool is_register(std::uint32_t address) {
        return is_ppb(address) ||
               (address >= chip::kPeripheralBase && address < chip::kPeripheralEnd);
    }
    std::uint32_t register_peek(std::uint32_t address, unsigned size);
    void ppb_poke(std::uint32_t address, unsigned size, std::uint32_t value);
    // The peripheral region's pages (set_register_bus).
    std::uint32_t peripheral_read(std::uint32_t address, unsigned size);
    void peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value);
    void peripheral_failed(std::uint32_t address);
    // The peripheral region's bit-band alias: the word at kPeripheralBitBand + 32 n + 4 b is bit b
    // of the byte at kPeripheralBase + n, read and written through the register bus (a write is a
    // read-modify-write of the register, at the size of the alias access).
    std::uint32_t peripheral_bit_read(std::uint32_t alias, unsigned size);
    void peripheral_bit_write(std::uint32_t alias, unsigned size, std::uint32_t value);
    // The register the alias word names, its bit, or nullopt (and a bus fault) where no page is.
    std::optional<std::pair<std::uint32_t, unsigned>> bit_target(std::uint32_t alias, unsigned size,
                                                                 bool write);

    EventQueue& queue_;
    ElfImage image_;
    MemoryMap memory_;
    std::unique_ptr<Engine> engine_;
    ExceptionModel exceptions_;
    CoreClock clock_;
    SystemControl scs_;
    RegisterBus* bus_ = nullptr;
    std::vector<bool> bus_pages_;  // per 4 KiB page of the peripheral region: the bus answers
    RomGate rom_;
    DebugPoints debug_;
    FastForward idle_;
    std::vector<CpuListener*> listeners_;

    // The run's state between instructions.
    Activity activity_ = Activity::kRunning;
    bool sleep_for_event_ = false;  // asleep in WFE (else WFI or SLEEPONEXIT)
    SimTime wait_until_ = 0;
    std::optional<Halt> halt_;
    bool halt_reported_ = false;
    std::optional<FaultRecord> last_fault_;
    // Taken at the next instruction boundary.
    std::optional<std::pair<std::string, Fault>> forced_fault_;
    std::optional<std::string> refused_;  // why a system register access was refused
    bool stop_requested_ = false;
    std::multimap<std::uint64_t, unsigned> pend_at_;  // pend_at_instruction()

    // The engine run under way (read by the callbacks).
    SimTime chunk_horizon_ = 0;
    bool chunk_invalid_ = false;  // the clock or a pend point changed: end the chunk
    std::exception_ptr hook_error_;
    // The core registers as the engine holds them, while it does not run (reading the engine's
    // registers one by one is a good part of an exception's cost).
    mutable CoreRegisters core_cache_{};
    mutable bool core_cached_ = false;
};

}  // namespace nimbo
