// The CPU engine behind the board's core: a Cortex-M4 instruction set emulator (Unicorn) seen
// through a small interface of our own. This header and engine.cpp are the only code that knows
// the engine; everything else in the board is plain C++.
//
// What the wrapper offers:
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
// Counting: Unicorn 2.0.1 keeps the count of a run in a private field; the wrapper finds it once
// per engine and reads it after each run (full speed). Where it cannot be found (another engine
// version), it counts with a code hook over all code, through the public API only: slower, the
// same counts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/cpu/registers.h"

struct uc_struct;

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
        kEarly,            // ended at an exit or after a WFI
        kRequested,        // stop() from a callback: the instruction at pc has not run
        kExceptionReturn,  // a branch to an EXC_RETURN value, which is `pc`
        kArmState,         // a branch to an address without the Thumb bit
        kBkpt,             // a BKPT at pc the trap handler did not serve
        kSvc,              // an SVC at pc (not yet counted)
        kUndefined,        // an undefined instruction at pc
        kNoCoprocessor,    // a coprocessor instruction at pc
        kUnaligned,        // an unaligned access at pc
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

class Engine {
  public:
    enum class Counting {
        kAuto,    // the engine's own counter where found, else the public hook
        kPublic,  // always the public hook (to test the fallback)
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

    // A Cortex-M4 engine with nothing mapped. Throws EmulatorLimit when the engine cannot be
    // opened as one.
    explicit Engine(Counting counting = Counting::kAuto);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine's version as "major.minor.patch", and the one this build was checked against.
    static std::string version();
    static constexpr const char* kTestedVersion = "2.0.1";
    // True when counting through the public hook (slower).
    bool public_counting() const { return public_counting_; }

    void map(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable,
             bool executable);
    void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read, MmioWrite write);

    std::uint32_t reg(unsigned r) const;
    void set_reg(unsigned r, std::uint32_t value);
    CoreRegisters core_registers() const;
    // FPU registers: 0-15 d0-d15, 16 fpscr.
    static constexpr unsigned kFpuRegs = 17;
    std::uint64_t fpu_reg(unsigned index) const;
    void set_fpu_reg(unsigned index, std::uint64_t value);
    void set_core_registers(const CoreRegisters& values);

    void set_trap_handler(TrapHandler handler) { trap_handler_ = std::move(handler); }
    EngineStop run(std::uint32_t pc, std::uint64_t count);
    // Inside a run: instructions completed so far (from a callback, before the current one).
    std::uint64_t executed_so_far() const;
    bool running() const { return running_; }
    // From a callback: end the run before the next instruction.
    void stop();
    // From a callback: end the run after at most `count` more instructions.
    void limit_remaining(std::uint64_t count);

    // Runs end before the instruction at each of `addresses`.
    void set_exits(const std::set<std::uint32_t>& addresses);
    HookId add_code_hook(std::uint32_t begin, std::uint32_t end, CodeHook hook);
    // Every load (write = false) or store (write = true) in [begin, end]. Any memory hook slows
    // every access of the whole run: for watches only.
    HookId add_memory_hook(std::uint32_t begin, std::uint32_t end, bool write, MemoryHook hook);
    void remove_hook(HookId id);
    // Drops translated code of [begin, end): needed after the host changed code bytes.
    void invalidate(std::uint32_t begin, std::uint32_t end);

  private:
    struct Hook;
    friend struct EngineCallbacks;

    std::uint64_t counter() const;
    std::uint64_t limit() const;
    void record_bad_access(int type, std::uint64_t address, int size);

    uc_struct* uc_ = nullptr;
    bool public_counting_ = false;
    std::size_t counter_offset_ = 0;
    std::uint64_t public_counter_ = 0;
    std::uint64_t public_limit_ = 0;
    bool translated_ = false;  // some code has been translated since the last flush
    std::set<std::uint32_t> exits_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_ranges_;  // executable mappings
    std::map<HookId, std::unique_ptr<Hook>> hooks_;
    HookId next_hook_ = 1;
    TrapHandler trap_handler_;
    std::vector<std::unique_ptr<Hook>> mmio_;

    // The run under way.
    bool running_ = false;
    bool stop_requested_ = false;
    bool trapped_ = false;
    std::uint32_t trap_number_ = 0;
    std::uint32_t trap_pc_ = 0;
    std::optional<BadAccess> bad_access_;
};

}  // namespace nimbo
