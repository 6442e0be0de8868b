// The Cortex-M4's priority rules as plain functions: priority grouping by PRIGROUP, the execution
// priority from the active exceptions and the mask registers, the pending exception to take next
// and whether it preempts what runs.
//
// Priorities are numbers where lower is more urgent: reset -3, NMI -2, HardFault -1, every other
// exception the byte of its priority register. The chip implements the top 3 bits of that byte
// (kImplemented); the others read as zero and writes keep only those 3.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbo {

// Exception numbers of the Cortex-M4.
constexpr unsigned kExcReset = 1;
constexpr unsigned kExcNmi = 2;
constexpr unsigned kExcHardFault = 3;
constexpr unsigned kExcMemManage = 4;
constexpr unsigned kExcBusFault = 5;
constexpr unsigned kExcUsageFault = 6;
constexpr unsigned kExcSvc = 11;
constexpr unsigned kExcDebugMonitor = 12;
constexpr unsigned kExcPendSv = 14;
constexpr unsigned kExcSysTick = 15;
constexpr unsigned kExcIrq0 = 16;
constexpr unsigned kIrqCount = 139;  // interrupts of the chip's vector table
constexpr unsigned kExcCount = kExcIrq0 + kIrqCount;

using ExceptionSet = std::bitset<kExcCount>;

namespace priority {

constexpr std::uint8_t kImplemented = 0xE0;  // the 3 priority bits of the chip
constexpr int kNone = 256;                   // below every priority: thread mode, nothing masked

// The group priority of `value`: what decides preemption. PRIGROUP n makes bits n:0 the
// subpriority; the fixed negative priorities have no subpriority.
int group(int value, unsigned prigroup);

// The mask registers as the core holds them.
struct Masks {
    bool primask = false;
    bool faultmask = false;
    std::uint8_t basepri = 0;  // 0: no boost
};

// The priority the core runs at: the group priority of `most_urgent_active` (the lowest priority
// value of the active exceptions, kNone in thread mode), raised by BASEPRI (to its group), PRIMASK
// (to 0) and FAULTMASK (to -1).
int execution(int most_urgent_active, const Masks& masks, unsigned prigroup);

// Of the exceptions in `candidates`, the one to take next: the lowest priority value, and of equal
// values the lowest exception number. `priority_of[n]` is exception n's priority.
std::optional<unsigned> highest(const ExceptionSet& candidates,
                                const std::vector<int>& priority_of);

// Whether an exception of priority `value` preempts a core running at `execution_priority`: its
// group priority is strictly more urgent.
bool preempts(int value, int execution_priority, unsigned prigroup);

}  // namespace priority
}  // namespace nimbo
