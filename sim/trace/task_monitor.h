// Watches the kernel's tasks run, from the outside: which task ran when and for how long, how
// often each was activated, and how much of the time went to exception handlers.
//
// The tasks are the entries of the program's task table: the symbol `Tasks`, an array of 8-byte
// records {task function, state byte} (TaskObject). Their functions are read from the table's
// initial image in the ELF file and named by their symbols.
//
// How it sees a run:
// - A code hook at each task function's entry starts a run of that task; it ends when the core
//   comes back to the caller's return address with the stack pointer it had at the call. Tasks are
//   called through a register (`blx rN`), so every instruction after such a call gets a hook;
//   calls that return elsewhere (none in our kernel) would leave the run open until the end.
// - A run's time counts from the task's first instruction to its return, less the time spent in
//   exception handlers meanwhile (the tick interrupts it anywhere): its own CPU time.
// - Activations are the changes of a task's state byte into TASK_READY (and from TASK_SUSPENDED
//   straight to TASK_RUNNING, when the scheduler picked the task before anything looked): read at
//   every exception return, task entry and task return, the only places where another context can
//   have changed it. A refused activation (the task already ready) is not one: it is counted apart,
//   by a code hook at the kernel's ActivateTask, which reads the task's state at the call (an
//   image whose ActivateTask was inlined everywhere, as link-time optimisation does, has none:
//   refused_seen() is then false).
// - An activation's latency runs from where it was seen (the exception return after the tick
//   that activated the task, or the task return after the task that did) to the task's first
//   instruction.
//
// The hooks take the engine off its fast path and switch idle fast-forward off; the run itself is
// the same, instruction for instruction. So the monitor exists only when a user asks for task
// figures (--stats, --trace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/time.h"
#include "sim/cpu/cpu.h"

namespace nimbo {

struct TaskFigures {
    std::uint64_t activations = 0;
    std::uint64_t runs = 0;  // runs started (a run still open at the end counts)
    SimTime total = 0;       // CPU time of the finished runs
    SimTime longest = 0;
    // From the moment an activation was seen to the task's first instruction.
    std::uint64_t started = 0;  // activations that started a run
    SimTime latency_total = 0;
    SimTime latency_worst = 0;
    std::uint64_t refused = 0;  // ActivateTask calls for a task that was not suspended
};

// Hears each task run start and end (the trace writes them as slices).
class TaskObserver {
  public:
    virtual ~TaskObserver() = default;
    virtual void task_started(std::size_t /*task*/, SimTime /*time*/) {}
    virtual void task_ended(std::size_t /*task*/, SimTime /*time*/) {}
};

class TaskMonitor final : public CpuListener {
  public:
    static constexpr std::uint32_t kTaskRecordSize = 8;
    static constexpr std::uint32_t kStateOffset = 4;

    // An image without a `Tasks` table has no tasks: the monitor then only times the handlers.
    explicit TaskMonitor(Cpu& cpu);
    TaskMonitor(const TaskMonitor&) = delete;
    TaskMonitor& operator=(const TaskMonitor&) = delete;

    const std::vector<std::string>& task_names() const { return names_; }
    const std::vector<TaskFigures>& figures() const { return figures_; }
    // The image calls ActivateTask as a function, so refused activations are counted.
    bool refused_seen() const { return refused_seen_; }
    // Time spent in exception handlers, outermost entry to its return (a handler still running
    // counts up to `now`).
    SimTime handler_time(SimTime now) const;

    void add_observer(TaskObserver* observer) { observers_.push_back(observer); }

    void exception_entered(unsigned number, SimTime time) override;
    void exception_returned(unsigned number, SimTime time) override;

  private:
    struct OpenRun {
        std::size_t task;
        std::uint32_t return_address;
        std::uint32_t sp;
        SimTime start;
        SimTime handler_time_at_start;
    };

    void task_entry(std::size_t task);
    void maybe_return(std::uint32_t address);
    void observe_states();
    void activate_called();

    Cpu& cpu_;
    std::uint32_t table_ = 0;
    std::vector<std::string> names_;
    std::vector<TaskFigures> figures_;
    std::vector<std::uint8_t> states_;  // as last read
    std::vector<SimTime> ready_since_;  // when each task's pending activation was seen
    std::vector<bool> pending_;         // an activation seen and not yet started
    bool refused_seen_ = false;
    std::vector<OpenRun> open_;  // innermost last (a task may call Schedule itself)
    unsigned handler_depth_ = 0;
    SimTime handler_entered_ = 0;
    SimTime handler_time_ = 0;
    std::vector<TaskObserver*> observers_;
};

}  // namespace nimbo
