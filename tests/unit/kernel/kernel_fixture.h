// The kernel tests' own task and alarm tables, and a fixture that starts every test with a kernel
// fresh from reset: kernel state as static initialisation leaves it, both tasks suspended with a
// body that only ends itself, both alarms inactive.
#pragma once

#include <functional>
#include <vector>

#include "tests/fakes/kernel_probe.h"
#include "tests/fakes/rom_fake.h"

namespace nimbo::kernel_test {

// Task identifiers of the tests' table, and one past the last one.
constexpr TaskType T0 = 0;
constexpr TaskType T1 = 1;
constexpr TaskType NO_TASK = MAX_NUM_OF_TASKS;
constexpr AlarmType A0 = 0;
constexpr AlarmType A1 = 1;

using TaskBody = std::function<void()>;

class KernelTest : public fake::RomFakeTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // What `task` does from now on each time the scheduler runs it.
    void on_run(TaskType task, TaskBody body);
    // Tasks in the order the scheduler ran them.
    const std::vector<TaskType>& runs() const;
    void clear_runs();

    void set_states(TaskStateType t0, TaskStateType t1);
    TaskStateType state(TaskType task) const;
    void set_alarm(AlarmType alarm, TickType increment, TickType cycle, TaskType task);

    // `n` entries of the tick interrupt, one after the other.
    static void tick(unsigned n = 1);

    static kernel_probe::KernelState kernel() { return kernel_probe::read(); }
    static void set_kernel(const kernel_probe::KernelState& s) { kernel_probe::write(s); }
    // The kernel's state with one field changed from what it is now.
    static void set_flag(boolean v);
    static void set_event_count(uint8 v);
};

// The body every task has unless a test gives it another.
void terminate();

}  // namespace nimbo::kernel_test
