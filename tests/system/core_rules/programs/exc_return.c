/* Exception entry and return: the six EXC_RETURN values, the process stack, unprivileged thread
 * mode, the FPU's extended frame with lazy stacking, and the returns and stacks that fail.
 *
 * Thread code takes SVC (and, from there, PendSV at a higher priority); the handlers record what
 * they see and return through the EXC_RETURN the case asks for. */
#include "rules.h"

/* What the handlers saw. */
volatile uint32_t svc_lr, svc_msp, svc_psp, svc_control, svc_fpccr, svc_fpcar, svc_frame_s0;
volatile uint32_t svc_cpuid, svc_ran;
volatile uint32_t pendsv_lr, pendsv_control;
volatile uint32_t hf_lr, hf_msp, hf_cfsr, hf_hfsr, hf_ipsr, hf_frame_pc;
/* What thread code saw after the return. */
volatile uint32_t returned, thread_control, thread_s0, thread_msp_kept, thread_psp_kept;
/* A handler's return: the EXC_RETURN to use (0: the one it got), the MSP to return on. */
volatile uint32_t return_with, set_msp;

/* The handlers' stack while thread mode runs on the process stack. */
uint32_t handler_stack[64] __attribute__((aligned(8)));
volatile uint32_t thread_psp; /* PSP at the SVC */

#define ONE 0x3F800000u /* 1.0f */
#define TWO 0x40000000u /* 2.0f */

static void fp_on(void) {
    CPACR |= CPACR_FULL;
    isb();
}
static void set_s0(uint32_t bits) {
    __asm volatile("vmov s0, %0" : : "r"(bits) : "s0");
}
static uint32_t get_s0(void) {
    uint32_t v;
    __asm volatile("vmov %0, s0" : "=r"(v));
    return v;
}

/* Both handlers call their body with (EXC_RETURN, MSP on entry, PSP) and return through what it
 * gives back, on the MSP `set_msp` names when set. */
#define HANDLER(name, body)                  \
    __attribute__((naked)) void name(void) { \
        __asm volatile(                      \
            "mov r0, lr\n"                   \
            "mrs r1, msp\n"                  \
            "mrs r2, psp\n"                  \
            "push {r4, lr}\n"                \
            "bl " #body                      \
            "\n"                             \
            "pop {r4, lr}\n"                 \
            "ldr r1, =set_msp\n"             \
            "ldr r1, [r1]\n"                 \
            "cbz r1, 1f\n"                   \
            "msr msp, r1\n"                  \
            "1: bx r0\n");                   \
    }

uint32_t svc_body(uint32_t exc_return, uint32_t msp, uint32_t psp) {
    svc_ran = 1;
    svc_lr = exc_return;
    svc_msp = msp;
    svc_psp = psp;
    svc_control = get_control();
    svc_fpccr = FPCCR;
    svc_fpcar = FPCAR;
    svc_cpuid = REG32(0xE000ED00);
    switch (rules_case) {
        case 2:
        case 9:
            ICSR = ICSR_PENDSVSET; /* PendSV preempts at once */
            isb();
            break;
        case 4:
            set_s0(TWO); /* the lazy preservation saves the thread's S0 first */
            svc_frame_s0 = REG32(FPCAR);
            svc_fpccr = FPCCR;
            break;
        case 5:
            svc_frame_s0 = REG32(msp + 0x20); /* stacked at entry */
            break;
        case 7:
            set_s0(TWO); /* an FP context in handler mode */
            ICSR = ICSR_PENDSVSET;
            isb();
            break;
        case 15:
            set_s0(TWO); /* the handler's FP use ends with it */
            break;
        default:
            break;
    }
    return return_with != 0 ? return_with : exc_return;
}

uint32_t pendsv_body(uint32_t exc_return, uint32_t msp, uint32_t psp) {
    (void)msp;
    (void)psp;
    pendsv_lr = exc_return;
    pendsv_control = get_control();
    return rules_case == 9 ? 0xFFFFFFF9u : exc_return; /* case 9: to thread mode while nested */
}

HANDLER(SVC_Handler, svc_body)
HANDLER(PendSV_Handler, pendsv_body)

