/*
 * NimboOS: a cooperative kernel with OSEK/VDX service names.
 *
 * Two contexts share the kernel's state: the background (main, the background loop, the scheduler
 * and the tasks) and the 1 ms tick interrupt (OS_Timer_Interrupts). There are no locks and
 * interrupts are never masked; each shared variable is accessed with single loads and stores of its
 * own width, and the fields that the tick interrupt writes are volatile so the background re-reads
 * them at every use.
 *
 * The kernel is built against the program's NimboOS_App.h, whose MAX_NUM_OF_TASKS and
 * MAX_NUM_OF_ALARMS size the tables and bound every range test.
 *
 * Pointer arguments (GetTaskID, GetTaskState, GetAlarm) are not tested: the caller passes a valid,
 * writable object. They are written only when the service returns E_OS_OK.
 *
 * TerminateTask and TerminateEvent before any task has run, and ClearEvent with an identifier of
 * MAX_NUM_OF_TASKS or more, name no task: they return E_OS_ID and change nothing.
 */
#ifndef NIMBOOS_H
#define NIMBOOS_H

#include "Platform_Types.h"
#include "Std_Types.h"
#include "NimboOS_App.h"

typedef enum : uint8 {
    E_OS_OK = 0,
    E_OS_ACCESS = 1,
    E_OS_CALLEVEL = 2,
    E_OS_ID = 3,
    E_OS_LIMIT = 4,
    E_OS_NOFUNC = 5,
    E_OS_RESOURCE = 6,
    E_OS_STATE = 7,
    E_OS_VALUE = 8,
} StatusType;

typedef enum : uint8 {
    OS_NORMAL_MODE = 0,
    OS_SHUTDOWN_MODE = 1,
} AppModeType;

typedef uint8 TaskType;
typedef TaskType* TaskRefType;

typedef enum : uint8 {
    TASK_RUNNING = 0,
    TASK_WAITING = 1,
    TASK_READY = 2,
    TASK_SUSPENDED = 3,
    TASK_INVALID_TASK = 4,
} TaskStateType;
typedef TaskStateType* TaskStateRefType;

typedef struct {
    void (*TaskPtr)(void);
    /* Written by ActivateTask in the tick interrupt and by the background services. */
    volatile TaskStateType Task_State;
} TaskObject;

typedef uint16 TickType;
typedef TickType* TickRefType;
typedef uint16 AlarmType;

typedef struct {
    /* Ticks left to the next expiry: counted down by the tick interrupt, set by the background. */
    volatile TickType increment;
    /* Reloaded into increment at each expiry; 0 makes the alarm expire once. */
    volatile TickType cycle;
    TaskType TaskID;
} AlarmObject;

typedef struct {
    TickType maxallowedvalue;
    TickType ticksperbase;
    TickType mincycle;
} AlarmBaseType;

extern "C" {
/* The application's tables (defined in its NimboOS_App module). */
extern TaskObject Tasks[MAX_NUM_OF_TASKS];
extern AlarmObject Alarms[MAX_NUM_OF_ALARMS];

/* Background context (main, before NimboOS_StartOS). */
void NimboOS_Init(void);
void NimboOS_StartOS(AppModeType Mode);
void NimboOS_ShutdownOS(StatusType Error);

/* Task services: background context; ActivateTask also from the tick interrupt. */
StatusType ActivateTask(TaskType Task_ID);
StatusType TerminateTask(void);
StatusType Schedule(void);
StatusType GetTaskID(TaskRefType Task_ID);
StatusType GetTaskState(TaskType Task_ID, TaskStateRefType State);

/* Alarm services: background context. */
StatusType SetRelAlarm(AlarmType Alarm_ID, TickType Increment, TickType Cycle);
StatusType SetAbsAlarm(AlarmType Alarm_ID, TickType Start, TickType Cycle);
StatusType GetAlarm(AlarmType Alarm_ID, TickRefType Tick);
StatusType CancelAlarm(AlarmType Alarm_ID);

/* The tick interrupt: SysTick, exception 15. */
void OS_Timer_Interrupts(void);

/* Event services: background context. */
StatusType SetEvent(TaskType TaskID);
StatusType ClearEvent(TaskType TaskID);
StatusType TerminateEvent(void);
}

#endif /* NIMBOOS_H */
