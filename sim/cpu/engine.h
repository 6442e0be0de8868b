// The CPU engine behind the board's core, seen through a small interface of our own, with two
// implementations the board chooses from (EngineChoice):
// - our own interpreter of the instruction set (interpreter_engine.cpp, on sim/isa): the board's
//   engine, in nimbo-sim and by default everywhere;
// - Unicorn 2.0.1 (unicorn_engine.cpp, the only code that sees unicorn.h), which translates the
//   firmware's code to host code: the reference the tests compare the interpreter with, in the
//   programs that link nimbo_unicorn_engine only (tests and benches; not nimbo-sim).
// Both give the same runs: the same counts, stops, registers and memory at every stop.
//
// What an engine offers:
// - memory: host buffers mapped at guest addresses, register pages served by callbacks;
// - registers by number (Reg), read one at a time or all core registers at once;
// - run(pc, count): runs at most `count` instructions and says how the run ended (EngineStop), with
//   the number of instructions that completed, exact also when the engine stopped early (a trap,
//   a fault, an exit, a callback);
// - exits (addresses before which a run ends, at no cost while running), code hooks and memory
//   hooks limited to an address range; adding or removing one drops only the translated code of
//   the addresses concerned;
// - a trap handler that sees every BKPT before the run ends and may serve it in place.
//
// IT blocks, as the architecture has them (the interpreter): each instruction of a block is one
// instruction and one cycle, a failed-condition one included, and a run ends wherever its budget,
// an exit or a stop puts it, inside a block too (ITSTATE then in xPSR's EPSR bits; a run started
// there goes on under it). Unicorn's rules (ItRules::kUnicorn), which the interpreter follows on
// request for the tests that compare the two run for run: a run never ends inside a block (a
// budget that ends inside one runs on to the block's end, an exit inside one is passed), and a
// conditional instruction whose condition fails is skipped without being counted.
//
// Counting on Unicorn: Unicorn 2.0.1 keeps the count of a run in a private field; the wrapper finds
// it once per engine and reads it after each run (full speed). Where it cannot be found (another
// engine version), it counts with a code hook over all code, through the public API only: slower,
// the same counts. The interpreter counts by construction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cpu/registers.h"

namespace nimbo {

// An access the memory map refused, as the engine reported it.
struct BadAccess {
    enum class Kind { kFetch, kRead, kWrite };
    Kind kind = Kind::kRead;
    bool mapped = false;  // the address is mapped, but not for this access (a write to flash)
    std::uint32_t address = 0;
    int size = 0;
};

// How a run ended. `executed` counts the instructions that completed.
struct EngineStop {
    enum class Kind {
        kBudget,           // the whole budget ran
        kEarly,            // ended at an exit (or, on Unicorn, after a WFI)
        kBoundary,         // ended after an instruction whose effect the board must see at once (a
                           // mask lowered, a register page that asked to end the run)
        kWfi,              // after a WFI (pc is past it)
        kWfe,              // after a WFE (pc is past it)
        kSev,              // after a SEV (pc is past it)
        kRequested,        // stop() from a callback: the instruction at pc has not run
        kExceptionReturn,  // a branch to an EXC_RETURN value, which is `pc`
        kArmState,         // a branch to an address without the Thumb bit
        kBkpt,             // a BKPT at pc the trap handler did not serve
        kSvc,              // an SVC at pc (not yet counted)
        kUndefined,        // an undefined instruction at pc
        kNoCoprocessor,    // a coprocessor instruction at pc
        kUnaligned,        // an unaligned access at pc
        kDivideByZero,     // a division by zero at pc, with CCR.DIV_0_TRP
        kLazyFp,           // an FP instruction at pc (not run) while CoreSettings::fp_lazy
        kMemoryFault,      // a refused access (see `access`, if the engine said what it was)
        kEngineError,      // the engine failed on the instruction at pc; `detail` says how
        kOther,            // an exception the wrapper does not know; `detail` says which
    };
    Kind kind = Kind::kBudget;
    std::uint64_t executed = 0;
    std::uint32_t pc = 0;
    std::optional<BadAccess> access;
    std::string detail;
};

// How an engine runs IT blocks (see above).
enum class ItRules {
    kArchitecture,  // every instruction of a block counts; runs end inside blocks
    kUnicorn,       // a block runs whole; a failed-condition instruction is not counted
};

// The engines a board can run on.
enum class EngineKind {
    kUnicorn,      // Unicorn 2.0.1, translating the firmware's code to host code (tests only)
    kInterpreter,  // our own interpreter of the instruction set (sim/isa)
};
// "unicorn" or "interpreter".
const char* engine_name(EngineKind kind);
std::optional<EngineKind> engine_named(std::string_view name);
// Whether this program has the engine: the interpreter always, Unicorn where the program links
// nimbo_unicorn_engine.
bool engine_linked(EngineKind kind);

class Engine {
  public:
    enum class Counting {
        kAuto,    // the engine's own counter where found, else the public hook
        kPublic,  // always the public hook (to test the fallback; Unicorn only)
    };
    // What the trap handler wants after a BKPT.
    enum class TrapAction {
        kStop,            // end the run: reported as kBkpt, the BKPT not counted as completed
        kResume,          // served: go on at the pc the handler set
        kResumeThenStop,  // served: end the run before the next instruction (as kBudget)
    };
    using TrapHandler = std::function<TrapAction(std::uint32_t pc)>;
    using MmioRead = std::function<std::uint32_t(std::uint32_t address, unsigned size)>;
    using MmioWrite =
        std::function<void(std::uint32_t address, unsigned size, std::uint32_t value)>;
    using CodeHook = std::function<void(std::uint32_t address)>;
    using MemoryHook =
        std::function<void(std::uint32_t address, unsigned size, std::uint32_t value)>;
    using HookId = std::uint64_t;

