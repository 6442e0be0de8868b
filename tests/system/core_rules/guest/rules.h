/* What the core-rules guest programs share: the system registers they use (from the ARMv7-M
 * system control space), the runtime's records (runtime.s) and small helpers.
 *
 * A program defines rule_main() and records its results in its own global words; the host reads
 * them by symbol once the program reaches rules_done (or the core locks up). A handler the program
 * does not define records the exception in the exc_* words and ends the program. */
#ifndef NIMBO_CORE_RULES_H
#define NIMBO_CORE_RULES_H

#include <stdint.h>

#define REG32(address) (*(volatile uint32_t*)(address))
#define REG8(address) (*(volatile uint8_t*)(address))

#define SYST_CSR REG32(0xE000E010)
#define SYST_RVR REG32(0xE000E014)
#define SYST_CVR REG32(0xE000E018)
#define NVIC_ISER(n) REG32(0xE000E100 + 4 * (n))
#define NVIC_ISPR(n) REG32(0xE000E200 + 4 * (n))
#define NVIC_IPR(n) REG8(0xE000E400 + (n))
#define ICSR REG32(0xE000ED04)
#define VTOR REG32(0xE000ED08)
#define AIRCR REG32(0xE000ED0C)
#define SCR REG32(0xE000ED10)
#define CCR REG32(0xE000ED14)
#define SHPR(n) REG8(0xE000ED18 + (n)-4) /* the priority of system handler n (4-15) */
#define SHCSR REG32(0xE000ED24)
#define CFSR REG32(0xE000ED28)
#define HFSR REG32(0xE000ED2C)
#define MMFAR REG32(0xE000ED34)
#define BFAR REG32(0xE000ED38)
#define CPACR REG32(0xE000ED88)
#define FPCCR REG32(0xE000EF34)
#define FPCAR REG32(0xE000EF38)

#define ICSR_NMIPENDSET (1u << 31)
#define ICSR_PENDSVSET (1u << 28)
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_BUSFAULTENA (1u << 17)
#define SHCSR_USGFAULTENA (1u << 18)
#define CPACR_FULL (0xFu << 20) /* CP10 and CP11: full access */
#define FPCCR_ASPEN (1u << 31)
#define FPCCR_LSPEN (1u << 30)
#define FPCCR_LSPACT (1u << 0)

/* The runtime's records of the last exception its default handler took. */
extern volatile uint32_t exc_count, exc_number, exc_lr, exc_sp, exc_pc, exc_psr, exc_frame_lr;
extern volatile uint32_t exc_shcsr, exc_cfsr, exc_hfsr, exc_mmfar, exc_bfar, exc_control;

/* The case the host asked for (a program may show several rules, one per case). */
extern volatile uint32_t rules_case;

void rule_main(void);
__attribute__((noreturn)) void rules_done(void);

static inline uint32_t get_control(void) {
    uint32_t v;
    __asm volatile("mrs %0, control" : "=r"(v));
    return v;
}
static inline void set_control(uint32_t v) {
    __asm volatile("msr control, %0\n isb" : : "r"(v) : "memory");
}
static inline uint32_t get_psp(void) {
    uint32_t v;
    __asm volatile("mrs %0, psp" : "=r"(v));
    return v;
}
static inline void set_psp(uint32_t v) {
    __asm volatile("msr psp, %0" : : "r"(v) : "memory");
}
static inline uint32_t get_ipsr(void) {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
static inline void isb(void) {
    __asm volatile("dsb\n isb" : : : "memory");
}

#endif
