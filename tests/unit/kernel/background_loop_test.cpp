// The background loop: NimboOS_StartOS, the loop's passes and how the flag and the event count
// bring about Schedule calls.
#include <vector>

#include "kernel_fixture.h"

namespace nimbo::kernel_test {
namespace {

namespace probe = kernel_probe;

class BackgroundLoop : public KernelTest {};

// --- one pass --------------------------------------------------------------------------------

struct PassCase {
    const char* name;
    boolean flag;
    uint8 event_count;
    bool schedules;  // whether the pass calls Schedule (and so runs the ready task)
};

const PassCase kPassCases[] = {
    {"FlagSet_Schedules", 1, 0, true},      {"FlagClear_NoEvent_DoesNothing", 0, 0, false},
    {"EventStands_Schedules", 0, 1, true},  {"EventCountWrappedTo255_Schedules", 0, 255, true},
    {"FlagAndEvent_Schedules", 1, 3, true},
};

TEST_F(BackgroundLoop, Pass_FlagOrEventCount_DecidesWhetherItSchedules) {
    for (const auto& c : kPassCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_states(TASK_SUSPENDED, TASK_READY);  // ready without an activation
        set_flag(c.flag);
        set_event_count(c.event_count);
        probe::run_pass();
        EXPECT_EQ(runs(), c.schedules ? std::vector<TaskType>{T1} : std::vector<TaskType>{});
        EXPECT_EQ(kernel().new_task_flag, 0);
        EXPECT_EQ(kernel().event_count, c.event_count);
    }
}

TEST_F(BackgroundLoop, Pass_ActivationDuringSchedule_LeavesFlagForTheNextPass) {
    // The flag is cleared before Schedule: task 1 activating task 0 (already passed in the scan)
    // leaves it set, so the next pass runs task 0. Cleared after Schedule, task 0 would starve.
    on_run(T1, [] {
        EXPECT_EQ(ActivateTask(T0), E_OS_OK);
        terminate();
    });
    set_states(TASK_SUSPENDED, TASK_READY);
    probe::run_pass();
    EXPECT_EQ(kernel().new_task_flag, 1);
    probe::run_pass();
    EXPECT_EQ(runs(), (std::vector<TaskType>{T1, T0}));
    EXPECT_EQ(kernel().new_task_flag, 0);
}

TEST_F(BackgroundLoop, Pass_TickActivatesInsideATask_TaskRunsInSameOrNextPass) {
    // The tick interrupt lands while task 1 runs and expires both alarms: task 0 (already passed)
    // runs on the next pass; task 1 is running, so its expiry is refused and lost.
    set_alarm(A0, 1, 0, T0);
    set_alarm(A1, 1, 0, T1);
    on_run(T1, [n = 0]() mutable {
        if (n++ == 0) {
            tick();
        }
        terminate();
    });
    set_states(TASK_SUSPENDED, TASK_READY);
    probe::run_pass();
    probe::run_pass();
    probe::run_pass();
    EXPECT_EQ(runs(), (std::vector<TaskType>{T1, T0}));
}

// --- the whole loop --------------------------------------------------------------------------

TEST_F(BackgroundLoop, StartOS_AllSuspended_FirstPassSchedulesOnceAndNothingRuns) {
    // From reset the flag is 1, so the first pass calls Schedule: the flag is then 0. Task 1 made
    // ready behind the loop's back (no flag) is not run by any later pass until an activation.
    // The loop is ended from a task, as nothing else in the kernel ends it.
    on_run(T0, [&] {
        probe::stop_loop();
        terminate();
    });
    EXPECT_EQ(kernel().new_task_flag, 1);
    probe::run_pass();  // the first pass
    EXPECT_EQ(kernel().new_task_flag, 0);
    set_states(TASK_SUSPENDED, TASK_READY);
    probe::run_pass();
    probe::run_pass();
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(ActivateTask(T0), E_OS_OK);
    NimboOS_StartOS(OS_NORMAL_MODE);  // returns because task 0 stops the loop
    EXPECT_EQ(runs(), (std::vector<TaskType>{T0, T1}));
}

TEST_F(BackgroundLoop, StartOS_PresetReadyTask_RunsOnTheFirstPassUnactivated) {
    on_run(T1, [] {
        probe::stop_loop();
        terminate();
    });
    set_states(TASK_SUSPENDED, TASK_READY);
    NimboOS_StartOS(OS_NORMAL_MODE);
    EXPECT_EQ(runs(), std::vector<TaskType>{T1});
}

TEST_F(BackgroundLoop, StartOS_LoopKeepsServingUntilStopped) {
    // Each run of task 0 lets two ticks pass, so the alarm (period 2) activates it again; the loop
    // serves every activation until the fifth run stops it.
    set_alarm(A0, 2, 2, T0);
    on_run(T0, [n = 0]() mutable {
        terminate();
        tick(2);
        if (++n == 5) {
            probe::stop_loop();
        }
    });
    tick(2);
    NimboOS_StartOS(OS_NORMAL_MODE);
    EXPECT_EQ(runs(), std::vector<TaskType>(5, T0));
}

TEST_F(BackgroundLoop, StartOS_OtherModes_ReturnAtOnceWithoutAPass) {
    for (auto mode :
         {OS_SHUTDOWN_MODE, static_cast<AppModeType>(2), static_cast<AppModeType>(255)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SetUp();
        set_states(TASK_READY, TASK_READY);
        on_run(T0, [] {
            probe::stop_loop();  // should the loop run after all, end it
            terminate();
        });
        NimboOS_StartOS(mode);
        EXPECT_TRUE(runs().empty());
        EXPECT_EQ(kernel(), probe::power_on()) << "no pass cleared the flag";
    }
}

TEST_F(BackgroundLoop, StartOS_ShutdownMode_AlarmsStillMakeTasksReadyButNothingRunsThem) {
    set_alarm(A0, 3, 3, T0);
    NimboOS_StartOS(OS_SHUTDOWN_MODE);
    tick(3);
    EXPECT_EQ(state(T0), TASK_READY);
    EXPECT_EQ(ActivateTask(T0), E_OS_LIMIT);
    tick(3);
    EXPECT_EQ(Alarms[A0].increment, 3) << "the refused expiry reloads all the same";
    EXPECT_TRUE(runs().empty());
}

TEST_F(BackgroundLoop, StartOS_LoopAlreadyStopped_ReturnsBeforeAnyPass) {
    set_states(TASK_READY, TASK_READY);
    probe::stop_loop();
    NimboOS_StartOS(OS_NORMAL_MODE);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(kernel().new_task_flag, 1);
}

}  // namespace
}  // namespace nimbo::kernel_test
