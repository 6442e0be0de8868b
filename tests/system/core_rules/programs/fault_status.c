/* Faults and the status bits the core sets for them: each case makes one fault; the runtime's
 * handler (or one of those below) records it. Cases 10, 12, 14 and 15 enable
 * the configurable faults. */
#include "rules.h"

volatile uint32_t result;
/* Bytes for the unaligned accesses: 4-byte aligned, then at odd offsets. */
volatile uint8_t bytes[16] __attribute__((aligned(8))) = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

/* Case 15 takes this handler at a higher priority than UsageFault's. */
__attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(".global at_udf_svc\n at_udf_svc: udf #2");
}

/* Case 17 faults inside HardFault; any other case records it. */
__attribute__((naked)) void HardFault_Handler(void) {
    __asm volatile(
        "ldr r0, =rules_case\n"
        "ldr r0, [r0]\n"
        "cmp r0, #17\n"
        "bne.w rules_exception\n"
        "udf #1\n");
}

__attribute__((noinline)) static void undefined(void) {
    __asm volatile(".global at_udf\n at_udf: udf #0");
}

__attribute__((noinline)) static void branch_to(uint32_t address) {
    __asm volatile("bx %0" : : "r"(address));
}

__attribute__((noinline)) static void load_unmapped(void) {
    __asm volatile(".global at_load\n at_load: ldr %0, [%1]" : "=r"(result) : "r"(0x30000000u));
}

__attribute__((noinline)) static void divide(uint32_t a, uint32_t b) {
    uint32_t q = 0xDEAD;
    __asm volatile(".global at_div\n at_div: sdiv %0, %1, %2" : "=r"(q) : "r"(a), "r"(b));
    result = q;
}

__attribute__((noinline)) static void load_unaligned(volatile uint8_t* p) {
    uint32_t v;
    __asm volatile(".global at_unaligned\n at_unaligned: ldr %0, [%1]" : "=r"(v) : "r"(p));
    result = v;
}

void rule_main(void) {
    const uint32_t c = rules_case;
    if (c == 10 || c == 12 || c == 14 || c == 15) {
        SHCSR = SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA;
        isb();
    }
    switch (c) {
        case 0:
        case 10:
            undefined();
            break;
        case 1: {
            uint32_t target;
            __asm volatile("ldr %0, =arm_target" : "=r"(target));
            branch_to(target & ~1u);
            __asm volatile(".global arm_target\n arm_target: nop");
            break;
        }
        case 2:
        case 12:
            load_unmapped();
            break;
        case 3:
            branch_to(0x30000001u);
            break;
        case 4:
        case 14:
            branch_to(0xE0001001u);
            break;
        case 5:
        case 6: {
            if (c == 5) {
                CCR |= CCR_DIV_0_TRP;
                isb();
            }
            divide(7, 0);
            break;
        }
        case 7:
        case 8: {
            if (c == 7) {
                CCR |= CCR_UNALIGN_TRP;
                isb();
            }
            load_unaligned(&bytes[1]);
            break;
        }
        case 9: {
            uint32_t lo, hi;
            __asm volatile(".global at_ldrd\n at_ldrd: ldrd %0, %1, [%2]"
                           : "=r"(lo), "=r"(hi)
                           : "r"(&bytes[2]));
            result = lo ^ hi;
            break;
        }
        case 11:
            __asm volatile(
                "movs r2, #0\n"
                "movs r3, #0\n"
                ".global at_stm\n at_stm: stm %0, {r2, r3}"
                :
                : "r"(&bytes[2])
                : "r2", "r3", "memory");
            break;
        case 13:
            __asm volatile(".global at_vadd\n at_vadd: vadd.f32 s0, s0, s0" : : : "s0");
            break;
        case 15:
            SHPR(6) = 0x80;  /* UsageFault */
            SHPR(11) = 0x40; /* SVCall */
            __asm volatile("svc #0");
            break;
        case 16:
            __asm volatile("cpsid f");
            undefined();
            break;
        case 17:
            undefined();
            break;
        case 18:
            set_control(1); /* nPRIV */
            __asm volatile(".global at_scs\n at_scs: ldr %0, [%1]"
                           : "=r"(result)
                           : "r"(0xE000ED00u));
            break;
        default:
            break;
    }
}
