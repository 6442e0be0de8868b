// Idle fast-forward: finding a loop that spins the same way until the next event.
//
// A loop is idle when it stores nothing and leaves only through what it loads: then, from a
// state (registers) that comes back after one pass, every further pass repeats that pass exactly
// until an event changes memory, and whole passes up to the next event may be counted instead of
// run. The proof runs the loop instruction by instruction, each one checked before it runs
// (decode_idle), until the registers repeat. A proven loop is kept with the bytes it read (and
// the code it ran, where that is not flash): entered again with the same registers and the same
// bytes, it needs no new proof.
//
// Plain C++: the Cpu runs the instructions, this class decides.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/cpu/memory_map.h"
#include "sim/cpu/registers.h"

namespace nimbo {

// One Thumb instruction as the idle detector sees it.
struct IdleInstruction {
    enum class Kind {
        kNotIdle,  // may store, call, change the stack or the mode, or is not understood
        kPlain,    // register arithmetic, compares, branches, NOP, hints
        kLoad,     // a load of `access` bytes
    };
    Kind kind = Kind::kNotIdle;
    unsigned size = 2;  // bytes of the instruction
    // A load reads at: Align(PC + 4, 4) + offset for a literal; else r[base] + offset, plus
    // r[index] << shift when index >= 0 (a post-indexed load has offset 0).
    bool literal = false;
    unsigned base = 0;
    int index = -1;
    unsigned shift = 0;
    std::int32_t offset = 0;
    unsigned access = 0;
};

// `first` is the halfword at the PC, `second` the one after it (used by 32-bit instructions).
IdleInstruction decode_idle(std::uint16_t first, std::uint16_t second);
// The address a load reads, with the registers before it runs.
std::uint32_t load_address(const IdleInstruction& insn, const CoreRegisters& regs);

// The address after the IT block `address` is a conditional instruction of, if it is one (an
// IT instruction up to 16 bytes before it whose block covers it). An engine that runs a block
// whole (ItRules::kUnicorn) never stops inside it, so a stop asked for there moves to its end.
std::optional<std::uint32_t> it_block_end(const MemoryMap& memory, std::uint32_t address);

class IdleDetector {
  public:
    // A proof gives up after this many instructions without a repeat.
    static constexpr unsigned kMaxPeriod = 32;

    explicit IdleDetector(MemoryMap& memory) : memory_(memory) {}

    // Forgets every proven loop (code or flash changed).
    void clear();
    // The period (instructions per pass) of the proven loop `regs` is a state of, if the bytes it
    // read are still the same.
    std::optional<std::uint64_t> known(const CoreRegisters& regs) const;
    // The state `count` instructions after `regs`, a state of a loop known() (xPSR without its
    // Thumb bit): where the loop will be, without running it.
    CoreRegisters state_after(const CoreRegisters& regs, std::uint64_t count) const;
    // A PC where a proven loop passes: a cheap test before known().
    bool known_pc(std::uint32_t pc) const { return pcs_.count(pc) != 0; }
    std::size_t loops() const { return loops_.size(); }

    // A proof from `regs`.
    void begin(const CoreRegisters& regs);
    // Before running the instruction at regs[15]: false when it is not idle (the proof fails).
    bool before_step(const CoreRegisters& regs);
    // After it ran: the period once the state repeats a state of this proof or of a proven loop.
    std::optional<std::uint64_t> after_step(const CoreRegisters& regs);

  private:
    struct Read {
        std::uint32_t address;
        unsigned size;
        std::uint32_t value;
    };
    struct Loop {
        std::vector<CoreRegisters> states;  // in the order the loop passes them
        std::vector<Read> reads;
    };
    struct Place {
        std::size_t loop;
        std::size_t index;  // in its states
    };
    struct Hash {
        std::size_t operator()(const CoreRegisters& r) const;
    };

    std::optional<std::uint32_t> read(std::uint32_t address, unsigned size) const;
    void remember(std::size_t from);

    MemoryMap& memory_;
    std::vector<Loop> loops_;
    std::unordered_map<CoreRegisters, Place, Hash> states_;
    std::unordered_set<std::uint32_t> pcs_;
    // The entry of states_ known() found last (entries stay in place until clear()).
    mutable const std::pair<const CoreRegisters, Place>* last_found_ = nullptr;

    // The proof under way: the states seen, and per instruction run the bytes it read.
    std::vector<CoreRegisters> seen_;
    std::vector<std::vector<std::pair<std::uint32_t, unsigned>>> step_reads_;
};

}  // namespace nimbo
