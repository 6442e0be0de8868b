// The tick at every instruction: one whole background-loop period of an image (from the tick that
// activates its tasks, through the tasks, back to the idle loop), and in it every instruction
// position and the middle of every ROM call that waits, each in its own run with one extra SysTick
// landing exactly there (Cpu::pend_at_instruction, or at that time during the wait).
//
// Every run starts from the same checkpoint (half a tick before the swept tick), in a child
// process forked from it, and checks what must hold whatever the interleaving:
// - the tick handler: every alarm counted down by one (or reloaded when it expires) per SysTick,
//   the kernel's tick count one up, and nothing else changes an alarm between two ticks;
// - tasks run once per activation: every expiry that finds its task suspended is served by exactly
//   one run, within a bound (pin edges on time), and no run comes without one; at the end no task
//   is left ready or running, and the event count is 0;
// - SysTick taken once more than without the extra tick;
// - with a plain extra tick, the output is the one without it: the same pin edge counts, and for
//   the bridge the same text on UART0 and the same frames on the bus.
// An activating extra tick (both alarms set to expire exactly at it) also lands an activation
// there: inside Schedule, a task, TerminateTask or a ROM call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"
#include "sim/core/time.h"

namespace nimbo::sweep {

enum class Program {
    kPinToggle,  // NimboOS_Example (or an image with its tasks): PF2 every 100 ms, PF1 every 1000
    kBridge,     // NimboCANBp_Example, a frame waiting in both controllers at the swept tick
};

enum class Variant {
    kPlain,       // an extra tick; no alarm expires at it
    kActivating,  // both alarms made to expire exactly at the extra tick
};

struct Position {
    std::uint64_t instruction = 0;  // the tick comes after this many instructions since reset
    std::optional<SimTime> time;    // or at this time, in the middle of a ROM call's wait
    std::string what;               // for messages
};

class TickSweep {
  public:
    // Runs the image once to find the period and its positions; InputError for a bad image or
    // one that lacks the kernel's symbols. Every run on `engine`.
    TickSweep(Program program, const std::string& image,
              EngineKind engine = EngineKind::kInterpreter);
    ~TickSweep();
    TickSweep(const TickSweep&) = delete;
    TickSweep& operator=(const TickSweep&) = delete;

    const std::vector<Position>& positions() const { return positions_; }
    // Instructions from the swept tick's entry to the return of its Schedule call.
    std::uint64_t period_instructions() const { return period_end_ - period_start_; }
    std::size_t waits() const { return waits_; }

    // One run with the extra tick at `p`, in a child process forked from the checkpoint; empty
    // when every check held, else what failed.
    std::string check(const Position& p, Variant v);
    // The same for each of `positions`, up to `jobs` at a time; the results in their order.
    std::vector<std::string> check_all(const std::vector<Position>& positions, Variant v,
                                       unsigned jobs);

  private:
    struct Reference;
    struct Setup;

    std::unique_ptr<Setup> build() const;
    // The run itself, in the child.
    std::string run_here(const Position& p, Variant v);

    Program program_;
    std::string image_;
    EngineKind engine_;
    SimTime tick_ = 0;  // the swept tick, nominally
    SimTime end_ = 0;   // every run ends here
    std::unique_ptr<Setup> checkpoint_;
    std::unique_ptr<Reference> ref_;
    std::vector<Position> positions_;
    std::uint64_t period_start_ = 0;
    std::uint64_t period_end_ = 0;
    std::size_t waits_ = 0;
};

}  // namespace nimbo::sweep
