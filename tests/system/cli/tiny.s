@ Two tiny images for the command-line tests, chosen with --defsym SCENARIO=n:
@ 0: the reset code writes to flash, which faults and halts in FaultISR;
@ 1: the reset code calls a slot of the GPIO group that the board's ROM does not provide.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .section .vectors, "a"
    .word 0x20000200
    .word ResetISR
    .word NmiSR
    .word FaultISR
    .rept 12
    .word IntDefaultHandler
    .endr

    .text
    .thumb_func
ResetISR:
.if SCENARIO == 0
    movs r0, #0
    str r0, [r0]
.else
    ldr r0, =0x01000020
    ldr r0, [r0]
    ldr r0, [r0, #27 * 4]
    blx r0
.endif
    b .

    .thumb_func
NmiSR:
    b .
    .thumb_func
FaultISR:
    b .
    .thumb_func
IntDefaultHandler:
    b .
    .ltorg
