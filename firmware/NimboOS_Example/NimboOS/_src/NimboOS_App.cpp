/*
 * The pin toggle program's tasks and kernel tables: every 100 ms TASK_100ms inverts PF2, every
 * 1000 ms TASK_1000ms inverts PF1.
 */
#include "NimboOS_App.h"

#include "NimboOS.h"
#include "ROM_Api.h"

/* The tables are indexed by identifier. */
static_assert(Task_100ms_ID == 0 && Task_1000ms_ID == 1, "Tasks rows follow task_id");
static_assert(Task_100ms_ALARM == 0 && Task_1000ms_ALARM == 1, "Alarms rows follow alarm_id");

namespace {
constexpr TickType PERIOD_100MS = 100u;
constexpr TickType PERIOD_1000MS = 1000u;

/*
 * Inverts the level last written to pin: 0x00 (low) becomes 0xFF (high) and back. A write changes
 * only the masked pin, so the two tasks never disturb each other's output. Kept out of line: both
 * tasks share the one copy.
 */
[[gnu::noinline]] void toggle(uint8& val, uint8 pin) {
    val = static_cast<uint8>(~val);
    ROM_GPIOPinWrite(GPIO_PORTF_BASE, pin, val);
}
}  // namespace

extern "C" {

/* Both tasks wait for their alarms, which run from the first tick on. */
constinit TaskObject Tasks[MAX_NUM_OF_TASKS] = {
    {TASK_100ms, TASK_SUSPENDED},
    {TASK_1000ms, TASK_SUSPENDED},
};

constinit AlarmObject Alarms[MAX_NUM_OF_ALARMS] = {
    {PERIOD_100MS, PERIOD_100MS, Task_100ms_ID},
    {PERIOD_1000MS, PERIOD_1000MS, Task_1000ms_ID},
};

void TASK_100ms(void) {
    /* The level last written to PF2; the first write drives it high. */
    constinit static uint8 val = 0x00u;
    toggle(val, TASK_100ms_PIN);
    (void)TerminateTask();
}

void TASK_1000ms(void) {
    /* The level last written to PF1; the first write drives it high. */
    constinit static uint8 val = 0x00u;
    toggle(val, TASK_1000ms_PIN);
    (void)TerminateTask();
}

}  // extern "C"
