/*
 * Start-up module of the TM4C123GH6PM, shared by every program: the interrupt vector table, the
 * reset entry and the handlers that stop the processor in place.
 *
 * The only exception the programs service is SysTick, the kernel's tick. Every peripheral is
 * polled, so every other exception or interrupt that fires is a fault and ends in a stop handler:
 * a single branch to itself that saves, reports and changes nothing. No exception priorities are
 * set, so once a stop handler runs, neither SysTick nor the background loop runs again until
 * reset.
 */
#include "Platform_Types.h"

extern "C" {
/* From the linker script: the upper end of the stack, the initial stack pointer. The name is the
 * linker script's, reserved identifier or not. NOLINTNEXTLINE(bugprone-reserved-identifier) */
extern const uint32 __STACK_TOP;
/* The run-time start-up (runtime_startup.cpp). */
[[noreturn]] void _c_int00(void);
/* The kernel's tick handler (NimboOS.h, which needs a program's NimboOS_App.h). */
void OS_Timer_Interrupts(void);

[[noreturn]] void ResetISR(void);

/* A jump, not a call: the run-time start-up sets the stack itself and never returns. */
__attribute__((naked)) void ResetISR(void) {
    __asm volatile("b _c_int00");
}

__attribute__((naked)) static void NmiSR(void) {
    __asm volatile("b .");
}
__attribute__((naked)) static void FaultISR(void) {
    __asm volatile("b .");
}
__attribute__((naked)) static void IntDefaultHandler(void) {
    __asm volatile("b .");
}
}

namespace {
/*
 * One 32-bit word of the vector table: the initial stack pointer in word 0, the address of a
 * handler (its Thumb bit set by the linker), or 0 for a reserved exception or interrupt.
 */
union VectorEntry {
    const void* stack_top;
    void (*handler)(void);
};
static_assert(sizeof(VectorEntry) == 4u, "one word per entry");

constexpr VectorEntry isr(void (*handler)(void)) {
    return VectorEntry{.handler = handler};
}
/* Used for reserved exceptions and for interrupts the chip does not have. */
constexpr VectorEntry RSVD = {.handler = nullptr};
constexpr VectorEntry DFLT = {.handler = IntDefaultHandler};
}  // namespace

/*
 * Word 0 is the initial stack pointer, word n the handler of exception n, and word 16 + k the
 * handler of peripheral interrupt k. The processor reads it from address 0 at reset and on every
 * exception; the linker script places section .intvecs there and keeps it.
 */
// clang-format off
extern "C" __attribute__((section(".intvecs"), used)) constinit const VectorEntry g_pfnVectors[] = {
    {.stack_top = &__STACK_TOP},
    isr(ResetISR),
    isr(NmiSR),
    isr(FaultISR),
    DFLT,                       /* memory management fault: never enabled, arrives as a hard fault */
    DFLT,                       /* bus fault: likewise */
    DFLT,                       /* usage fault: likewise */
    RSVD, RSVD, RSVD, RSVD,
    DFLT,                       /* supervisor call */
    DFLT,                       /* debug monitor */
    RSVD,
    DFLT,                       /* pendable service request */
    isr(OS_Timer_Interrupts),   /* SysTick: the kernel's 1 ms tick */
    /* Peripheral interrupts, none of them enabled; the chip has none at the RSVD places. */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 0-9 */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 10-19 */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 20-29 */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 30-39 */
    DFLT, RSVD, RSVD, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 40-49 */
    DFLT, DFLT, RSVD, RSVD, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 50-59 */
    DFLT, DFLT, DFLT, DFLT, RSVD, RSVD, RSVD, RSVD, DFLT, DFLT, /* 60-69 */
    DFLT, DFLT, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, /* 70-79 */
    RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, RSVD, /* 80-89 */
    RSVD, RSVD, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 90-99 */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, RSVD, RSVD, DFLT, /* 100-109 */
    DFLT, DFLT, DFLT, DFLT, RSVD, RSVD, DFLT, DFLT, DFLT, DFLT, /* 110-119 */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, /* 120-129 */
    DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT, DFLT,       /* 130-138 */
};
// clang-format on
static_assert(sizeof(g_pfnVectors) == 155u * 4u, "16 exception words and 139 interrupt words");
