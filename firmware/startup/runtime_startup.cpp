/*
 * The run-time start-up: from reset to main. ResetISR jumps here.
 *
 * 1. Full access to the floating-point unit (CP10 and CP11 in CPACR), before any code could use
 *    it; the barriers make the new access rights apply to the very next instruction.
 * 2. The stack pointer at __STACK_TOP, aligned down to 8 bytes as the procedure call standard
 *    wants at a public interface.
 * 3. .data gets its initial values from their image in flash, .bss is zeroed. Both are word
 *    aligned by the linker script, so whole words are copied. There are no constructors to run:
 *    the linker script refuses any .init_array entry. The linker script also places .data
 *    directly above the stack and .bss directly after .data (and asserts both), so the stack top
 *    is where the copy starts and the copy ends where the zeroing starts: one address each, loaded
 *    once.
 * 4. main is called; should it return, exit(1).
 *
 * Written as the instructions themselves: until step 3 is done no variable holds its value, and
 * the loops must stay word loops rather than become calls to a C library that the image does not
 * have.
 */
#include "Platform_Types.h"

extern "C" {
[[noreturn]] void _c_int00(void);
[[noreturn]] void exit(int status);

__attribute__((naked)) void _c_int00(void) {
    __asm volatile(
        "    ldr   r0, =0xE000ED88      \n" /* CPACR */
        "    ldr   r1, [r0]             \n"
        "    orr   r1, r1, #0x00F00000  \n" /* bits 20-23: CP10, CP11 full access */
        "    str   r1, [r0]             \n"
        "    dsb                        \n"
        "    isb                        \n"
        "    ldr   r1, =__STACK_TOP     \n" /* = __data_start__ */
        "    bic   r0, r1, #7           \n"
        "    mov   sp, r0               \n"
        "    ldr   r0, =__data_load__   \n" /* copy .data from its image in flash */
        "    ldr   r2, =__data_end__    \n"
        "1:  cmp   r1, r2               \n"
        "    bhs   2f                   \n"
        "    ldr   r3, [r0], #4         \n"
        "    str   r3, [r1], #4         \n"
        "    b     1b                   \n"
        "2:  ldr   r2, =__bss_end__     \n" /* zero .bss, from r1 = __data_end__ = __bss_start__ */
        "    movs  r3, #0               \n"
        "3:  cmp   r1, r2               \n"
        "    bhs   4f                   \n"
        "    str   r3, [r1], #4         \n"
        "    b     3b                   \n"
        "4:  bl    main                 \n"
        "    movs  r0, #1               \n"
        "    bl    exit                 \n"
        "    .ltorg                     \n");
}

/*
 * No exit handlers are registered, so there is nothing to run: the processor stays here. The
 * tick keeps interrupting, but no task runs any more.
 */
void exit(int status) {
    (void)status;
    for (;;) {
        __asm volatile("");
    }
}
}
