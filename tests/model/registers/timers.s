@ A guest program on the board's timer, watchdog and GPIO interrupts: Timer0A periodic at 1 ms
@ (16000 clocks of PIOSC), enabled through the peripheral bit-band alias; SW1 (PF4) on a falling
@ edge; the handlers count in SRAM. At every start it keeps RESC, the cause of the reset. Other
@ labels are scenarios a test jumps to.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ RESC, 0x400FE05C
    .equ RCGCWD, 0x400FE600
    .equ RCGCTIMER, 0x400FE604
    .equ RCGCGPIO, 0x400FE608
    .equ PRTIMER, 0x400FEA04
    .equ PRWD, 0x400FEA00
    .equ TIMER0, 0x40030000
    .equ TIMER0_TAEN_BIT, 0x42600180   @ GPTMCTL (0x4003000C) bit 0 in the bit-band alias
    .equ PORTF, 0x40025000
    .equ WATCHDOG0, 0x40000000
    .equ NVIC_ISER0, 0xE000E100
    .equ RESULTS, 0x20000000      @ Timer0A entries, PF4 entries, RESC at start, watchdog entries

    .section .vectors, "a"
    .word 0x20008000
    .word reset
    .word NmiSR
    .word FaultISR
    .rept 12
    .word FaultISR
    .endr
    .rept 18                      @ interrupts 0-17
    .word FaultISR
    .endr
    .word watchdog_isr            @ 18
    .word timer0a_isr             @ 19
    .rept 10                      @ 20-29
    .word FaultISR
    .endr
    .word portf_isr               @ 30

    .text
    .thumb_func
    .type reset, %function
    .global reset
reset:
    ldr r2, =RESULTS
    movs r1, #0
    str r1, [r2]
    str r1, [r2, #4]
    str r1, [r2, #12]
    ldr r0, =RESC
    ldr r1, [r0]
    str r1, [r2, #8]
    ldr r0, =RCGCTIMER
    movs r1, #1
    str r1, [r0]
    ldr r0, =RCGCGPIO
    movs r1, #0x20
    str r1, [r0]
    ldr r0, =PRTIMER
1:  ldr r1, [r0]
    tst r1, #1
    beq 1b
    ldr r0, =PORTF
    movs r1, #0x10
    str r1, [r0, #0x51C]          @ DEN: PF4
    str r1, [r0, #0x510]          @ PUR
    str r1, [r0, #0x410]          @ IM: a falling edge (IS, IBE, IEV 0)
    ldr r0, =TIMER0
    movs r1, #2
    str r1, [r0, #0x004]          @ TAMR: periodic, down
    ldr r1, =15999
    str r1, [r0, #0x028]          @ TAILR
    movs r1, #1
    str r1, [r0, #0x018]          @ IMR: TATOIM
    ldr r0, =NVIC_ISER0
    ldr r1, =(1 << 19) | (1 << 30) | (1 << 18)
    str r1, [r0]
    ldr r0, =TIMER0_TAEN_BIT
    movs r1, #1
    str r1, [r0]                  @ TAEN
    .global idle
idle:
    wfi
    b idle

    .thumb_func
    .type timer0a_isr, %function
timer0a_isr:
    ldr r0, =TIMER0
    movs r1, #1
    str r1, [r0, #0x024]          @ ICR: TATOCINT
    ldr r2, =RESULTS
    ldr r1, [r2]
    adds r1, #1
    str r1, [r2]
    bx lr

    .thumb_func
    .type portf_isr, %function
    .global portf_isr
portf_isr:
    ldr r0, =PORTF
    movs r1, #0x10
    str r1, [r0, #0x41C]          @ ICR
    ldr r2, =RESULTS
    ldr r1, [r2, #4]
    adds r1, #1
    str r1, [r2, #4]
    bx lr

@ Counts its entries, never clears the interrupt: the second timeout resets the board.
    .thumb_func
    .type watchdog_isr, %function
watchdog_isr:
    ldr r2, =RESULTS
    ldr r1, [r2, #12]
    adds r1, #1
    str r1, [r2, #12]
    ldr r0, =WATCHDOG0
    movs r1, #0
    str r1, [r0, #0xC00]          @ WDTLOCK: locked; nothing else is written
    bx lr

@ Watchdog0 at 2 ms with RESEN, then the program as from reset.
    .thumb_func
    .type watchdog, %function
    .global watchdog
watchdog:
    ldr r0, =RCGCWD
    movs r1, #1
    str r1, [r0]
    ldr r0, =PRWD
1:  ldr r1, [r0]
    tst r1, #1
    beq 1b
    ldr r0, =WATCHDOG0
    ldr r1, =31999
    str r1, [r0]                  @ WDTLOAD
    movs r1, #3
    str r1, [r0, #0x008]          @ WDTCTL: INTEN, RESEN
    b reset

@ A system reset asked for by software: AIRCR with its key and SYSRESETREQ; the store to RESULTS
@ after it must not happen.
    .equ AIRCR, 0xE000ED0C
    .thumb_func
    .type sysresetreq, %function
    .global sysresetreq
sysresetreq:
    ldr r0, =AIRCR
    ldr r1, =0x05FA0004
    str r1, [r0]
    ldr r2, =RESULTS
    movs r1, #0x55
    str r1, [r2, #12]
    b .

@ A load through the bit-band alias of an address where no peripheral answers (0x40002000).
    .thumb_func
    .type bit_band_nowhere, %function
    .global bit_band_nowhere
bit_band_nowhere:
    ldr r0, =0x42040000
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
