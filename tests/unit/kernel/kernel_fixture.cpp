#include "kernel_fixture.h"

#include <unistd.h>

#include <array>
#include <csignal>

namespace nimbo::kernel_test {
namespace {

std::array<TaskBody, MAX_NUM_OF_TASKS> g_bodies;
std::vector<TaskType> g_runs;

template <TaskType N>
void run_task() {
    g_runs.push_back(N);
    g_bodies[N]();
}

// The background loop ends only when a test task stops it; a kernel fault that keeps that task from
// running would leave the test spinning. The watchdog turns that into a failure.
constexpr unsigned kWatchdogSeconds = 20;

extern "C" void watchdog_expired(int) {
    constexpr char msg[] =
        "\nkernel test: no return within the watchdog time; the background "
        "loop did not end\n";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    _exit(1);
}

}  // namespace

void terminate() {
    EXPECT_EQ(TerminateTask(), E_OS_OK);
}

void KernelTest::SetUp() {
    RomFakeTest::SetUp();
    std::signal(SIGALRM, watchdog_expired);
    alarm(kWatchdogSeconds);
    kernel_probe::write(kernel_probe::power_on());
    g_bodies.fill(terminate);
    g_runs.clear();
    set_states(TASK_SUSPENDED, TASK_SUSPENDED);
    set_alarm(A0, 0, 0, T0);
    set_alarm(A1, 0, 0, T1);
}

void KernelTest::TearDown() {
    alarm(0);
    g_bodies.fill(terminate);
    RomFakeTest::TearDown();
}

void KernelTest::on_run(TaskType task, TaskBody body) {
    g_bodies.at(task) = std::move(body);
}
const std::vector<TaskType>& KernelTest::runs() const {
    return g_runs;
}
void KernelTest::clear_runs() {
    g_runs.clear();
}

void KernelTest::set_states(TaskStateType t0, TaskStateType t1) {
    Tasks[T0].Task_State = t0;
    Tasks[T1].Task_State = t1;
}

TaskStateType KernelTest::state(TaskType task) const {
    return Tasks[task].Task_State;
}

void KernelTest::set_alarm(AlarmType alarm, TickType increment, TickType cycle, TaskType task) {
    Alarms[alarm].increment = increment;
    Alarms[alarm].cycle = cycle;
    Alarms[alarm].TaskID = task;
}

void KernelTest::tick(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        OS_Timer_Interrupts();
    }
}

void KernelTest::set_flag(boolean v) {
    auto s = kernel_probe::read();
    s.new_task_flag = v;
    kernel_probe::write(s);
}

void KernelTest::set_event_count(uint8 v) {
    auto s = kernel_probe::read();
    s.event_count = v;
    kernel_probe::write(s);
}

}  // namespace nimbo::kernel_test

// The tests' tables. Each task records that it ran, then does what its test gave it to do.
extern "C" {
TaskObject Tasks[MAX_NUM_OF_TASKS] = {
    {nimbo::kernel_test::run_task<0>, TASK_SUSPENDED},
    {nimbo::kernel_test::run_task<1>, TASK_SUSPENDED},
};
AlarmObject Alarms[MAX_NUM_OF_ALARMS] = {
    {0, 0, 0},
    {0, 0, 1},
};
}
