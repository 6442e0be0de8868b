// The board's Cortex-M4 core: the only code that knows the CPU engine (Unicorn).
//
// The Cpu owns the memory map of the chip as the firmware sees it:
//
//   0x00000000  flash, 256 KiB, read-only to the firmware (the image is "flashed" at load time)
//   0x01000000  ROM: the API table (group-table pointers at 0x01000010 + 4 n), the group tables and
//               one stub `bkpt #0; bx lr` per slot; a stub hit is handed to the ROM handler
//   0x20000000  SRAM, 32 KiB
//   0xE000E000  system control space: CPACR is a real register, CPUID reads as an M4 r0p1; any
//               other register is an emulator limit
//
// Everything else, and in particular the peripheral region 0x40000000-0x400FFFFF (all peripheral
// access goes through the ROM), faults. Faults, undefined instructions and ROM calls that fault
// enter the firmware's HardFault handler as on the chip.
//
// Time: every instruction takes one cycle; virtual time is the cycle count at the current system
// clock (set_clock_hz). The Cpu runs the engine in chunks that end at the next event of the
// EventQueue, so an exception made pending by an event is taken at the next instruction boundary.
// A ROM call that blocks (RomOutcome::kWait) lets time pass without instructions; an exception
// that falls due meanwhile is entered with the stacked PC at the stub, so the call is issued again
// after the handler returns.
#pragma once

#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/core/event_queue.h"
#include "sim/core/guest_memory.h"
#include "sim/core/irq.h"
#include "sim/core/time.h"
#include "sim/cpu/elf_image.h"
#include "sim/core/rom_call.h"

struct uc_struct;

namespace nimbo {

// Exception numbers of the Cortex-M4.
constexpr unsigned kExcNmi = 2;
constexpr unsigned kExcHardFault = 3;
constexpr unsigned kExcSvc = 11;
constexpr unsigned kExcPendSv = 14;
constexpr unsigned kExcSysTick = 15;
constexpr unsigned kExcIrq0 = 16;
constexpr unsigned kExcCount = 16 + 139;

// The firmware stopped in a handler that branches to itself (or the core locked up).
struct Halt {
    std::string handler;     // symbol name of the handler, or its address in hex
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

class Cpu final : public GuestMemory, public ExceptionSink {
  public:
    static constexpr std::uint32_t kFlashBase = 0x00000000;
    static constexpr std::uint32_t kFlashSize = 256 * 1024;
    static constexpr std::uint32_t kSramBase = 0x20000000;
    static constexpr std::uint32_t kSramSize = 32 * 1024;
    static constexpr std::uint32_t kRomBase = 0x01000000;
    static constexpr std::uint32_t kRomSize = 64 * 1024;
    static constexpr std::uint32_t kRomApiTable = 0x01000010;  // group-table pointer n at +4 n
    static constexpr std::uint32_t kRomGroups = 32;
    static constexpr std::uint32_t kRomSlots = 64;
    static constexpr std::uint32_t kRomGroupTables = 0x01000100;  // group n's table at + 256 n
    static constexpr std::uint32_t kRomStubs = 0x01002100;        // stub (n, s) at + 4 (64 n + s)
    static constexpr std::uint32_t kScsBase = 0xE000E000;
    static constexpr std::uint32_t kCpacr = 0xE000ED88;
    static constexpr std::uint32_t kCpuid = 0xE000ED00;
    // What SRAM holds at reset (the chip's SRAM is undefined at power-up; a pattern makes a missing
    // initialisation visible and lets the stack high-water mark be measured).
    static constexpr std::uint8_t kSramFill = 0xA5;

    using RomHandler = std::function<RomOutcome(const RomCall&)>;
    using CodeHook = std::function<void()>;

    enum class Stop {
        kTime,              // the requested time was reached
        kHalted,            // the firmware halted (see halt())
        kBreakpoint,        // PC reached a breakpoint address (not yet executed)
        kInstructionLimit,  // the requested number of instructions ran
        kStopRequested,     // request_stop() was called from a hook or listener
    };

