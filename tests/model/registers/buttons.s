@ A guest program that drives the LaunchPad's LED (PF1-PF3) by direct GPIODATA writes and waits
@ for SW1 (PF4, pressed = low with its pull-up), recording what it read in SRAM. Other labels are
@ scenarios a test jumps to.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ RCGCGPIO, 0x400FE608
    .equ PRGPIO, 0x400FEA08
    .equ PORTF, 0x40025000
    .equ RESULTS, 0x20000000      @ DATA after the LED steps, DATA after the press, done mark

    .section .vectors, "a"
    .word 0x20008000
    .word reset
    .word NmiSR
    .word FaultISR
    .rept 12
    .word FaultISR
    .endr

    .text
    .thumb_func
    .type reset, %function
    .global reset
reset:
    ldr r0, =RCGCGPIO
    movs r1, #0x20
    str r1, [r0]                  @ port F's clock
    ldr r0, =PRGPIO
1:  ldr r1, [r0]
    tst r1, #0x20
    beq 1b                        @ until it is ready
    ldr r0, =PORTF
    movs r1, #0x0E
    str r1, [r0, #0x400]          @ DIR: PF1-PF3 out
    movs r1, #0x1E
    str r1, [r0, #0x51C]          @ DEN
    movs r1, #0x10
    str r1, [r0, #0x510]          @ PUR: SW1
    ldr r2, =RESULTS
    movs r1, #0xFF
    str r1, [r0, #0x008]          @ PF1 on (mask 0x02)
    str r1, [r0, #0x010]          @ PF2 on (mask 0x04)
    str r1, [r0, #0x020]          @ PF3 on (mask 0x08)
    movs r1, #0
    str r1, [r0, #0x008]          @ PF1 off
    ldr r1, [r0, #0x3FC]
    str r1, [r2]                  @ 0x1C: PF2, PF3 and SW1 released
2:  ldr r1, [r0, #0x040]          @ PF4 alone
    cmp r1, #0
    bne 2b                        @ until SW1 is pressed
    ldr r1, [r0, #0x3FC]
    str r1, [r2, #4]              @ 0x0C
    movs r1, #0
    str r1, [r0, #0x038]          @ PF1-PF3 off (mask 0x0E)
    ldr r1, =0x600DF00D
    str r1, [r2, #8]
    .global done
done:
    b .

@ A load from a port whose clock is off.
    .thumb_func
    .type read_gated, %function
    .global read_gated
read_gated:
    ldr r0, =0x40024000           @ port E
    ldr r1, [r0, #0x3FC]
    b .

@ A load from I2C0, whose registers the board does not model.
    .thumb_func
    .type read_i2c, %function
    .global read_i2c
read_i2c:
    ldr r0, =0x40020004           @ I2CMCS: I2C0's registers are not modelled
    ldr r1, [r0]
    b .

    .thumb_func
    .type NmiSR, %function
    .global NmiSR
NmiSR:
    b .

    .thumb_func
    .type FaultISR, %function
    .global FaultISR
FaultISR:
    b .
    .pool
