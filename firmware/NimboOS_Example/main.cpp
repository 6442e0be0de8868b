/*
 * The pin toggle program: PF2 toggles every 100 ms and PF1 every 1000 ms, each from a kernel task
 * activated by its alarm.
 */
#include "NimboOS.h"
#include "NimboOS_App.h"
#include "ROM_Api.h"

namespace {
/* 80 MHz from the PLL, fed by the 16 MHz main crystal. */
constexpr uint32 CLOCK_80MHZ =
    SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ;
static_assert(CLOCK_80MHZ == 0xC1000540u);
}  // namespace

/* Never returns: the kernel's background loop does not end. */
int main(void) {
    ROM_SysCtlClockSet(CLOCK_80MHZ);
    ROM_SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    ROM_GPIOPinTypeGPIOOutput(GPIO_PORTF_BASE, TASK_100ms_PIN | TASK_1000ms_PIN);
    NimboOS_Init();
    NimboOS_StartOS(OS_NORMAL_MODE);
    return 0; /* not reached */
}
