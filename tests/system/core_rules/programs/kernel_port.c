/* A small preemptive kernel ported the usual ARMv7-M way, run until its 150th tick:
 * - the port's start-up checks: the handlers in VTOR's table, the implemented priority bits
 *   probed by writing 0xFF to a priority byte, PendSV and SysTick at the lowest priority (SHPR3),
 *   SysTick programmed by its registers, lazy stacking on (FPCCR), the FPU enabled (CPACR);
 * - the first thread started by SVC with an exception return to the process stack;
 * - threads switched in PendSV on PSP: r4-r11 and EXC_RETURN with STMDB/LDMIA, s16-s31 with
 *   VSTMDB/VLDMIA when the thread's frame is an extended one, BASEPRI held around the choice;
 * - two threads that keep all 32 single-precision registers through their preemptions, one
 *   guarding a shared counter with cpsid/cpsie, the other raising an interrupt that a more urgent
 *   group preempts (PRIGROUP 5) while one of the same group waits; the interrupt of the more
 *   urgent group uses the FPU (the thread's registers are stacked lazily under it);
 * - an idle thread in wfi when both threads wait for a later tick.
 * finish() records what the kernel saw; the host's row names the values. */
#include "rules.h"

#define STIR REG32(0xE000EF00)
#define DEMCR REG32(0xE000EDFC)
#define DWT_CTRL REG32(0xE0001000)
#define DWT_CYCCNT REG32(0xE0001004)
#define SHPR3 REG32(0xE000ED20)
#define AIRCR_KEY (0x05FAu << 16)

#define TICK_CYCLES 4000u
#define LAST_TICK 150u
#define SYSCALL_PRIORITY 0x40u /* BASEPRI of the kernel's critical sections */

struct tcb {
    uint32_t* sp; /* first: the switch code stores it at offset 0 */
    uint32_t wake;
};

struct tcb tcbs[3];
struct tcb* volatile current;
static uint32_t stacks[3][256] __attribute__((aligned(8)));

volatile uint32_t ticks, switches, idle_wakes, fp_errors, rounds_a, rounds_b, shared;
volatile uint32_t saw_fp_frame, saw_lspact, thread_control, irq_rounds, finished;
volatile uint32_t order, order2, notes, cycles_start;
/* finish()'s record */
volatile uint32_t vtor_ok, probed_priority, rounds_ok, lost_ticks, idle_ok, shared_ok;

void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

static void note(uint32_t number, uint32_t exit) {
    const uint32_t e = (number & 0x7F) | (exit ? 0x80 : 0);
    if (notes < 4) {
        order = order << 8 | e;
    } else if (notes < 6) {
        order2 = order2 << 8 | e;
    }
    notes++;
}

/* Holds `in` in s0-s31 for `spins` loop passes (preemptions fall there), then writes them out. */
__attribute__((noinline)) static void fp_hold(const float* in, float* out, uint32_t spins) {
    __asm volatile(
        "vldmia %0, {s0-s31}\n"
        "1: subs %2, %2, #1\n"
        "bne 1b\n"
        "vstmia %1, {s0-s31}\n"
        : "+r"(in), "+r"(out), "+r"(spins)
        :
        : "memory", "cc", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11",
          "s12", "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24",
          "s25", "s26", "s27", "s28", "s29", "s30", "s31");
}

static void fp_round(float base) {
    float in[32], out[32];
    for (int i = 0; i < 32; i++) {
        in[i] = base + (float)i;
    }
    fp_hold(in, out, 3000);
    for (int i = 0; i < 32; i++) {
        if (out[i] != in[i]) {
            fp_errors++;
        }
    }
}

/* Waits until tick `wake`: the kernel runs another thread meanwhile. */
static void delay_until(uint32_t wake) {
    current->wake = wake;
    ICSR = ICSR_PENDSVSET;
    isb();
}

__attribute__((noreturn)) static void finish(void);

static void thread_a(void) {
    thread_control = get_control();
    for (uint32_t round = 1;; round++) {
        if (finished) {
            finish();
        }
        fp_round(1000.0f + (float)round);
        __asm volatile("cpsid i" : : : "memory");
        shared++;
        for (volatile int k = 0; k < 200; k++) {
        }
        __asm volatile("cpsie i" : : : "memory");
        rounds_a++;
        if (round % 3 == 0) {
            delay_until(ticks + 2);
        }
    }
}

static void thread_b(void) {
    for (uint32_t round = 1;; round++) {
        if (finished) {
            finish();
        }
        fp_round(-500.0f - (float)round);
        __asm volatile("cpsid i" : : : "memory");
        shared++;
        __asm volatile("cpsie i" : : : "memory");
        rounds_b++;
        if (round % 2 == 0) {
            STIR = 0;
        }
        if (round % 4 == 0) {
            delay_until(ticks + 3);
        }
    }
}

static void thread_idle(void) {
    for (;;) {
        if (finished) {
            finish();
        }
        __asm volatile("wfi" : : : "memory");
        idle_wakes++;
    }
}

/* Picks the next thread: A and B in turn when their wake tick has come, else the idle one. Called
 * from PendSV with BASEPRI raised. */
void switch_context(void) {
    const uint32_t now = ticks;
    const uint32_t first = current == &tcbs[0] ? 1 : 0; /* the other thread first; A after idle */
    const uint32_t candidates[2] = {first, 1 - first};
    for (int k = 0; k < 2; k++) {
        if (tcbs[candidates[k]].wake <= now) {
            current = &tcbs[candidates[k]];
            switches++;
            return;
        }
    }
    current = &tcbs[2];
    switches++;
}

