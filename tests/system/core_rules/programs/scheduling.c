/* When exceptions are taken: at the first instruction boundary the masks and priorities allow,
 * preemption by group priority, nesting, tail-chaining, the order of exceptions pending together,
 * and the sleeps (WFI, WFE with the event register, SLEEPONEXIT) with what wakes them.
 *
 * Thread code writes `marker` right after the instruction that should let a pending exception in;
 * a handler that finds it still 0 was taken at that boundary. The handlers note their entries and
 * exits in `order` (one byte each, oldest in the top byte: the exception number, with 0x80 on the
 * exit) and the first four more in `order2`. */
#include "rules.h"

#define STIR REG32(0xE000EF00)
#define NVIC_IABR(n) REG32(0xE000E300 + 4 * (n))
#define DEMCR REG32(0xE000EDFC)
#define DWT_CTRL REG32(0xE0001000)
#define DWT_CYCCNT REG32(0xE0001004)
#define ICSR_PENDSTSET (1u << 26)
#define SCR_SLEEPONEXIT (1u << 1)
#define SCR_SLEEPDEEP (1u << 2)
#define SCR_SEVONPEND (1u << 4)
#define AIRCR_KEY (0x05FAu << 16)
#define SYSTICK_ON 7u /* enabled, interrupt, processor clock */

volatile uint32_t marker, seen, seen_nmi, irq_count, ticks, result, result2, result3;
volatile uint32_t order, order2, notes, exclusive_word;

static void note(uint32_t number, uint32_t exit) {
    const uint32_t e = (number & 0x7F) | (exit ? 0x80 : 0);
    if (notes < 4) {
        order = order << 8 | e;
    } else if (notes < 8) {
        order2 = order2 << 8 | e;
    }
    notes++;
}

static inline void cpsie_i(void) {
    __asm volatile("cpsie i" : : : "memory");
}
static inline void cpsid_i(void) {
    __asm volatile("cpsid i" : : : "memory");
}
static inline void cpsie_f(void) {
    __asm volatile("cpsie f" : : : "memory");
}
static inline void cpsid_f(void) {
    __asm volatile("cpsid f" : : : "memory");
}
static inline void wfi(void) {
    __asm volatile("wfi" : : : "memory");
}
static inline void wfe(void) {
    __asm volatile("wfe" : : : "memory");
}
static inline void sev(void) {
    __asm volatile("sev" : : : "memory");
}
static inline void set_primask(uint32_t v) {
    __asm volatile("msr primask, %0" : : "r"(v) : "memory");
}
static inline void set_basepri(uint32_t v) {
    __asm volatile("msr basepri, %0" : : "r"(v) : "memory");
}
static inline uint32_t get_faultmask(void) {
    uint32_t v;
    __asm volatile("mrs %0, faultmask" : "=r"(v));
    return v;
}

/* Interrupt `irq` enabled at priority `priority`. */
static void irq_on(uint32_t irq, uint32_t priority) {
    NVIC_IPR(irq) = (uint8_t)priority;
    NVIC_ISER(irq / 32) = 1u << (irq % 32);
}
static void irq_pend(uint32_t irq) {
    NVIC_ISPR(irq / 32) = 1u << (irq % 32);
}
static void set_prigroup(uint32_t group) {
    AIRCR = AIRCR_KEY | group << 8;
}
static void systick_every(uint32_t cycles) {
    SYST_RVR = cycles - 1;
    SYST_CVR = 0;
    SYST_CSR = SYSTICK_ON;
}

/* The interrupts' handler: notes where its frame is, then goes on in C with LR as it came. */
volatile uint32_t* volatile irq_frame;
void irq_handler(void);
__attribute__((naked)) void Irq_Handler(void) {
    __asm volatile(
        "ldr r0, =irq_frame\n"
        "str sp, [r0]\n"
        "b irq_handler\n"
        ".ltorg\n");
}

void irq_handler(void) {
    const uint32_t exc_return = (uint32_t)__builtin_return_address(0);
    const uint32_t n = get_ipsr();
    const uint32_t irq = n - 16;
    note(n, 0);
    irq_count++;
    if (irq == 0) {
        seen = marker;
    }
    switch (rules_case) {
        case 9: /* IRQ 0 at 0x20 pends IRQ 1 at 0x40, then lowers its own priority below it */
            if (irq == 0) {
                irq_pend(1);
                marker = 0;
                NVIC_IPR(0) = 0x60;
                marker = 1;
            } else {
                seen = marker;
            }
            break;
        case 10: /* PRIGROUP 6: 0x40 and 0x20 are one group; PRIGROUP 5 parts them */
            if (irq == 0) {
                irq_pend(1);
                result = notes;
                marker = 0;
                set_prigroup(5);
                marker = 1;
            } else {
                seen = marker;
            }
            break;
        case 12: /* nesting: IRQ 0 at 0x40 pends IRQ 1 at 0x20 */
            if (irq == 0) {
                STIR = 1;
            } else {
                result = NVIC_IABR(0);
                result2 = ICSR;
            }
            break;
        case 22: /* taken inside an IT block */
            result2 = irq_frame[6];
            result3 = irq_frame[7] & 0x0600FC00u; /* ITSTATE */
            break;
        case 13: /* tail-chaining: IRQ 0 at 0x20 pends IRQ 1 at 0x40 */
            if (irq == 0) {
                STIR = 1;
            } else {
                result = exc_return;
                result2 = marker;
            }
            break;
        default:
            break;
    }
    note(n, 1);
}

