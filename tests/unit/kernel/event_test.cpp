// Events: SetEvent, ClearEvent, TerminateEvent and the event count that keeps the loop scheduling.
#include <vector>

#include "kernel_fixture.h"

namespace nimbo::kernel_test {
namespace {

namespace probe = kernel_probe;

// Checks how events keep a task coming back: SetEvent tries to activate the task and raises a
// shared count, ClearEvent suspends it and lowers the count, and TerminateEvent ends a run with
// the task ready instead of suspended. The first tests call the services directly on preset
// states. The later ones install task bodies and run passes of the background loop, which
// schedules while the new-task flag is set or the count is nonzero.
class Event : public KernelTest {};

// --- the services alone ----------------------------------------------------------------------

struct SetEventCase {
    const char* name;
    TaskType id;
    TaskStateType before;
    TaskStateType after;
    // Becomes 1 only where the activation inside SetEvent is accepted, which needs a suspended
    // task.
    boolean flag_after;  // cleared before the call
};

const SetEventCase kSetEventCases[] = {
    {"Suspended_BecomesReady", T0, TASK_SUSPENDED, TASK_READY, 1},
    {"Ready_Unchanged", T0, TASK_READY, TASK_READY, 0},
    {"Running_Unchanged", T1, TASK_RUNNING, TASK_RUNNING, 0},
    {"Waiting_Unchanged", T1, TASK_WAITING, TASK_WAITING, 0},
    {"IdTwo_NoTaskChanges", 2, TASK_SUSPENDED, TASK_SUSPENDED, 0},
    {"Id255_NoTaskChanges", 255, TASK_SUSPENDED, TASK_SUSPENDED, 0},
};

TEST_F(Event, SetEvent_AnyStateOrId_ReturnsOkAndRaisesTheCount) {
    for (const auto& c : kSetEventCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Both tasks get the same state, so the loop at the end also shows that the task not named
        // is left alone. For identifiers 2 and 255 neither task matches, and both must keep their
        // state.
        set_states(c.before, c.before);
        set_flag(0);
        // A start other than 0 tells raising the count from setting it to 1.
        set_event_count(41);
        EXPECT_EQ(SetEvent(c.id), E_OS_OK);
        EXPECT_EQ(kernel().event_count, 42);
        EXPECT_EQ(kernel().new_task_flag, c.flag_after);
        for (TaskType t : {T0, T1}) {
            EXPECT_EQ(state(t), t == c.id ? c.after : c.before) << "task " << int{t};
        }
    }
}

TEST_F(Event, ClearEvent_AnyState_SuspendsAndLowersTheCount) {
    // ClearEvent does not depend on the state it finds: even a task already suspended, with
    // nothing to clear, takes one off the count.
    for (TaskStateType s :
         {TASK_RUNNING, TASK_WAITING, TASK_READY, TASK_SUSPENDED, TASK_INVALID_TASK}) {
        SCOPED_TRACE(static_cast<int>(s));
        SetUp();
        set_states(s, s);
        set_event_count(5);
        EXPECT_EQ(ClearEvent(T1), E_OS_OK);
        EXPECT_EQ(state(T1), TASK_SUSPENDED);
        EXPECT_EQ(state(T0), s);
        EXPECT_EQ(kernel().event_count, 4);
    }
}

TEST_F(Event, ClearEvent_IdOutOfRange_ReturnsIdAndChangesNothing) {
    set_states(TASK_READY, TASK_RUNNING);
    set_event_count(1);
    for (TaskType id : {TaskType{2}, TaskType{3}, TaskType{255}}) {
        SCOPED_TRACE(int{id});
        // Comparing the whole kernel state shows that a refused ClearEvent does not lower the
        // count either.
        const auto before = kernel();
        EXPECT_EQ(ClearEvent(id), E_OS_ID);
        EXPECT_EQ(kernel(), before);
        EXPECT_EQ(state(T0), TASK_READY);
        EXPECT_EQ(state(T1), TASK_RUNNING);
    }
}

TEST_F(Event, Count_WrapsModulo256InBothDirections) {
    for (int i = 0; i < 256; ++i) {
        // Identifier 2 names no task, so the count moves without a state change.
        SetEvent(2);
    }
    EXPECT_EQ(kernel().event_count, 0) << "256 SetEvent calls bring the count back to 0";
    EXPECT_EQ(ClearEvent(T0), E_OS_OK);
    // Lowering 0 gives 255, which is nonzero, so the loop would then schedule on each pass until
    // the count is back at 0.
    EXPECT_EQ(kernel().event_count, 255) << "ClearEvent with the count at 0";
    EXPECT_EQ(SetEvent(2), E_OS_OK);
    EXPECT_EQ(kernel().event_count, 0);
}

TEST_F(Event, TerminateEvent_BeforeAnyTaskRan_ReturnsIdAndChangesNothing) {
    // TerminateEvent takes no identifier and acts on the task the kernel has started. A state of
    // running set by hand does not make task 0 the caller.
    set_states(TASK_RUNNING, TASK_SUSPENDED);
    const auto before = kernel();
    EXPECT_EQ(TerminateEvent(), E_OS_ID);
    EXPECT_EQ(kernel(), before);
    EXPECT_EQ(state(T0), TASK_RUNNING);
    EXPECT_EQ(state(T1), TASK_SUSPENDED);
}

// --- events and the loop ---------------------------------------------------------------------

TEST_F(Event, SetEvent_TaskEndingWithTerminateEvent_RunsOnEveryPassUntilCleared) {
    // The count stays at 1 because TerminateEvent does not lower it. Each pass therefore
    // schedules, finds task 1 ready again and runs it: four passes, four runs.
    on_run(T1, [] { EXPECT_EQ(TerminateEvent(), E_OS_OK); });
    EXPECT_EQ(SetEvent(T1), E_OS_OK);
    for (int i = 0; i < 4; ++i) {
        probe::run_pass();
    }
    EXPECT_EQ(runs(), std::vector<TaskType>(4, T1));
    EXPECT_EQ(state(T1), TASK_READY);
    EXPECT_EQ(ClearEvent(T1), E_OS_OK);
    // Forgets the four earlier runs, so the check below covers only the passes after ClearEvent.
    clear_runs();
    probe::run_pass();
    probe::run_pass();
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(state(T1), TASK_SUSPENDED);
}

TEST_F(Event, SetEvent_ForItselfThenTerminateEvent_RunsAgainNextPass) {
    // The counter n lives in the stored body and survives between runs, so the first run takes the
    // event path and the second ends normally.
    on_run(T0, [n = 0]() mutable {
        if (n++ == 0) {
            EXPECT_EQ(SetEvent(T0), E_OS_OK);  // the activation inside is refused: running
            EXPECT_EQ(kernel().event_count, 1);
            EXPECT_EQ(TerminateEvent(), E_OS_OK);
        } else {
            terminate();
        }
    });
    set_states(TASK_READY, TASK_SUSPENDED);
    probe::run_pass();
    probe::run_pass();
    EXPECT_EQ(runs(), (std::vector<TaskType>{T0, T0}));
}

TEST_F(Event, TwoSetsOneClear_CountStandsAndLoopSchedulesEveryPass) {
    EXPECT_EQ(SetEvent(T1), E_OS_OK);
    // The second call finds the task ready and its activation is refused, yet the count still goes
    // from 1 to 2. One ClearEvent then leaves it at 1 with the task suspended.
    EXPECT_EQ(SetEvent(T1), E_OS_OK);
    EXPECT_EQ(ClearEvent(T1), E_OS_OK);
    EXPECT_EQ(state(T1), TASK_SUSPENDED);
    EXPECT_EQ(kernel().event_count, 1);
    probe::run_pass();  // clears the flag of the first SetEvent
    EXPECT_TRUE(runs().empty());
    // Made ready without the flag, task 0 still runs: the standing count schedules every pass.
    set_states(TASK_READY, TASK_SUSPENDED);
    probe::run_pass();
    EXPECT_EQ(runs(), std::vector<TaskType>{T0});
}

TEST_F(Event, ClearEventAndTerminateEvent_LastOneDecidesTheEndState) {
    struct Case {
        const char* name;
        bool clear_first;
        TaskStateType end;
    };
    for (const Case c : {Case{"ClearThenTerminateEvent_EndsReady", true, TASK_READY},
                         Case{"TerminateEventThenClear_EndsSuspended", false, TASK_SUSPENDED}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Starting at 1 lets the single ClearEvent end at 0 instead of wrapping to 255. The order
        // of the calls does not matter for the count, only for the final state.
        set_event_count(1);
        on_run(T0, [&] {
            if (c.clear_first) {
                EXPECT_EQ(ClearEvent(T0), E_OS_OK);
                EXPECT_EQ(TerminateEvent(), E_OS_OK);
            } else {
                EXPECT_EQ(TerminateEvent(), E_OS_OK);
                EXPECT_EQ(ClearEvent(T0), E_OS_OK);
            }
        });
        set_states(TASK_READY, TASK_SUSPENDED);
        probe::run_pass();
        EXPECT_EQ(state(T0), c.end);
        EXPECT_EQ(kernel().event_count, 0);
    }
}

TEST_F(Event, TerminateEvent_CountZero_TaskWaitsReadyUntilAnActivation) {
    on_run(T0, [n = 0]() mutable {
        if (n++ == 0) {
            EXPECT_EQ(TerminateEvent(), E_OS_OK);
        } else {
            terminate();
        }
    });
    set_states(TASK_READY, TASK_SUSPENDED);
    // The flag left from reset brings this first Schedule call. Afterwards both flag and count are
    // 0, so the next two passes do nothing although task 0 is ready.
    probe::run_pass();
    EXPECT_EQ(kernel().new_task_flag, 0) << "TerminateEvent sets no flag";
    probe::run_pass();
    probe::run_pass();
    EXPECT_EQ(runs(), std::vector<TaskType>{T0});
    EXPECT_EQ(state(T0), TASK_READY);
    // Task 0 is already ready, so this activation is refused and sets no flag; it cannot get
    // itself running this way.
    EXPECT_EQ(ActivateTask(T0), E_OS_LIMIT);
    EXPECT_EQ(ActivateTask(T1), E_OS_OK);  // any accepted activation brings a Schedule call
    probe::run_pass();
    // The Schedule call brought about by task 1 scans from task 0, so the stranded task runs first
    // and task 1 after it.
    EXPECT_EQ(runs(), (std::vector<TaskType>{T0, T0, T1}));
}

}  // namespace
}  // namespace nimbo::kernel_test