__attribute__((naked)) void PendSV_Handler(void) {
    __asm volatile(
        "mrs r0, psp\n"
        "isb\n"
        "ldr r3, =current\n"
        "ldr r2, [r3]\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vstmdbeq r0!, {s16-s31}\n"
        "stmdb r0!, {r4-r11, lr}\n"
        "str r0, [r2]\n"
        "tst lr, #0x10\n"
        "bne 1f\n"
        "ldr r1, =saw_fp_frame\n"
        "movs r2, #1\n"
        "str r2, [r1]\n"
        "1: stmdb sp!, {r0, r3}\n"
        "mov r0, %0\n"
        "msr basepri, r0\n"
        "dsb\n"
        "isb\n"
        "bl switch_context\n"
        "mov r0, #0\n"
        "msr basepri, r0\n"
        "ldmia sp!, {r0, r3}\n"
        "ldr r1, [r3]\n"
        "ldr r0, [r1]\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "tst lr, #0x10\n"
        "it eq\n"
        "vldmiaeq r0!, {s16-s31}\n"
        "msr psp, r0\n"
        "isb\n"
        "bx lr\n"
        ".ltorg\n"
        :
        : "i"(SYSCALL_PRIORITY));
}

/* Starts the first thread: its stack holds r4-r11 and EXC_RETURN above a basic frame. */
__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(
        "ldr r3, =current\n"
        "ldr r1, [r3]\n"
        "ldr r0, [r1]\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "msr psp, r0\n"
        "isb\n"
        "mov r0, #0\n"
        "msr basepri, r0\n"
        "bx lr\n"
        ".ltorg\n");
}

void SysTick_Handler(void) {
    if ((FPCCR & FPCCR_LSPACT) != 0) {
        saw_lspact = 1; /* a thread's FP registers wait to be stacked lazily */
    }
    const uint32_t now = ++ticks;
    if (now >= LAST_TICK) {
        finished = 1;
    }
    ICSR = ICSR_PENDSVSET; /* a time slice per tick */
}

/* IRQ 0 (group 0x80) raises IRQ 2 (same group: waits) and IRQ 1 (group 0x40: preempts at once). */
void Irq_Handler(void) {
    const uint32_t irq = get_ipsr() - 16;
    note(irq + 16, 0);
    if (irq == 0) {
        STIR = 2;
        STIR = 1;
        irq_rounds++;
    } else if (irq == 1) {
        volatile float f = 3.0f;
        f = f * 1.5f + 0.25f; /* the FPU in a handler: the thread's registers stacked lazily */
        (void)f;
    }
    note(irq + 16, 1);
}

static uint32_t* stack_init(uint32_t* top, void (*entry)(void)) {
    top -= 8; /* the basic frame: r0-r3, r12, lr, pc, xPSR */
    for (int i = 0; i < 5; i++) {
        top[i] = 0;
    }
    top[5] = 0xFFFFFFFF;
    top[6] = (uint32_t)entry & ~1u;
    top[7] = 1u << 24; /* Thumb */
    top -= 9;          /* r4-r11 and EXC_RETURN: thread mode, process stack, basic frame */
    for (int i = 0; i < 8; i++) {
        top[i] = 0;
    }
    top[8] = 0xFFFFFFFD;
    return top;
}

__attribute__((noreturn)) static void finish(void) {
    SYST_CSR = 0;
    const uint32_t elapsed = DWT_CYCCNT - cycles_start;
    const uint32_t expected = elapsed / TICK_CYCLES;
    lost_ticks = expected > ticks + 1 ? expected - ticks : 0;
    rounds_ok = rounds_a >= 5 && rounds_b >= 5 && irq_rounds >= 2 && switches >= 20;
    idle_ok = idle_wakes > 0;
    shared_ok = shared == rounds_a + rounds_b || shared == rounds_a + rounds_b + 1;
    rules_done();
}

void rule_main(void) {
    /* The port's checks of the core. */
    const uint32_t* table = (const uint32_t*)VTOR;
    vtor_ok = table[11] == (uint32_t)SVC_Handler && table[14] == (uint32_t)PendSV_Handler &&
              table[15] == (uint32_t)SysTick_Handler;
    const uint8_t saved = NVIC_IPR(0);
    NVIC_IPR(0) = 0xFF;
    probed_priority = NVIC_IPR(0);
    NVIC_IPR(0) = saved;
    SHPR3 = 0xE0E00000u; /* PendSV and SysTick at the lowest priority */
    AIRCR = AIRCR_KEY | 5u << 8;
    NVIC_IPR(0) = 0x80;
    NVIC_IPR(1) = 0x40;
    NVIC_IPR(2) = 0xA0;
    NVIC_ISER(0) = 7;
    CPACR |= CPACR_FULL;
    FPCCR |= FPCCR_ASPEN | FPCCR_LSPEN;
    isb();

    tcbs[0].sp = stack_init(&stacks[0][256], thread_a);
    tcbs[1].sp = stack_init(&stacks[1][256], thread_b);
    tcbs[2].sp = stack_init(&stacks[2][256], thread_idle);
    current = &tcbs[0];

    DEMCR |= 1u << 24;
    DWT_CTRL |= 1u;
    cycles_start = DWT_CYCCNT;
    SYST_RVR = TICK_CYCLES - 1;
    SYST_CVR = 0;
    SYST_CSR = 7;
    __asm volatile("svc #0" : : : "memory");
    for (;;) {
    }
}