void SysTick_Handler(void) {
    ticks++;
    if (ticks == 1) {
        seen = marker;
    }
    if (rules_case == 18 && ticks == 3) {
        SCR &= ~SCR_SLEEPONEXIT;
    }
}

void PendSV_Handler(void) {
    note(14, 0);
    seen = marker;
    note(14, 1);
}

void NMI_Handler(void) {
    seen_nmi = marker;
}

/* Case 23: cpsid f in HardFault's handler (execution priority -1) leaves FAULTMASK clear; the
 * handler goes on past the undefined instruction that brought it. */
__attribute__((naked)) void HardFault_Handler(void) {
    __asm volatile(
        "cpsid f\n"
        "mrs r0, faultmask\n"
        "ldr r1, =result\n"
        "str r0, [r1]\n"
        "ldr r0, [sp, #24]\n"
        "adds r0, #2\n"
        "str r0, [sp, #24]\n"
        "bx lr\n"
        ".ltorg\n");
}

void SVC_Handler(void) {
    /* case 8: FAULTMASK set in a handler, an interrupt pended under it */
    cpsid_f();
    irq_pend(0);
    result2 = irq_count;
}

/* STREX after LDREX, with or without an exception between them: 0 stored, 1 failed. */
static uint32_t exclusive_pair(int with_interrupt) {
    uint32_t value, status;
    __asm volatile("ldrex %0, [%1]" : "=r"(value) : "r"(&exclusive_word) : "memory");
    if (with_interrupt) {
        STIR = 0;
    }
    __asm volatile("strex %0, %2, [%1]"
                   : "=&r"(status)
                   : "r"(&exclusive_word), "r"(value + 1)
                   : "memory");
    return status;
}

/* Case 22: an interrupt pended by the first instruction of a four-instruction IT block is taken
 * after it, inside the block: the stacked PC is the second instruction, the stacked xPSR holds the
 * IT state of the three left, and the block resumes after the return. */
__attribute__((noinline)) static void it_block(void) {
    uint32_t a = 0, b = 0, d = 0;
    __asm volatile(
        "cmp %3, #0\n"
        "itttt eq\n"
        "streq %3, [%4]\n"
        ".global at_it_second\n"
        "at_it_second:\n"
        "addeq %0, %0, #1\n"
        "addeq %1, %1, #1\n"
        "addeq %2, %2, #1\n"
        : "+r"(a), "+r"(b), "+r"(d)
        : "r"(0u), "r"(&STIR)
        : "cc", "memory");
    result = a + b + d;
}

/* Case 21: forty critical sections of somewhat less than 2000 cycles under a tick every 2000
 * cycles. Ticks held off by a critical section are taken at its cpsie: none is lost. */
static void critical_sections(void) {
    DEMCR |= 1u << 24;
    DWT_CTRL |= 1u;
    const uint32_t start = DWT_CYCCNT;
    systick_every(2000);
    for (int i = 0; i < 40; i++) {
        cpsid_i();
        for (volatile int k = 0; k < 250; k++) {
        }
        cpsie_i();
        for (volatile int k = 0; k < 5; k++) {
        }
    }
    SYST_CSR = 0;
    const uint32_t elapsed = DWT_CYCCNT - start;
    const uint32_t expected = elapsed / 2000;
    result = ticks;
    result2 = expected > ticks + 1 ? expected - ticks : 0; /* ticks lost */
    result3 = expected >= 20;                              /* the loop ran long enough */
}

