#include "bench/footprint/tick_figures.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/can_half.h"

namespace nimbo::bench {

namespace {

// AlarmObject and TaskObject as the kernel lays them out (NimboOS.h): increment first in a
// 6-byte alarm, the task function's address first in an 8-byte task.
constexpr std::uint32_t kAlarmSize = 6;
constexpr std::uint32_t kTaskSize = 8;
// Instructions from the swept tick within which a task must start.
constexpr unsigned kStepLimit = 2000;

// A board running `elf` with its CAN half, and what its tables look like at any moment.
class TickBoard final : public CpuListener {
  public:
    explicit TickBoard(const std::string& elf) : board_(elf) {
        board_.add_part<CanHalf>();
        const auto& image = board_.image();
        const auto* alarms = image.symbol("Alarms");
        const auto* tasks = image.symbol("Tasks");
        if (alarms == nullptr || tasks == nullptr) {
            throw std::runtime_error(elf + " has no Alarms or Tasks table");
        }
        alarms_ = alarms->value;
        alarm_count_ = alarms->size / kAlarmSize;
        tasks_ = tasks->value;
        task_count_ = tasks->size / kTaskSize;
        board_.cpu().add_listener(this);
    }

    Board& board() { return board_; }
    Cpu& cpu() { return board_.cpu(); }

    // Alarms that the next tick expires.
    unsigned expiring() {
        unsigned n = 0;
        for (std::uint32_t i = 0; i < alarm_count_; ++i) {
            n += cpu().read16(alarms_ + kAlarmSize * i) == 1u ? 1u : 0u;
        }
        return n;
    }

    // Entry addresses of the tasks, as the task table holds them.
    std::vector<std::uint32_t> task_entries() {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 0; i < task_count_; ++i) {
            v.push_back(cpu().read32(tasks_ + kTaskSize * i) & ~1u);
        }
        return v;
    }

    // Called at each SysTick entry (alarms expiring on it) and return (handler instructions).
    std::function<void(unsigned expiring)> on_entry;
    std::function<void(unsigned expiring, std::uint64_t instructions)> on_return;

    std::uint64_t entered_at = 0;  // instruction count at the last SysTick entry

  private:
    void exception_entered(unsigned number, SimTime) override {
        if (number == kExcSysTick) {
            entered_at = cpu().instructions();
            entering_ = expiring();
            if (on_entry) {
                on_entry(entering_);
            }
        }
    }
    void exception_returned(unsigned number, SimTime) override {
        if (number == kExcSysTick && on_return) {
            on_return(entering_, cpu().instructions() - entered_at);
        }
    }

    Board board_;
    std::uint32_t alarms_ = 0, alarm_count_ = 0, tasks_ = 0, task_count_ = 0;
    unsigned entering_ = 0;
};

// The worst latency over every phase of the idle loop, for ticks that expire `expiries` alarms.
std::uint64_t worst_latency(const std::string& elf, unsigned expiries, SimTime limit) {
    std::uint64_t worst = 0;
    for (unsigned phase = 0; phase < kPhases; ++phase) {
        TickBoard tb(elf);
        // Stop as the tick before the expiring one returns.
        tb.on_return = [&](unsigned, std::uint64_t) {
            if (tb.expiring() == expiries) {
                tb.cpu().request_stop();
            }
        };
        if (tb.board().run_until(limit) != Cpu::Stop::kStopRequested) {
            throw std::runtime_error(elf + ": no tick expires " + std::to_string(expiries) +
                                     " alarms within " + format_time(limit));
        }
        tb.on_return = nullptr;
        // Into the idle loop, then the tick `phase` instructions later.
        tb.board().run_for(10 * kMicrosecond);
        std::optional<unsigned> swept;  // alarms expiring on the first tick from here
        tb.on_entry = [&](unsigned expiring) { swept = swept.value_or(expiring); };
        tb.cpu().pend_at_instruction(tb.cpu().instructions() + phase, kExcSysTick);
        // Single steps to the first task: a breakpoint would cost the engine far more.
        const auto entries = tb.task_entries();
        const auto in_task = [&] {
            return std::find(entries.begin(), entries.end(), tb.cpu().reg(15)) != entries.end();
        };
        for (unsigned n = 0; n < kStepLimit && !in_task(); ++n) {
            if (tb.cpu().step(1) != Cpu::Stop::kInstructionLimit) {
                break;
            }
        }
        if (!in_task() || swept != expiries) {
            throw std::runtime_error(elf + ": the tick " + std::to_string(phase) +
                                     " instructions into the idle loop before an expiry of " +
                                     std::to_string(expiries) + " alarms runs no task");
        }
        worst = std::max(worst, tb.cpu().instructions() - tb.entered_at);
    }
    return worst;
}

}  // namespace

TickFigures measure_tick(const std::string& elf, SimTime plain_run) {
    TickFigures f;
    {
        TickBoard tb(elf);
        tb.on_return = [&](unsigned expiring, std::uint64_t n) {
            auto& span = f.handler.try_emplace(expiring, TickFigures::Span{n, n}).first->second;
            span.min = std::min(span.min, n);
            span.max = std::max(span.max, n);
        };
        tb.board().run_until(plain_run);
        const BoardStats s = tb.board().stats();
        f.stack_high_water = s.stack_high_water;
        f.stack_size = s.stack_size;
    }
    if (f.handler.empty()) {
        throw std::runtime_error(elf + " never took a SysTick exception in " +
                                 format_time(plain_run));
    }
    for (const auto& [expiring, span] : f.handler) {
        if (expiring > 0) {
            f.latency[expiring] = worst_latency(elf, expiring, plain_run);
        }
    }
    return f;
}

}  // namespace nimbo::bench
