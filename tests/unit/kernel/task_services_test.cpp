// Task services: ActivateTask, TerminateTask, Schedule, GetTaskID, GetTaskState, NimboOS_Init.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace nimbo::kernel_test {
namespace {

using fake::rom;
using fake::RomCall;

// Sets task states, kernel flags and task bodies through the fixture, calls one kernel service,
// then compares the result code, both task states and the kernel's own record. The activation and
// tick set-up tests walk plain tables of cases. The scheduling table also carries task bodies,
// which on_run installs and Schedule then runs; runs() tells the order. The task table, the alarm
// table and the kernel record are global and shared, so a test that loops over cases has to put
// back whatever an earlier round may have changed.
class TaskServices : public KernelTest {};

// --- ActivateTask ----------------------------------------------------------------------------

struct ActivateCase {
    const char* name;
    TaskType id;
    TaskStateType before;  // state of both tasks before the call
    StatusType result;
    TaskStateType after_target;  // state of the named task afterwards (when it names one)
    boolean flag_after;          // Is_New_Task_Activited, cleared before the call
};

// Only a suspended task accepts an activation. A ready one gives E_OS_LIMIT, and the running,
// waiting and invalid states give E_OS_ID, the same code as an identifier outside the table. The
// refused rows expect the flag to stay 0. Identifiers 2 and 255 are the first one past the table
// and the far end of the range.
const ActivateCase kActivateCases[] = {
    {"Suspended_BecomesReadyAndSetsFlag", T1, TASK_SUSPENDED, E_OS_OK, TASK_READY, 1},
    {"Ready_ReturnsLimit", T1, TASK_READY, E_OS_LIMIT, TASK_READY, 0},
    {"Running_ReturnsId", T1, TASK_RUNNING, E_OS_ID, TASK_RUNNING, 0},
    {"Waiting_ReturnsId", T0, TASK_WAITING, E_OS_ID, TASK_WAITING, 0},
    {"InvalidTask_ReturnsId", T0, TASK_INVALID_TASK, E_OS_ID, TASK_INVALID_TASK, 0},
    {"IdTwo_ReturnsId", 2, TASK_SUSPENDED, E_OS_ID, TASK_SUSPENDED, 0},
    {"Id255_ReturnsId", 255, TASK_SUSPENDED, E_OS_ID, TASK_SUSPENDED, 0},
};

TEST_F(TaskServices, ActivateTask_EachStateAndIdentifier_GivesItsResultAndEffect) {
    for (const auto& c : kActivateCases) {
        SCOPED_TRACE(c.name);
        set_states(c.before, c.before);
        // The first row leaves the flag at 1, so without clearing it here the refused rows after
        // it would fail.
        set_flag(0);
        EXPECT_EQ(ActivateTask(c.id), c.result);
        for (TaskType t : {T0, T1}) {
            // For identifiers 2 and 255 neither task matches c.id, so both are held to the state
            // they had before the call.
            EXPECT_EQ(state(t), t == c.id ? c.after_target : c.before) << "task " << int{t};
        }
        EXPECT_EQ(kernel().new_task_flag, c.flag_after);
    }
}

TEST_F(TaskServices, ActivateTask_AnyIdFromTwoTo255_ChangesNothing) {
    set_flag(0);
    const auto before = kernel();
    // The counter is a plain unsigned because in an 8-bit type the condition id <= 255 would hold
    // for every value and the loop would not end.
    for (unsigned id = MAX_NUM_OF_TASKS; id <= 255; ++id) {
        ASSERT_EQ(ActivateTask(static_cast<TaskType>(id)), E_OS_ID) << id;
    }
    EXPECT_EQ(kernel(), before);
    EXPECT_EQ(state(T0), TASK_SUSPENDED);
    EXPECT_EQ(state(T1), TASK_SUSPENDED);
}

// --- GetTaskState ----------------------------------------------------------------------------

TEST_F(TaskServices, GetTaskState_ValidId_WritesEachState) {
    for (TaskStateType s :
         {TASK_RUNNING, TASK_WAITING, TASK_READY, TASK_SUSPENDED, TASK_INVALID_TASK}) {
        // Task 0 stays suspended while task 1 goes through the states, so a read of the wrong
        // table entry shows up.
        set_states(TASK_SUSPENDED, s);
        TaskStateType out = TASK_INVALID_TASK;
        EXPECT_EQ(GetTaskState(T1, &out), E_OS_OK);
        EXPECT_EQ(out, s);
    }
}

TEST_F(TaskServices, GetTaskState_IdOutOfRange_ReturnsIdAndLeavesStateUnwritten) {
    for (TaskType id : {TaskType{2}, TaskType{3}, TaskType{255}}) {
        // A marker value put in beforehand, so that a write by the refused call would be seen. On
        // E_OS_ID the caller's variable keeps what it held.
        auto out = static_cast<TaskStateType>(0xA5);
        EXPECT_EQ(GetTaskState(id, &out), E_OS_ID) << int{id};
        EXPECT_EQ(static_cast<int>(out), 0xA5) << int{id};
    }
}

// --- GetTaskID and TerminateTask -------------------------------------------------------------

TEST_F(TaskServices, GetTaskID_BeforeAnyTaskRan_WritesNoTask) {
    TaskType id = 0xA5;
    EXPECT_EQ(GetTaskID(&id), E_OS_OK);
    // The call succeeds even when no task has run yet; the answer is then NO_TASK, one past the
    // last index. The result code alone therefore does not say that the identifier can index the
    // task table.
    EXPECT_EQ(id, NO_TASK);
}

TEST_F(TaskServices, GetTaskID_InsideAndAfterATask_WritesThatTask) {
    TaskType inside = 0xA5;
    // The body refers to this test's local variables. That holds because Schedule runs it while
    // they are alive, and TearDown puts terminate back in its place.
    on_run(T1, [&] {
        EXPECT_EQ(GetTaskID(&inside), E_OS_OK);
        terminate();
    });
    set_states(TASK_SUSPENDED, TASK_READY);
    EXPECT_EQ(Schedule(), E_OS_OK);
    EXPECT_EQ(inside, T1);
    TaskType after = 0xA5;
    EXPECT_EQ(GetTaskID(&after), E_OS_OK);
    EXPECT_EQ(after, T1) << "Running_Task keeps the task after it returned";
}

TEST_F(TaskServices, TerminateTask_InsideTask_SuspendsItAndCarriesOnAfterTheCall) {
    TaskStateType seen_after_call = TASK_INVALID_TASK;
    on_run(T0, [&] {
        EXPECT_EQ(TerminateTask(), E_OS_OK);
        // TerminateTask returns to its caller like an ordinary function, so this line still runs
        // and already sees the suspended state. Code placed after TerminateTask in a task body is
        // executed.
        EXPECT_EQ(GetTaskState(T0, &seen_after_call), E_OS_OK);
    });
    set_states(TASK_READY, TASK_SUSPENDED);
    Schedule();
    EXPECT_EQ(seen_after_call, TASK_SUSPENDED);
    EXPECT_EQ(state(T0), TASK_SUSPENDED);
}

TEST_F(TaskServices, TerminateTask_BeforeAnyTaskRan_ReturnsIdAndChangesNothing) {
    // The states make no difference here, not even TASK_RUNNING in both entries: with no task on
    // record as the current one, TerminateTask has nothing to act on and refuses.
    for (TaskStateType s : {TASK_RUNNING, TASK_READY, TASK_SUSPENDED}) {
        set_states(s, s);
        const auto before = kernel();
        EXPECT_EQ(TerminateTask(), E_OS_ID);
        EXPECT_EQ(state(T0), s);
        EXPECT_EQ(state(T1), s);
        EXPECT_EQ(kernel(), before);
    }
}

// --- Schedule --------------------------------------------------------------------------------

// One scenario: initial states, what each task does, how many Schedule calls, what ran.
struct ScheduleCase {
    const char* name;
    TaskStateType t0, t1;
    std::function<void()> body0, body1;
    int passes;
    std::vector<TaskType> runs;
    // States of task 0 and task 1 after the last pass.
    TaskStateType end0, end1;
};

// The list is returned by value and built anew on each call, so a body that keeps a counter starts
// from its initial value.
std::vector<ScheduleCase> schedule_cases() {
    return {
        {"NothingReady_RunsNothing",
         TASK_SUSPENDED,
         TASK_SUSPENDED,
         terminate,
         terminate,
         1,
         {},
         TASK_SUSPENDED,
         TASK_SUSPENDED},
        {"BothReady_LowerIndexFirstInOnePass",
         TASK_READY,
         TASK_READY,
         terminate,
         terminate,
         1,
         {T0, T1},
         TASK_SUSPENDED,
         TASK_SUSPENDED},
        {"OnlyReadyTasksRun",
         TASK_WAITING,
         TASK_READY,
         terminate,
         terminate,
         1,
         {T1},
         TASK_WAITING,
         TASK_SUSPENDED},
        {"Task0ActivatesTask1_RunsLaterInSamePass",
         TASK_READY,
         TASK_SUSPENDED,
         [] {
             // A pass goes up the table once, and task 1 lies ahead of task 0, so it is reached in
             // the same pass.
             EXPECT_EQ(ActivateTask(T1), E_OS_OK);
             terminate();
         },
         terminate,
         1,
         {T0, T1},
         TASK_SUSPENDED,
         TASK_SUSPENDED},
        {"Task1ActivatesTask0_RunsInNextPass",
         TASK_SUSPENDED,
         TASK_READY,
         terminate,
         [] {
             // The pass has already gone by index 0, so task 0 is still ready when the single pass
             // ends.
             EXPECT_EQ(ActivateTask(T0), E_OS_OK);
             terminate();
         },
         1,
         {T1},
         TASK_READY,
         TASK_SUSPENDED},
        {"Task1ActivatesTask0_SecondPassRunsIt",
         TASK_SUSPENDED,
         TASK_READY,
         terminate,
         [] {
             // The same activation as in the row before, now with a second pass that picks up task
             // 0 and leaves it suspended.
             EXPECT_EQ(ActivateTask(T0), E_OS_OK);
             terminate();
         },
         2,
         {T1, T0},
         TASK_SUSPENDED,
         TASK_SUSPENDED},
        {"TaskActivatesItself_RefusedAndNotRunAgain",
         TASK_READY,
         TASK_SUSPENDED,
         [] {
             // While its body runs the task is in TASK_RUNNING, and ActivateTask refuses that
             // state with E_OS_ID.
             EXPECT_EQ(ActivateTask(T0), E_OS_ID);
             terminate();
         },
         terminate,
         2,
         {T0},
         TASK_SUSPENDED,
         TASK_SUSPENDED},
        {"ActivatedAfterTerminateTask_AcceptedAndRunsNextPass",
         TASK_READY,
         TASK_SUSPENDED,
         [n = 0]() mutable {
             // After this call the task is suspended again, so it can activate itself. The counter
             // limits that to the first run: n is 0 in pass one and 1 in pass two, where the body
             // only ends itself. Without it the task would be left ready instead of suspended.
             terminate();
             if (n++ == 0) {
                 EXPECT_EQ(ActivateTask(T0), E_OS_OK);
             }
         },
         terminate,
         2,
         {T0, T0},
         TASK_SUSPENDED,
         TASK_SUSPENDED},
        {"ReturnsWithoutTerminate_StaysRunningNeverRunsAgain",
         TASK_READY,
         TASK_SUSPENDED,
         [] {},
         terminate,
         3,
         {T0},
         TASK_RUNNING,
         TASK_SUSPENDED},
    };
}

TEST_F(TaskServices, Schedule_Scenarios_RunTasksInTableOrder) {
    for (const auto& c : schedule_cases()) {
        SCOPED_TRACE(c.name);
        // Called by hand for each row to clear the recorded runs, the bodies and the kernel
        // record, and to restart the watchdog. It must come before set_states and on_run, since it
        // suspends both tasks and gives them the default body.
        SetUp();
        set_states(c.t0, c.t1);
        on_run(T0, c.body0);
        on_run(T1, c.body1);
        for (int i = 0; i < c.passes; ++i) {
            EXPECT_EQ(Schedule(), E_OS_OK);
        }
        EXPECT_EQ(runs(), c.runs);
        EXPECT_EQ(state(T0), c.end0);
        EXPECT_EQ(state(T1), c.end1);
    }
}

TEST_F(TaskServices, Schedule_TaskReturnedWithoutTerminate_RefusesLaterActivations) {
    on_run(T0, [] {});
    set_states(TASK_READY, TASK_SUSPENDED);
    Schedule();
    EXPECT_EQ(ActivateTask(T0), E_OS_ID);
    // The alarm is a second way to ask for task 0, with increment and cycle both 1 over three
    // ticks. The list of runs must still hold just the first one.
    set_alarm(A0, 1, 1, T0);
    tick(3);
    Schedule();
    EXPECT_EQ(runs(), std::vector<TaskType>{T0});
    EXPECT_EQ(state(T0), TASK_RUNNING);
}

TEST_F(TaskServices, Schedule_CalledFromATask_RunsTheOthersAndTerminateThenActsOnTheLastOne) {
    // Task 1 is ready; task 0 calls Schedule, which runs task 1 inside it. Running_Task then names
    // task 1, so task 0's own TerminateTask suspends task 1 and leaves task 0 running.
    TaskType id_after_inner = 0xA5;
    on_run(T0, [&] {
        // Task 0 is running at this point, not ready, so the inner pass skips it and the nesting
        // goes no deeper.
        EXPECT_EQ(Schedule(), E_OS_OK);
        EXPECT_EQ(GetTaskID(&id_after_inner), E_OS_OK);
        EXPECT_EQ(TerminateTask(), E_OS_OK);
    });
    on_run(T1, [] {});  // returns without ending itself, so the outer TerminateTask shows
    set_states(TASK_READY, TASK_READY);
    Schedule();
    // Each run is recorded before its body starts, hence T0 first. When the outer pass goes on to
    // index 1, task 1 is already suspended and is not run a second time.
    EXPECT_EQ(runs(), (std::vector<TaskType>{T0, T1}));
    EXPECT_EQ(id_after_inner, T1);
    EXPECT_EQ(state(T0), TASK_RUNNING);
    EXPECT_EQ(state(T1), TASK_SUSPENDED);
}

// --- NimboOS_Init ----------------------------------------------------------------------------

struct InitCase {
    std::uint32_t clock_hz;
    std::uint32_t period;
};

// The period is the clock divided by 1000 in whole numbers: 80000999 gives 80000, and 999 gives 0.
const InitCase kInitCases[] = {
    {80000000u, 80000u},                                            // both programs' clock
    {16000000u, 16000u}, {50000000u, 50000u}, {80000999u, 80000u},  // the remainder is dropped
    {999u, 0u},
};

TEST_F(TaskServices, NimboOS_Init_SetsSysTickToOneMillisecondOfTheClock) {
    for (const auto& c : kInitCases) {
        SCOPED_TRACE(c.clock_hz);
        // The call list is compared as a whole, so the calls of the row before have to go first.
        rom().reset();
        rom().script("ROM_SysCtlClockGet", {c.clock_hz});
        NimboOS_Init();
        // The order counts as well as the values: the tick is enabled last, once its period and
        // interrupt are set.
        EXPECT_EQ(rom().calls(), (std::vector<RomCall>{
                                     {"ROM_SysCtlClockGet", {}},
                                     {"ROM_SysTickPeriodSet", {c.period}},
                                     {"ROM_SysTickIntEnable", {}},
                                     {"ROM_SysTickEnable", {}},
                                 }));
    }
}

TEST_F(TaskServices, NimboOS_Init_TouchesNoKernelStateAndNoTable) {
    set_states(TASK_READY, TASK_SUSPENDED);
    // Values other than zero and different from each other, so that clearing or swapping the two
    // fields would be noticed.
    set_alarm(A0, 7, 9, T1);
    const auto before = kernel();
    NimboOS_Init();
    EXPECT_EQ(kernel(), before);
    EXPECT_EQ(state(T0), TASK_READY);
    EXPECT_EQ(state(T1), TASK_SUSPENDED);
    EXPECT_EQ(Alarms[A0].increment, 7);
    EXPECT_EQ(Alarms[A0].cycle, 9);
}

}  // namespace
}  // namespace nimbo::kernel_test