    // Loads `image` into flash (and SRAM, for segments placed there) and resets the core. An image
    // that does not fit the memory map is an InputError.
    Cpu(EventQueue& queue, const ElfImage& image);
    ~Cpu() override;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void set_rom_handler(RomHandler handler) { rom_ = std::move(handler); }
    // The system clock from now on; cycles already run keep their time.
    void set_clock_hz(std::uint64_t hz);
    std::uint64_t clock_hz() const { return hz_; }

    // Power-on reset: SRAM filled with kSramFill, SP from vector 0, PC from vector 1, nothing
    // pending or active. Flash keeps the image.
    void reset();

    // Runs until virtual time reaches `until`, or one of the other stops. May be called again to
    // continue; after a halt the core keeps spinning in the handler (time passes, nothing runs).
    Stop run(SimTime until);
    // Runs exactly `count` instructions (or stops earlier for another reason).
    Stop step(std::uint64_t count);
    // From a hook or listener: end the current run at the next instruction boundary.
    void request_stop() { stop_requested_ = true; }

    SimTime now() const;
    std::uint64_t cycles() const;
    std::uint64_t instructions() const;

    const std::optional<Halt>& halt() const { return halt_; }
    const std::optional<FaultRecord>& last_fault() const { return last_fault_; }
    const ElfImage& image() const { return image_; }

    // Registers: 0-12 r0-r12, 13 sp, 14 lr, 15 pc, 16 xpsr; primask and control apart.
    std::uint32_t reg(unsigned index) const;
    void set_reg(unsigned index, std::uint32_t value);
    std::uint32_t primask() const;
    std::uint32_t control() const;
    std::uint32_t ipsr() const { return reg(16) & 0x1ff; }
    std::uint32_t cpacr() const { return cpacr_; }

    // GuestMemory: flash and ROM read-only, SRAM read-write; anything else throws GuestFault.
    std::uint8_t read8(std::uint32_t address) override;
    std::uint32_t read32(std::uint32_t address) override;
    void write8(std::uint32_t address, std::uint8_t value) override;
    void write32(std::uint32_t address, std::uint32_t value) override;
    std::uint16_t read16(std::uint32_t address);
    void write16(std::uint32_t address, std::uint16_t value);
    // Direct view of SRAM for observers (stack scan, watches).
    const std::vector<std::uint8_t>& sram() const { return sram_; }

    // ExceptionSink: taken at the next instruction boundary when its priority allows.
    void set_pending(unsigned number) override;
    bool is_pending(unsigned number) const { return pending_.test(number); }
    // Makes `number` pending once exactly `count` instructions have run since reset, that is,
    // before instruction count + 1 (for exploring interleavings).
    void pend_at_instruction(std::uint64_t count, unsigned number);
    // Makes the core fault (HardFault) at the next instruction boundary, as a failed bus access
    // would; `reason` appears in the halt message.
    void force_fault(const std::string& reason);

    // Stops before executing the instruction at `address` (bit 0 ignored).
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    // Calls `hook` each time the instruction at `address` is about to run. Slows the whole run
    // (every instruction then takes the engine's hook path): for tests and watches only.
    void add_code_hook(std::uint32_t address, CodeHook hook);

    void add_listener(CpuListener* listener) { listeners_.push_back(listener); }

    // Idle fast-forward (on by default): a loop that stores nothing and comes back to the same
    // registers after one pass spins the same way until the next event, so whole passes up to it
    // are counted instead of run. Instruction counts, times and the state at every event stay
    // exactly those of a run without it. Off while breakpoints are set; a loop through an
    // instruction with a code hook is never skipped.
    void set_idle_skip(bool on) { idle_skip_ = on; }
    std::uint64_t idle_skipped() const { return idle_skipped_; }

