@ A guest that uses the core's own registers as firmware does: it turns on the cycle counter and
@ the ITM, says hello on ITM port 0, programs SysTick by its registers for a 1 ms tick at the
@ reset clock (16 MHz), waits for five ticks, keeps the cycle counter's value and says so.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .section .vectors, "a"
    .word 0x20001000            @ 0: initial SP
    .word reset                 @ 1
    .rept 13                    @ 2-14
    .word halt
    .endr
    .word tick                  @ 15: SysTick

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =ticks              @ SRAM is not cleared
    movs r1, #0
    str r1, [r0]
    ldr r0, =0xE000EDFC         @ DEMCR.TRCENA
    ldr r1, [r0]
    orr r1, r1, #0x01000000
    str r1, [r0]
    ldr r0, =0xE0001000         @ DWT_CTRL.CYCCNTENA
    ldr r1, [r0]
    orr r1, r1, #1
    .global cyccnt_enable
cyccnt_enable:
    str r1, [r0]
    ldr r0, =0xE0000FB0         @ ITM_LAR: unlock
    ldr r1, =0xC5ACCE55
    str r1, [r0]
    ldr r0, =0xE0000E80         @ ITM_TCR.ITMENA
    movs r1, #1
    str r1, [r0]
    ldr r0, =0xE0000E00         @ ITM_TER: port 0
    str r1, [r0]
    ldr r0, =hello
    bl itm_puts

    ldr r0, =0xE000ED23         @ SHPR3: SysTick at the lowest priority
    movs r1, #0xFF
    strb r1, [r0]
    ldr r0, =0xE000E010         @ SysTick
    ldr r1, =15999              @ RVR: 1 ms at 16 MHz
    str r1, [r0, #4]
    str r1, [r0, #8]            @ CVR: any write clears it
    movs r1, #7                 @ CSR: ENABLE, TICKINT, CLKSOURCE
    str r1, [r0]
wait:
    ldr r0, =ticks
    ldr r1, [r0]
    cmp r1, #5
    blo wait
    ldr r0, =0xE0001004         @ DWT_CYCCNT
    .global cyccnt_read
cyccnt_read:
    ldr r1, [r0]
    ldr r0, =cyccnt
    str r1, [r0]
    ldr r0, =five
    bl itm_puts
    .global done
done:
    b .

@ ITM_SendChar for each byte of the string at r0: wait for FIFOREADY, write the byte.
    .thumb_func
itm_puts:
    ldr r2, =0xE0000000
1:  ldrb r1, [r0], #1
    cbz r1, 3f
2:  ldr r3, [r2]
    cmp r3, #0
    beq 2b
    strb r1, [r2]
    b 1b
3:  bx lr

    .thumb_func
tick:
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
halt:
    b .

    .ltorg
hello:
    .asciz "hello from ITM\n"
five:
    .asciz "five ticks\n"

    .bss
    .global ticks
ticks:
    .word 0
    .global cyccnt
cyccnt:
    .word 0
