@ A guest that faults at once, chosen with --defsym SCENARIO=n, for reading the fault status
@ registers at the HardFault:
@ 0: a load from an address where nothing is mapped (a precise bus fault);
@ 1: an undefined instruction (a usage fault).
@ Neither fault's handler is enabled, so both escalate to HardFault, whose handler spins.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ UNMAPPED, 0x30000010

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
    ldr r0, =UNMAPPED
    ldr r1, [r0]
.else
    udf #0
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
