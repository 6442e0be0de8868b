/*
 * NimboOS: the background loop, the scheduler, the 1 ms tick with its alarms, and the task and
 * event services.
 *
 * Two contexts run this code: the background (main, the background loop, Schedule, the tasks and
 * every service they call) and the tick interrupt (OS_Timer_Interrupts, which also runs
 * Update_OS_Alarms and ActivateTask). The tick interrupt pre-empts the background anywhere, runs to
 * completion and never nests. Nothing is locked and interrupts are never masked: every shared
 * variable is 8 or 16 bits wide and read or written with one load or one store of that width, so
 * neither context ever sees half of a value. What each variable's comment argues is that the
 * order of those loads and stores makes every interleaving harmless.
 */
#include "NimboOS.h"

#include "ROM_Api.h"

/*
 * Task the scheduler started most recently; MAX_NUM_OF_TASKS (no task) until the first one runs,
 * and kept after the task returns. Written by Schedule, read by TerminateTask, TerminateEvent and
 * GetTaskID: background only, so it needs no volatile. A task that calls Schedule itself
 * overwrites it for the tasks run inside that call.
 */
constinit static TaskType Running_Task = MAX_NUM_OF_TASKS;

/* The background loop runs while this is non-zero. No service changes it. */
constinit static boolean OS_No_Errors = 1u;

/*
 * 1 when a task has been made ready since the background loop last called Schedule. Set by
 * ActivateTask from either context, cleared by the background loop, read by the loop on every
 * pass (hence volatile: the tick interrupt sets it while the loop spins).
 *
 * ActivateTask stores TASK_READY before it sets the flag, and the loop clears the flag before it
 * calls Schedule, which reads each task's state only when its scan reaches it. So an activation
 * that lands after the clear either is seen by the pass under way or leaves the flag set for the
 * next pass: no accepted activation goes unserved. An activation between the loop's test and its
 * clear is seen by the Schedule call that follows. It starts at 1 so that the first pass always
 * calls Schedule and runs the tasks that the table presets to TASK_READY.
 */
constinit static volatile boolean Is_New_Task_Activited = 1u;

/*
 * SetEvent calls minus ClearEvent calls, modulo 256; while it is non-zero every pass of the
 * background loop calls Schedule. Background only (the event services are never called from the
 * tick interrupt): the loop re-reads it after every Schedule call, which is where tasks change it.
 */
constinit static uint8 Is_Event_Activited = 0u;

/*
 * Ticks since NimboOS_Init started the tick, modulo 65536. Only the tick interrupt touches it;
 * volatile because nothing reads it, which would otherwise let the compiler drop the count.
 */
constinit static volatile AlarmType ticks = 0u;

/* One pass of the background loop: serve the tasks that were made ready since the last pass. */
static void OS_Running_Pass(void) {
    if ((Is_New_Task_Activited == 1u) || (Is_Event_Activited != 0u)) {
        /* Cleared before Schedule, never after: see Is_New_Task_Activited. */
        Is_New_Task_Activited = 0u;
        (void)Schedule();
    }
}

/* The background loop. It polls without pause and, since OS_No_Errors never changes, never ends. */
static void OS_Running(void) {
    if (OS_No_Errors == 0u) {
        return;
    }
    do {
        OS_Running_Pass();
    } while (OS_No_Errors != 0u);
}

/*
 * Counts every active alarm down by one and activates the task of each alarm that expires, in
 * alarm index order. Tick interrupt only.
 *
 * The background changes an alarm only with single 16-bit stores (cycle first, then increment),
 * which land between whole ticks, and never runs before this handler returns. So each field is
 * loaded once, into a local and only where the step needs it, and cannot change under the
 * handler; an expiring alarm (increment 1) is tested before any store and goes straight to its
 * reload, as the 0 it passes on the way would be seen by no one. The order that SetRelAlarm and
 * CancelAlarm argue still holds: a tick between their two stores sees the new cycle with the old
 * increment; should it expire the alarm, the reload (cycle, loaded after the activation) takes the
 * new cycle, and the service's second store then sets the requested increment.
 */
static void Update_OS_Alarms(void) {
    for (AlarmObject* alarm = &Alarms[0]; alarm != &Alarms[MAX_NUM_OF_ALARMS]; ++alarm) {
        const TickType increment = alarm->increment;
        /* The first and the third case store the same count for different reasons (counting
         * down; wrapping 0 to 65535). NOLINTNEXTLINE(bugprone-branch-clone) */
        if (increment > 1u) {
            alarm->increment = static_cast<TickType>(increment - 1u);
        } else if (increment == 1u) {
            /* A refused activation is lost; the alarm keeps its period all the same. */
            (void)ActivateTask(alarm->TaskID);
            alarm->increment = alarm->cycle;
        } else if (alarm->cycle != 0u) {
            /* 0 becomes 65535: an alarm set with increment 0 and a cycle starts late. */
            alarm->increment = static_cast<TickType>(increment - 1u);
        } else {
            /* increment and cycle 0: the alarm is inactive and the tick leaves it alone. */
        }
    }
}

