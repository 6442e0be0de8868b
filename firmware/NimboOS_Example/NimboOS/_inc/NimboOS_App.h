/*
 * Kernel configuration of the pin toggle program: two periodic tasks on two alarms, each task
 * inverting its own port F pin.
 *
 * The kernel is built against this header; MAX_NUM_OF_TASKS and MAX_NUM_OF_ALARMS size its tables
 * and bound every scan and range test.
 */
#ifndef NIMBOOS_APP_H
#define NIMBOOS_APP_H

#include "Platform_Types.h"

typedef enum : uint8 {
    Task_100ms_ID = 0,
    Task_1000ms_ID = 1,
    MAX_NUM_OF_TASKS = 2,
} task_id;

typedef enum : uint8 {
    Task_100ms_ALARM = 0,
    Task_1000ms_ALARM = 1,
    MAX_NUM_OF_ALARMS = 2,
} alarm_id;

/* The port F pin that each task owns (pin masks of GPIO_PORTF_BASE). */
constexpr uint8 TASK_100ms_PIN = 0x04u;  /* PF2 */
constexpr uint8 TASK_1000ms_PIN = 0x02u; /* PF1 */

extern "C" {
/* Task bodies, run by the kernel's scheduler; each ends with TerminateTask. */
void TASK_100ms(void);
void TASK_1000ms(void);
}

#endif /* NIMBOOS_APP_H */