void rule_main(void) {
    const uint32_t c = rules_case;
    switch (c) {
        case 0: /* cpsie i */
            irq_on(0, 0x40);
            cpsid_i();
            irq_pend(0);
            cpsie_i();
            marker = 1;
            break;
        case 1: /* msr primask */
            irq_on(0, 0x40);
            set_primask(1);
            irq_pend(0);
            set_primask(0);
            marker = 1;
            break;
        case 2: /* BASEPRI cleared */
        case 3: /* BASEPRI moved below the interrupt's priority */
            irq_on(0, 0x40);
            set_basepri(0x40);
            irq_pend(0);
            result = irq_count;
            set_basepri(c == 2 ? 0 : 0x60);
            marker = 1;
            break;
        case 4: /* STIR in thread mode */
            irq_on(0, 0x40);
            STIR = 0;
            marker = 1;
            break;
        case 5: /* ISER enables an interrupt already pending */
            NVIC_IPR(0) = 0x40;
            irq_pend(0);
            result = irq_count;
            NVIC_ISER(0) = 1;
            marker = 1;
            break;
        case 6: /* ICSR.PENDSVSET in thread mode */
            ICSR = ICSR_PENDSVSET;
            marker = 1;
            break;
        case 7: /* FAULTMASK holds off all but NMI; cpsie f lets the interrupt in */
            irq_on(0, 0x00);
            cpsid_f();
            irq_pend(0);
            ICSR = ICSR_PENDSVSET;
            ICSR = ICSR_NMIPENDSET;
            marker = 1;
            result = irq_count;
            result2 = notes;
            marker = 0;
            cpsie_f();
            marker = 1;
            break;
        case 8: /* FAULTMASK cleared by the return from the handler that set it */
            SHPR(11) = 0x80;
            irq_on(0, 0x00);
            __asm volatile("svc #0" : : : "memory");
            marker = 1;
            result = get_faultmask();
            result3 = irq_count;
            break;
        case 9: /* a handler lowers its own priority */
            irq_on(0, 0x20);
            irq_on(1, 0x40);
            STIR = 0;
            break;
        case 10: /* PRIGROUP */
            set_prigroup(6);
            irq_on(0, 0x40);
            irq_on(1, 0x20);
            STIR = 0;
            set_prigroup(0);
            break;
        case 11: /* pending together, PRIGROUP 7: subpriority orders, nothing preempts */
            set_prigroup(7);
            irq_on(0, 0x40);
            irq_on(1, 0x20);
            cpsid_i();
            irq_pend(0);
            irq_pend(1);
            cpsie_i();
            marker = 1;
            set_prigroup(0);
            break;
        case 12: /* nesting */
            irq_on(0, 0x40);
            irq_on(1, 0x20);
            STIR = 0;
            break;
        case 13: /* tail-chaining */
            irq_on(0, 0x20);
            irq_on(1, 0x40);
            STIR = 0;
            marker = 1;
            break;
        case 14: /* pending together: the most urgent first, equal priorities by number */
            irq_on(0, 0x60);
            irq_on(1, 0x20);
            irq_on(2, 0x20);
            cpsid_i();
            irq_pend(2);
            irq_pend(0);
            irq_pend(1);
            cpsie_i();
            break;
        case 15: /* WFI with PRIMASK set wakes without taking the interrupt */
            cpsid_i();
            systick_every(1000);
            wfi();
            result = ticks;
            result2 = ICSR & ICSR_PENDSTSET;
            cpsie_i();
            marker = 1;
            SYST_CSR = 0;
            break;
        case 16: /* SEV, then WFE returns at once; a second WFE waits for the tick */
            systick_every(1000);
            sev();
            wfe();
            result = ticks;
            wfe();
            result2 = ticks;
            SYST_CSR = 0;
            break;
        case 17: /* SEVONPEND: a masked interrupt going pending wakes WFE */
            cpsid_i();
            sev();
            wfe(); /* the event register clear */
            SCR = SCR_SEVONPEND;
            systick_every(1000);
            wfe();
            result = ticks;
            result2 = ICSR & ICSR_PENDSTSET;
            cpsie_i();
            SYST_CSR = 0;
            SCR = 0;
            break;
        case 18: /* SLEEPONEXIT: the thread resumes only once a handler clears it */
            SCR = SCR_SLEEPONEXIT;
            systick_every(1000);
            wfi();
            result = ticks;
            SYST_CSR = 0;
            break;
        case 19: /* SLEEPDEEP sleeps as WFI */
            SCR = SCR_SLEEPDEEP;
            systick_every(1000);
            wfi();
            result = ticks;
            SYST_CSR = 0;
            SCR = 0;
            break;
        case 20: /* the exclusive monitor */
            irq_on(0, 0x40);
            result = exclusive_pair(1);
            result2 = exclusive_pair(0);
            result3 = exclusive_word;
            break;
        case 21:
            critical_sections();
            break;
        case 22:
            irq_on(0, 0x40);
            it_block();
            break;
        case 23:
            result = 0xFF;
            __asm volatile("udf #0" : : : "memory");
            result2 = get_faultmask();
            break;
        default:
            break;
    }
}
