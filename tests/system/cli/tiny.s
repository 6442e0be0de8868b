@ Two tiny images for the command-line tests, chosen with --defsym SCENARIO=n:
@ 0: the reset code writes to flash, which faults and halts in FaultISR;
@ 1: the reset code calls a slot of the GPIO group that the board's ROM does not provide;
@ 2: as 0 on a stack at the top of SRAM, above 256 bytes of data, after pushing four registers.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .section .vectors, "a"
.if SCENARIO == 2
    .word 0x20008000
.else
    .word 0x20000200
.endif
    .word ResetISR
    .word NmiSR
    .word FaultISR
    .rept 12
    .word IntDefaultHandler
    .endr

    .text
    .thumb_func
ResetISR:
.if SCENARIO == 2
    push {r4-r7}
.endif
.if SCENARIO != 1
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

.if SCENARIO == 2
    .bss
    .space 0x100
.endif
