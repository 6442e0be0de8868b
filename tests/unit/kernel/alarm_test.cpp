// The tick and the alarms: OS_Timer_Interrupts, SetRelAlarm, SetAbsAlarm, GetAlarm, CancelAlarm.
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace nimbo::kernel_test {
namespace {

namespace probe = kernel_probe;

// Drives the kernel's alarms tick by tick and checks when the attached task runs, what GetAlarm
// reports and what the services return. A tick counts the alarms down and makes tasks ready; the
// run itself comes from a pass of the background loop. run_ticks pairs the two, while several
// tests call tick alone to look at states and counters before anything is scheduled. Tests that
// loop over cases call SetUp again for each one, because the cases share the global alarm table
// and kernel state.
class Alarm : public KernelTest {
  protected:
    // Runs `n` ticks, each followed by one pass of the background loop, and gives the ticks
    // (counted from 1) on which `task` ran.
    std::vector<unsigned> run_ticks(unsigned n, TaskType task = T0) {
        std::vector<unsigned> ran;
        unsigned now = 0;
        // The body captures now and ran by reference, so a run in the pass after the third tick
        // records 3.
        on_run(task, [&] {
            ran.push_back(now);
            terminate();
        });
        for (now = 1; now <= n; ++now) {
            tick();
            probe::run_pass();
        }
        // The recording body refers to locals of this function, so it must be replaced before
        // returning; a later pass would otherwise write through dangling references.
        on_run(task, terminate);
        return ran;
    }
};

using SetService = StatusType (*)(AlarmType, TickType, TickType);

struct SetServiceCase {
    const char* name;
    SetService set;
};
// Both services go through the same timelines with the same expected ticks: the start value of
// SetAbsAlarm is a distance from the call too.
const SetServiceCase kSetServices[] = {{"SetRelAlarm", SetRelAlarm}, {"SetAbsAlarm", SetAbsAlarm}};

// --- expiries --------------------------------------------------------------------------------

struct TimelineCase {
    const char* name;
    TickType increment, cycle;
    unsigned ticks;
    std::vector<unsigned> runs;  // ticks on which the task ran
    TickType left;               // GetAlarm afterwards
};

// The remaining count follows from the last reload. With increment 3 and cycle 7 the alarm expires
// on ticks 3, 10 and 17, reloads 7, and ticks 18 to 20 bring it down to 4. A start of 0 with a
// nonzero cycle is active: its first tick wraps the count to 65535, and 65535 more bring it to 0
// on tick 65536.
const std::vector<TimelineCase> kTimelines = {
    {"Preset100_EveryHundredTicks", 100, 100, 350, {100, 200, 300}, 50},
    {"SingleOne_NextTickThenInactive", 1, 0, 10, {1}, 0},
    {"SingleTen_TenthTickOnly", 10, 0, 30, {10}, 0},
    {"Cyclic_FirstAfterIncrementThenEveryCycle", 3, 7, 20, {3, 10, 17}, 4},
    {"LateStart_65536thTickThenEveryCycle", 0, 5, 65546, {65536, 65541, 65546}, 5},
    {"ZeroZero_Inactive", 0, 0, 1000, {}, 0},
    {"Longest_65535Ticks", 65535, 0, 65536, {65535}, 0},
};

TEST_F(Alarm, SetServices_Timelines_ExpireOnTheDocumentedTicks) {
    for (const auto& svc : kSetServices) {
        for (const auto& c : kTimelines) {
            SCOPED_TRACE(std::string(svc.name) + " " + c.name);
            SetUp();
            ASSERT_EQ(svc.set(A0, c.increment, c.cycle), E_OS_OK);
            EXPECT_EQ(run_ticks(c.ticks), c.runs);
            // Several cases expect 0, so the variable starts at another value to show that
            // GetAlarm really wrote it.
            TickType left = 0xBEEF;
            EXPECT_EQ(GetAlarm(A0, &left), E_OS_OK);
            EXPECT_EQ(left, c.left);
        }
    }
}

TEST_F(Alarm, SetAbsAlarm_StartCountsFromTheCallWhateverTicksHolds) {
    // If 10 were compared with the tick counter, a start at 5 would expire after 5 ticks and one
    // at 65530 after 16, past the wrap. The expected answer is 10 for each start.
    for (AlarmType now : {AlarmType{0}, AlarmType{5}, AlarmType{9}, AlarmType{65530}}) {
        SCOPED_TRACE(now);
        SetUp();
        auto s = kernel();
        s.ticks = now;
        set_kernel(s);
        ASSERT_EQ(SetAbsAlarm(A0, 10, 0), E_OS_OK);
        EXPECT_EQ(run_ticks(30), std::vector<unsigned>{10});
    }
}

TEST_F(Alarm, LateStart_FirstTickWrapsIncrementTo65535) {
    ASSERT_EQ(SetRelAlarm(A0, 0, 5), E_OS_OK);
    tick();
    TickType left = 0;
    EXPECT_EQ(GetAlarm(A0, &left), E_OS_OK);
    EXPECT_EQ(left, 65535);
}

TEST_F(Alarm, SetRelAlarm_RunningAlarm_RestartsWithTheNewValues) {
    ASSERT_EQ(SetRelAlarm(A0, 5, 0), E_OS_OK);
    EXPECT_EQ(run_ticks(3), std::vector<unsigned>{});
    // The first setting still has 2 ticks to go here. Had that countdown survived, the task would
    // run on tick 2 of the next series instead of tick 5.
    ASSERT_EQ(SetRelAlarm(A0, 5, 2), E_OS_OK);
    EXPECT_EQ(run_ticks(9), (std::vector<unsigned>{5, 7, 9}));
}

TEST_F(Alarm, StopServices_ActiveAlarm_NeverExpiresAgain) {
    using Stop = std::function<StatusType()>;
    const std::pair<const char*, Stop> stops[] = {
        {"CancelAlarm", [] { return CancelAlarm(A0); }},
        {"SetRelAlarm 0 0", [] { return SetRelAlarm(A0, 0, 0); }},
        {"SetAbsAlarm 0 0", [] { return SetAbsAlarm(A0, 0, 0); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        SetUp();
        set_alarm(A0, 4, 4, T0);
        EXPECT_EQ(run_ticks(6), std::vector<unsigned>{4});
        EXPECT_EQ(stop(), E_OS_OK);
        // More than 65536 ticks are needed: an alarm left with increment 0 but a nonzero cycle
        // would look stopped and then expire on the 65536th tick.
        EXPECT_EQ(run_ticks(70000), std::vector<unsigned>{});
        EXPECT_EQ(Alarms[A0].increment, 0);
        EXPECT_EQ(Alarms[A0].cycle, 0);
    }
}

TEST_F(Alarm, CancelAlarm_InactiveAlarm_ReturnsOk) {
    EXPECT_EQ(CancelAlarm(A1), E_OS_OK);
}

// --- identifiers out of range ----------------------------------------------------------------

TEST_F(Alarm, AllServices_IdOutOfRange_ReturnIdAndChangeNothing) {
    // Four different values make a stray write to either field of either alarm visible.
    set_alarm(A0, 11, 12, T0);
    set_alarm(A1, 21, 22, T1);
    const auto unchanged = [] {
        return Alarms[A0].increment == 11 && Alarms[A0].cycle == 12 && Alarms[A1].increment == 21 &&
               Alarms[A1].cycle == 22;
    };
    // 2 is the first identifier past the table. 256 would become alarm 0 if the range check looked
    // at the low byte alone.
    for (unsigned id : {2u, 3u, 255u, 256u, 65535u}) {
        SCOPED_TRACE(id);
        const auto a = static_cast<AlarmType>(id);
        TickType tick_out = 0xBEEF;
        EXPECT_EQ(SetRelAlarm(a, 1, 1), E_OS_ID);
        EXPECT_EQ(SetAbsAlarm(a, 1, 1), E_OS_ID);
        EXPECT_EQ(GetAlarm(a, &tick_out), E_OS_ID);
        EXPECT_EQ(CancelAlarm(a), E_OS_ID);
        EXPECT_EQ(tick_out, 0xBEEF) << "GetAlarm wrote its out-parameter";
        EXPECT_TRUE(unchanged());
    }
}

// --- refused activations and odd task identifiers --------------------------------------------

struct RefusedCase {
    const char* name;
    TaskStateType task_state;  // state of task 0 whenever its alarm expires
    TickType cycle;
    TickType left_after;  // GetAlarm after the expiry on tick 3
};

// The alarm expires on tick 3 although the activation is refused. A cycle of 3 is reloaded and
// reads 3; a cycle of 0 leaves the alarm inactive and reads 0.
const RefusedCase kRefused[] = {
    {"Ready_Cyclic_ReloadsAndKeepsPeriod", TASK_READY, 3, 3},
    {"Running_Cyclic_ReloadsAndKeepsPeriod", TASK_RUNNING, 3, 3},
    {"Ready_Single_BecomesInactive", TASK_READY, 0, 0},
    {"Waiting_Cyclic_ReloadsAndKeepsPeriod", TASK_WAITING, 3, 3},
};

TEST_F(Alarm, Expiry_TaskNotSuspended_IsLostAndAlarmReloads) {
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_states(c.task_state, TASK_SUSPENDED);
        // The flag is 1 after power-on, so it is cleared first; otherwise the check below could
        // not tell whether the expiry set it.
        set_flag(0);
        set_alarm(A0, 3, c.cycle, T0);
        tick(3);
        EXPECT_EQ(state(T0), c.task_state);
        EXPECT_EQ(kernel().new_task_flag, 0) << "a refused activation sets no flag";
        TickType left = 0xBEEF;
        EXPECT_EQ(GetAlarm(A0, &left), E_OS_OK);
        EXPECT_EQ(left, c.left_after);
    }
}

TEST_F(Alarm, Expiry_TaskStillRunning_LosesThatExpiryOnly) {
    // The alarm expires on every tick from tick 2 on. Tick 3 lands while task 0 still runs (from
    // tick 2's expiry): that activation is refused and lost, and tick 4's runs the task again.
    set_alarm(A0, 2, 1, T0);
    std::vector<AlarmType> ran_at;
    unsigned now = 0;
    on_run(T0, [&] {
        ran_at.push_back(static_cast<AlarmType>(now));
        if (ran_at.size() == 1) {
            tick();  // tick 3
            // The nested tick belongs to the same timeline, so the shared counter moves with it:
            // the loop goes from 2 to 3 here and continues with 4.
            ++now;
        }
        terminate();
    });
    for (now = 1; now <= 6; ++now) {
        tick();
        probe::run_pass();
    }
    EXPECT_EQ(ran_at, (std::vector<AlarmType>{2, 4, 5, 6}));
}

TEST_F(Alarm, Expiry_TaskIdOutOfRange_KeepsExpiringWithoutEffect) {
    for (TaskType id : {TaskType{2}, TaskType{200}, TaskType{255}}) {
        SCOPED_TRACE(int{id});
        SetUp();
        set_flag(0);
        // The alarm services do not look at the task identifier, so a bad one shows up only as an
        // activation without effect at expiry.
        set_alarm(A1, 2, 2, id);
        for (int i = 0; i < 5; ++i) {
            tick(2);
            EXPECT_EQ(Alarms[A1].increment, 2) << "reloaded at each expiry";
        }
        EXPECT_EQ(state(T0), TASK_SUSPENDED);
        EXPECT_EQ(state(T1), TASK_SUSPENDED);
        EXPECT_EQ(kernel().new_task_flag, 0);
    }
}

TEST_F(Alarm, SameTickExpiries_BothTasksReady_LoopRunsTaskZeroFirst) {
    // The alarms are crossed with the tasks, alarm 0 for task 1 and alarm 1 for task 0, so the run
    // order checked below comes from the task index and not from the alarm index.
    set_alarm(A0, 5, 0, T1);
    set_alarm(A1, 5, 0, T0);
    tick(4);
    EXPECT_EQ(state(T0), TASK_SUSPENDED);
    tick();
    EXPECT_EQ(state(T0), TASK_READY);
    EXPECT_EQ(state(T1), TASK_READY);
    probe::run_pass();
    EXPECT_EQ(runs(), (std::vector<TaskType>{T0, T1}));
}

// --- ticks -----------------------------------------------------------------------------------

TEST_F(Alarm, Ticks_CountEveryInterruptAndWrapAfter65536) {
    tick(65535);
    EXPECT_EQ(kernel().ticks, 65535);
    // Set just before the counter wraps, so the tick that takes it from 65535 to 0 also counts
    // this alarm from 3 to 2.
    set_alarm(A0, 3, 0, T0);
    tick();
    EXPECT_EQ(kernel().ticks, 0);
    EXPECT_EQ(Alarms[A0].increment, 2) << "the wrap does not disturb the alarms";
    tick(2);
    EXPECT_EQ(kernel().ticks, 2);
    EXPECT_EQ(state(T0), TASK_READY);
}

}  // namespace
}  // namespace nimbo::kernel_test