    // A Cortex-M4 engine of `kind` with nothing mapped. Throws EmulatorLimit when the engine cannot
    // be opened as one or is not linked in, InputError when the process lacks the address space
    // it needs.
    // Unicorn always runs by ItRules::kUnicorn; `it_rules` is the interpreter's.
    static std::unique_ptr<Engine> create(EngineKind kind, Counting counting = Counting::kAuto,
                                          ItRules it_rules = ItRules::kArchitecture);
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // True when counting through the public hook (slower).
    virtual bool public_counting() const { return false; }
    // The rules it runs IT blocks by.
    virtual ItRules it_rules() const = 0;

    // Host memory at a guest address. Everything is mapped before the first register access or
    // run.
    virtual void map(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable,
                     bool executable) = 0;
    virtual void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read,
                          MmioWrite write) = 0;

    virtual std::uint32_t reg(unsigned r) const = 0;
    virtual void set_reg(unsigned r, std::uint32_t value) = 0;
    virtual CoreRegisters core_registers() const = 0;
    virtual void set_core_registers(const CoreRegisters& values) = 0;
    // FPU registers: 0-15 d0-d15, 16 fpscr.
    static constexpr unsigned kFpuRegs = 17;
    virtual std::uint64_t fpu_reg(unsigned index) const = 0;
    virtual void set_fpu_reg(unsigned index, std::uint64_t value) = 0;

    void set_trap_handler(TrapHandler handler) { trap_handler_ = std::move(handler); }
    virtual EngineStop run(std::uint32_t pc, std::uint64_t count) = 0;
    // Inside a run: instructions completed so far (from a callback, before the current one).
    virtual std::uint64_t executed_so_far() const = 0;
    bool running() const { return running_; }
    // From a callback: end the run before the next instruction.
    virtual void stop() = 0;
    // From the trap handler: end the run after at most `count` more instructions. From a register
    // page's callback, `count` 0: end it once the instruction under way has completed.
    virtual void limit_remaining(std::uint64_t count) = 0;
    // Clears the local exclusive monitor, as exception entry and return do (an engine without
    // one ignores it).
    virtual void clear_exclusive() {}

    // Runs end before the instruction at each of `addresses`.
    virtual void set_exits(const std::set<std::uint32_t>& addresses) = 0;
    virtual HookId add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook hook) = 0;
    // Every load (write = false) or store (write = true) that starts in [begin, end]. Any memory
    // hook slows every access of the whole run: for watches only.
    virtual HookId add_memory_hook(std::uint32_t begin, std::uint32_t end, bool write,
                                   MemoryHook hook) = 0;
    virtual void remove_hook(HookId id) = 0;
    // Drops decoded or translated code of [begin, end): needed after the host changed code bytes.
    virtual void invalidate(std::uint32_t begin, std::uint32_t end) = 0;

    // The system control space's settings the instructions obey (CoreSettings). False where the
    // engine cannot follow them (Unicorn: its FPU is always on, it never traps and never stops
    // for a lazy preservation).
    virtual bool set_core_settings(const CoreSettings& /*settings*/) { return false; }
    // From a register page's callback: the access under way faults as a precise bus fault (a
    // kMemoryFault stop at its instruction, nothing of it done). False where the engine cannot.
    virtual bool refuse_access() { return false; }

  protected:
    Engine() = default;

    TrapHandler trap_handler_;
    bool running_ = false;
};

// For the Unicorn engine's library, as the program starts: Engine::create makes Unicorn engines
// with `factory` from then on.
using EngineFactory = std::unique_ptr<Engine> (*)(Engine::Counting counting);
void provide_unicorn_engine(EngineFactory factory);

// The engine a board runs on, and how it counts.
struct EngineChoice {
    EngineKind kind = EngineKind::kInterpreter;
    Engine::Counting counting = Engine::Counting::kAuto;
    // The interpreter's (Unicorn's are always its own): ItRules::kUnicorn for a test that
    // compares it with Unicorn run for run.
    ItRules it_rules = ItRules::kArchitecture;
};

}  // namespace nimbo
