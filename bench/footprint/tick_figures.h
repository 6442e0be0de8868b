// What the kernel's tick costs an image, measured on the emulated board with its CAN half fitted
// (one cycle per instruction, so instructions are cycles):
//
// - the SysTick handler from exception entry to exception return, by the number of alarms that
//   expire on the tick (an alarm expires when the tick finds its increment at 1);
// - the tick-to-task latency: from the SysTick entry of a tick that expires alarms to the first
//   instruction of the first task the background loop then runs. The worst case depends on where
//   the tick catches the idle background loop, so each phase of the loop is tried: a fresh board
//   runs to the tick before the expiry, then SysTick is made pending 0, 1, ... kPhases - 1
//   instructions later, and that tick is the one that expires the alarms;
// - the stack high-water mark of a plain run.
//
// Only the application's tables are found by symbol (Alarms for the expiries, Tasks for the task
// entries), so the figures hold for an image whose kernel services were inlined.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/core/time.h"

namespace nimbo::bench {

struct TickFigures {
    struct Span {
        std::uint64_t min = 0, max = 0;  // instructions, over the ticks of the run
    };
    std::map<unsigned, Span> handler;           // by alarms expiring on the tick
    std::map<unsigned, std::uint64_t> latency;  // worst, by alarms expiring on the tick (>= 1)
    std::uint32_t stack_high_water = 0;         // bytes, of stack_size
    std::uint32_t stack_size = 0;
};

// Phases of the idle background loop tried for the latency: more than its pass has instructions.
constexpr unsigned kPhases = 32;

// Runs `elf` for `plain_run` simulated time (from reset) for the handler counts and the stack, and
// the phase sweep for each expiry count seen on a tick. Throws when the image never ticks, or a
// tick that expires an alarm never leads to a task.
TickFigures measure_tick(const std::string& elf, SimTime plain_run);

}  // namespace nimbo::bench