    // Group-table pointer address and slot of a ROM stub, if `address` is one.
    static std::optional<RomCall> stub_call(std::uint32_t address);
    static std::uint32_t stub_address(std::uint32_t group_pointer, std::uint32_t slot);

  private:
    struct HookData {
        Cpu* cpu = nullptr;
        CodeHook fn;
    };

    void map_memory();
    void load_image();
    void build_rom();
    Stop run_loop(SimTime until, std::uint64_t instruction_goal);
    void execute(std::uint64_t count);
    void account(std::uint64_t executed);
    void advance_to(SimTime t);
    std::uint64_t cycles_until(SimTime t) const;
    void sync_events();
    bool take_pending();
    void enter_exception(unsigned number, std::uint32_t return_address);
    void return_from_exception(std::uint32_t exc_return);
    void rom_call(std::uint32_t pc);
    void fault(const std::string& reason, std::uint32_t return_address);
    void lockup(const std::string& reason);
    int execution_priority() const;
    static int priority(unsigned number);
    bool is_self_branch(std::uint32_t pc);
    std::string name_of(std::uint32_t address) const;
    void update_exits();
    void flush_translations();
    std::uint64_t engine_counter() const;
    void stop_engine();
    void scs_limit(uc_struct* uc, const char* access, std::uint32_t address);
    std::uint8_t* locate(std::uint32_t address, std::uint32_t size, bool write);
    std::uint16_t read16_or(std::uint32_t address);
    bool idle_instruction(std::uint32_t pc);
    bool skip_idle_loop(std::uint64_t budget);

    friend struct CpuCallbacks;  // the engine's callbacks (cpu.cpp)

    EventQueue& queue_;
    ElfImage image_;
    uc_struct* uc_ = nullptr;
    RomHandler rom_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<std::uint8_t> rom_mem_;
    std::vector<const ElfImage::Segment*> sram_segments_;  // written into SRAM at every reset
    std::uint32_t cpacr_ = 0;
    std::size_t counter_offset_ = 0;
    bool translated_ = false;  // the engine may hold translated code of the firmware

    // Time: cycles_ since reset; at base_cycles_ the time was base_time_, at hz_ since then.
    std::uint64_t cycles_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t base_cycles_ = 0;
    SimTime base_time_ = 0;
    std::uint64_t hz_ = 16'000'000;

    std::bitset<kExcCount> pending_;
    std::vector<unsigned> active_;  // innermost last
    std::multimap<std::uint64_t, unsigned> pend_at_;
    std::optional<std::string> forced_fault_;
    std::optional<Halt> halt_;
    bool halt_reported_ = false;
    bool locked_ = false;    // locked up: nothing runs any more
    bool sleeping_ = false;  // in WFI until an exception
    bool waiting_ = false;   // a ROM call blocks until wait_until_
    SimTime wait_until_ = 0;
    std::optional<FaultRecord> last_fault_;
    bool stop_requested_ = false;
    bool idle_skip_ = true;
    std::uint64_t idle_skipped_ = 0;  // instructions counted by idle fast-forward
    SimTime idle_probe_horizon_ = 0;  // the horizon of the last probe for an idle loop

    // State of the engine run under way (read by the callbacks).
    bool in_engine_ = false;
    bool stopped_by_hook_ = false;  // a callback stopped the engine before an instruction ran
    bool trapped_ = false;
    std::uint32_t trap_number_ = 0;
    std::uint32_t trap_pc_ = 0;
    std::string bad_access_;
    std::exception_ptr hook_error_;

    std::set<std::uint32_t> breakpoints_;
    std::optional<std::uint32_t> skip_breakpoint_;  // resuming from this one
    std::vector<std::unique_ptr<HookData>> code_hooks_;
    std::set<std::uint32_t> hooked_;  // addresses with a code hook
    std::vector<CpuListener*> listeners_;
};

}  // namespace nimbo