extern "C" {

/* Background, from main: starts the 1 ms tick, and with it every alarm preset in Alarms. */
void NimboOS_Init(void) {
    const uint32 NimboOS_Processor_Clock = ROM_SysCtlClockGet();
    const uint32 NimboOS_TimerTickes = NimboOS_Processor_Clock / 1000u;
    ROM_SysTickPeriodSet(NimboOS_TimerTickes);
    ROM_SysTickIntEnable();
    ROM_SysTickEnable();
}

/* Background, from main: with OS_NORMAL_MODE enters the background loop for good. */
void NimboOS_StartOS(AppModeType Mode) {
    if (Mode == OS_NORMAL_MODE) {
        OS_Running();
    }
}

/* No shutdown: the loop, the tick and the alarms go on. */
void NimboOS_ShutdownOS(StatusType Error) {
    (void)Error;
}

/*
 * Background or tick interrupt. The state is loaded once, so both tests judge the same value. The
 * state is stored before the flag (both volatile, so the compiler keeps the order): the loop never
 * sees the flag for a task that is not yet ready. The test and the store are not one step: should
 * a task and the tick interrupt activate the same suspended task at once, both get E_OS_OK and the
 * task runs once.
 */
StatusType ActivateTask(TaskType Task_ID) {
    if (Task_ID >= MAX_NUM_OF_TASKS) {
        return E_OS_ID;
    }
    const TaskStateType state = Tasks[Task_ID].Task_State;
    if (state == TASK_SUSPENDED) {
        Tasks[Task_ID].Task_State = TASK_READY;
        Is_New_Task_Activited = 1u;
        return E_OS_OK;
    }
    return (state == TASK_READY) ? E_OS_LIMIT : E_OS_ID;
}

/*
 * Background, from a task: suspends the task the scheduler started last. It does not leave the
 * task function. Before any task has run there is no such task: E_OS_ID, nothing changes.
 */
StatusType TerminateTask(void) {
    if (Running_Task >= MAX_NUM_OF_TASKS) {
        return E_OS_ID;
    }
    Tasks[Running_Task].Task_State = TASK_SUSPENDED;
    return E_OS_OK;
}

/*
 * Background: one pass over the task table in index order, running each task that is ready when
 * the scan reaches it. The interrupt can only make a task ready, never change a ready one, so
 * the state cannot change between the test and the store of TASK_RUNNING.
 */
StatusType Schedule(void) {
    for (TaskType OS_Tasks = 0u; OS_Tasks < MAX_NUM_OF_TASKS; OS_Tasks++) {
        if (Tasks[OS_Tasks].Task_State == TASK_READY) {
            Running_Task = OS_Tasks;
            Tasks[OS_Tasks].Task_State = TASK_RUNNING;
            Tasks[OS_Tasks].TaskPtr();
        }
    }
    return E_OS_OK;
}

/* Background. */
StatusType GetTaskID(TaskRefType Task_ID) {
    *Task_ID = Running_Task;
    return E_OS_OK;
}

/* Background. */
StatusType GetTaskState(TaskType Task_ID, TaskStateRefType State) {
    if (Task_ID >= MAX_NUM_OF_TASKS) {
        return E_OS_ID;
    }
    *State = Tasks[Task_ID].Task_State;
    return E_OS_OK;
}

/*
 * Background. cycle is stored before increment, so a tick between the two stores that expires
 * the alarm already reloads the new cycle, and the second store then sets the requested
 * increment.
 */
StatusType SetRelAlarm(AlarmType Alarm_ID, TickType Increment, TickType Cycle) {
    if (Alarm_ID >= MAX_NUM_OF_ALARMS) {
        return E_OS_ID;
    }
    Alarms[Alarm_ID].cycle = Cycle;
    Alarms[Alarm_ID].increment = Increment;
    return E_OS_OK;
}

/* Background. Start counts ticks from the call, exactly as SetRelAlarm's Increment. */
StatusType SetAbsAlarm(AlarmType Alarm_ID, TickType Start, TickType Cycle) {
    return SetRelAlarm(Alarm_ID, Start, Cycle);
}

/* Background. One 16-bit load, never half of a tick's store. */
StatusType GetAlarm(AlarmType Alarm_ID, TickRefType Tick) {
    if (Alarm_ID >= MAX_NUM_OF_ALARMS) {
        return E_OS_ID;
    }
    *Tick = Alarms[Alarm_ID].increment;
    return E_OS_OK;
}

/*
 * Background. A tick between the two stores can still expire the alarm once (its task is then
 * activated); the store of increment then leaves the alarm inactive.
 */
StatusType CancelAlarm(AlarmType Alarm_ID) {
    return SetRelAlarm(Alarm_ID, 0u, 0u);
}

/* The tick interrupt: SysTick, exception 15, once a millisecond. The timer needs no acknowledge. */
void OS_Timer_Interrupts(void) {
    Update_OS_Alarms();
    ticks = static_cast<AlarmType>(ticks + 1u);
}

/* Background. The count rises whether or not the activation was accepted. */
StatusType SetEvent(TaskType TaskID) {
    (void)ActivateTask(TaskID);
    Is_Event_Activited = static_cast<uint8>(Is_Event_Activited + 1u);
    return E_OS_OK;
}

/*
 * Background. Suspends the task whatever its state; an alarm that expires right after makes it
 * ready again. An identifier out of range names no task: E_OS_ID, and the count stays.
 */
StatusType ClearEvent(TaskType TaskID) {
    if (TaskID >= MAX_NUM_OF_TASKS) {
        return E_OS_ID;
    }
    Tasks[TaskID].Task_State = TASK_SUSPENDED;
    Is_Event_Activited = static_cast<uint8>(Is_Event_Activited - 1u);
    return E_OS_OK;
}

/*
 * Background, from a task: the task the scheduler started last becomes ready again without
 * setting the flag, so it runs again on the next pass that calls Schedule. Before any task has
 * run: E_OS_ID, nothing changes.
 */
StatusType TerminateEvent(void) {
    if (Running_Task >= MAX_NUM_OF_TASKS) {
        return E_OS_ID;
    }
    Tasks[Running_Task].Task_State = TASK_READY;
    return E_OS_OK;
}

}  // extern "C"
