// The kernel itself, compiled here so that the probe reaches its private state.
#include "NimboOS.cpp"

#include "tests/fakes/kernel_probe.h"

namespace nimbo::kernel_probe {

std::ostream& operator<<(std::ostream& os, const KernelState& s) {
    return os << "{Running_Task " << unsigned{s.running_task} << ", OS_No_Errors "
              << unsigned{s.os_no_errors} << ", Is_New_Task_Activited " << unsigned{s.new_task_flag}
              << ", Is_Event_Activited " << unsigned{s.event_count} << ", ticks " << s.ticks << "}";
}

KernelState read() {
    return {Running_Task, OS_No_Errors, Is_New_Task_Activited, Is_Event_Activited, ticks};
}

void write(const KernelState& state) {
    Running_Task = state.running_task;
    OS_No_Errors = state.os_no_errors;
    Is_New_Task_Activited = state.new_task_flag;
    Is_Event_Activited = state.event_count;
    ticks = state.ticks;
}

namespace {
// Dynamic initialisation of the test program runs after the kernel's static initial values are in
// place and before any test.
const KernelState kPowerOn = read();
}  // namespace

KernelState power_on() {
    return kPowerOn;
}

void run_pass() {
    OS_Running_Pass();
}

void stop_loop() {
    OS_No_Errors = 0u;
}

}  // namespace nimbo::kernel_probe
