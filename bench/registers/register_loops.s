@ Four loops of r0 passes each, alike but for what the pass does: PF2 toggled through GPIODATA
@ (a register access), the same word into SRAM, a load of UART0's UARTFR, and ROM_GPIOPinWrite.
@ Each ends at a branch to itself.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .section .vectors, "a"
    .word 0x20008000
    .word reset
    .rept 14
    .word halt
    .endr

    .text
    .thumb_func
    .type reset, %function
reset:
    b halt

@ Port F's clock and PF2 as an output, by its registers.
    .thumb_func
    .type setup, %function
setup:
    ldr r1, =0x400FE608
    movs r2, #0x20
    str r2, [r1]
    ldr r1, =0x40025000
    movs r2, #0x04
    str r2, [r1, #0x400]
    str r2, [r1, #0x51C]
    bx lr

    .thumb_func
    .type register_loop, %function
    .global register_loop
register_loop:
    bl setup
    ldr r1, =0x40025010           @ GPIODATA, PF2's mask
    movs r2, #0
1:  eor r2, r2, #4
    str r2, [r1]
    subs r0, #1
    bne 1b
    b halt

@ UART0's clock, then a load of UARTFR (a flag register its model computes) each pass.
    .thumb_func
    .type uart_loop, %function
    .global uart_loop
uart_loop:
    bl setup
    ldr r1, =0x400FE618           @ RCGCUART
    movs r2, #1
    str r2, [r1]
    ldr r1, =0x4000C018           @ UARTFR
    nop
    nop
1:  ldr r2, [r1]
    eor r2, r2, #4
    subs r0, #1
    bne 1b
    b halt

    .thumb_func
    .type sram_loop, %function
    .global sram_loop
sram_loop:
    bl setup
    ldr r1, =0x20001000
    movs r2, #0
1:  eor r2, r2, #4
    str r2, [r1]
    subs r0, #1
    bne 1b
    b halt

    .thumb_func
    .type rom_loop, %function
    .global rom_loop
rom_loop:
    bl setup
    mov r4, r0
    movs r5, #0
1:  eor r5, r5, #4
    ldr r0, =0x40025000
    movs r1, #0x04
    mov r2, r5
    ldr r3, =0x01000020           @ the GPIO group's table pointer
    ldr r3, [r3]
    ldr r3, [r3]                  @ slot 0: ROM_GPIOPinWrite
    blx r3
    subs r4, #1
    bne 1b
    b halt

    .thumb_func
    .type halt, %function
halt:
    b .
    .pool