/* Records without the stack (it may be the bad one), the frame's PC only where MSP is in SRAM. */
__attribute__((naked)) void HardFault_Handler(void) {
    __asm volatile(
        "ldr r0, =hf_lr\n"
        "str lr, [r0]\n"
        "mrs r1, msp\n"
        "ldr r0, =hf_msp\n"
        "str r1, [r0]\n"
        "ldr r3, =0xE000ED28\n"
        "ldr r2, [r3]\n"
        "ldr r0, =hf_cfsr\n"
        "str r2, [r0]\n"
        "ldr r2, [r3, #4]\n"
        "ldr r0, =hf_hfsr\n"
        "str r2, [r0]\n"
        "mrs r2, ipsr\n"
        "ldr r0, =hf_ipsr\n"
        "str r2, [r0]\n"
        "ldr r2, =0x20000000\n"
        "cmp r1, r2\n"
        "blo 1f\n"
        "ldr r2, =0x20007FE0\n"
        "cmp r1, r2\n"
        "bhs 1f\n"
        "ldr r2, [r1, #24]\n"
        "ldr r0, =hf_frame_pc\n"
        "str r2, [r0]\n"
        "1: b rules_done\n");
}

static void call_svc(void) {
    __asm volatile(
        "mrs r0, psp\n"
        "ldr r1, =thread_psp\n"
        "str r0, [r1]\n"
        ".global at_svc_return\n svc #0\n at_svc_return:"
        :
        :
        : "r0", "r1", "memory");
}

void rule_main(void) {
    const uint32_t c = rules_case;
    SHPR(11) = 0x80; /* SVCall below PendSV */
    SHPR(14) = 0x00;
    if (c == 3 || c == 4 || c == 5 || c == 6) {
        fp_on();
        set_s0(ONE); /* an FP context in thread mode: CONTROL.FPCA */
    }
    if (c == 5) {
        FPCCR = FPCCR_ASPEN; /* no lazy stacking */
    }
    if (c == 7 || c == 15) {
        fp_on();
    }
    if (c == 1 || c == 6) {
        /* Thread mode goes on where it is, on the process stack; the handlers get their own. */
        __asm volatile(
            "mrs r0, msp\n"
            "msr psp, r0\n"
            "mrs r0, control\n"
            "orr r0, r0, #2\n" /* SPSEL, FPCA kept */
            "msr control, r0\n"
            "isb\n"
            "msr msp, %0\n"
            :
            : "r"(&handler_stack[64])
            : "r0", "memory");
    }
    if (c == 13) {
        set_control(1); /* unprivileged */
    }
    switch (c) {
        case 8:
            return_with = 0xFFFFFFF5u; /* reserved */
            break;
        case 10:
            return_with = 0xFFFFFFF1u; /* to handler mode, with nothing else active */
            break;
        case 11:
            set_msp = 0x30000000u; /* the SVC handler returns on it */
            break;
        default:
            break;
    }
    uint32_t msp_before;
    __asm volatile("mrs %0, msp" : "=r"(msp_before));
    const uint32_t psp_before = get_psp();
    if (c == 12) {
        /* Stacking on a stack pointer outside SRAM. */
        __asm volatile(
            "ldr r0, =0x30000000\n"
            "msr msp, r0\n"
            "svc #0\n"
            :
            :
            : "r0", "memory");
    } else if (c == 14) {
        __asm volatile("ldr r0, =0xFFFFFFF9\n bx r0" : : : "r0"); /* not a handler: no return */
    } else if (c == 16) {
        ICSR = ICSR_NMIPENDSET;
        isb();
    } else {
        call_svc();
    }
    uint32_t msp_after;
    __asm volatile("mrs %0, msp" : "=r"(msp_after));
    thread_msp_kept = msp_after == msp_before;
    thread_psp_kept = get_psp() == psp_before;
    thread_control = get_control();
    if ((c >= 3 && c <= 7) || c == 15) {
        thread_s0 = get_s0();
    }
    if (c == 13) {
        set_control(0); /* ignored: unprivileged code cannot regain privilege */
        thread_control = get_control();
    }
    returned = 1;
}

/* Case 16: the NMI handler records as a fault handler would, and returns. */
__attribute__((naked)) void NMI_Handler(void) {
    __asm volatile(
        "ldr r0, =pendsv_lr\n"
        "str lr, [r0]\n"
        "mrs r1, ipsr\n"
        "ldr r0, =hf_ipsr\n"
        "str r1, [r0]\n"
        "bx lr\n");
}
