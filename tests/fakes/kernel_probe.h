// Test access to the kernel's private state, for host tests of the kernel and of the programs it
// runs. The kernel's own source is compiled into the probe's translation unit (kernel_probe.cpp),
// so the firmware carries no test hook. Build it with nimbo_host_kernel(<target> <program's
// NimboOS/_inc>); the test (or the program's NimboOS_App module) supplies Tasks and Alarms.
#pragma once

#include <ostream>

#include "NimboOS.h"

namespace nimbo::kernel_probe {

struct KernelState {
    TaskType running_task;  // Running_Task
    boolean os_no_errors;   // OS_No_Errors: the background loop runs while it is non-zero
    boolean new_task_flag;  // Is_New_Task_Activited
    uint8 event_count;      // Is_Event_Activited
    AlarmType ticks;        // ticks
    bool operator==(const KernelState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KernelState& s);

KernelState read();
void write(const KernelState& state);

// The state as static initialisation left it, taken before any test ran: restore it with
// write(power_on()) for a kernel fresh from reset.
KernelState power_on();

// One pass of the background loop: Schedule if a task was activated or an event stands.
void run_pass();

// The background loop returns after the pass under way, as if OS_No_Errors had been cleared.
void stop_loop();

}  // namespace nimbo::kernel_probe
