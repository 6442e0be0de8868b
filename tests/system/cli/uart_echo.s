@ UART0 by its registers, for the command-line tests, chosen with --defsym SCENARIO=n:
@ 0: echoes every byte of the receive line from its receive interrupt (RX at 2 characters, the
@    receive timeout for the rest), counting the handler's entries at 0x20000000;
@ 1: puts eight characters into the transmit FIFO and then faults (a store to flash): the
@    characters still in the FIFO and the shift register go out while the core stands in
@    FaultISR.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ RCGCUART, 0x400FE618
    .equ PRUART, 0x400FEA18
    .equ UART0, 0x4000C000
    .equ NVIC_EN0, 0xE000E100
    .equ COUNT, 0x20000000

    .section .vectors, "a"
    .word 0x20000200
    .word ResetISR
    .word NmiSR
    .word FaultISR
    .rept 12
    .word IntDefaultHandler
    .endr
    .rept 5
    .word IntDefaultHandler       @ interrupts 0-4: GPIO ports A-E
    .endr
    .word Uart0ISR                @ interrupt 5: UART0

    .text
    .thumb_func
ResetISR:
    ldr r0, =RCGCUART
    movs r1, #1
    str r1, [r0]
    ldr r0, =PRUART
1:  ldr r1, [r0]
    tst r1, #1
    beq 1b
    ldr r0, =UART0
    movs r1, #0
    str r1, [r0, #0x030]          @ CTL: off while it is set up
    movs r1, #8
    str r1, [r0, #0x024]          @ IBRD, FBRD: 115200 baud at the 16 MHz PIOSC
    movs r1, #44
    str r1, [r0, #0x028]
    movs r1, #0x70
    str r1, [r0, #0x02C]          @ LCRH: 8N1, FIFOs
.if SCENARIO == 0
    movs r1, #0
    str r1, [r0, #0x034]          @ IFLS: receive at 1/8
    movs r1, #0x50
    str r1, [r0, #0x038]          @ IM: RX, RT
    ldr r2, =NVIC_EN0
    movs r1, #0x20
    str r1, [r2]                  @ interrupt 5 on
.endif
    movw r1, #0x301
    str r1, [r0, #0x030]          @ CTL: UARTEN, TXE, RXE
.if SCENARIO == 0
2:  wfi
    b 2b
.else
    ldr r2, =message
3:  ldrb r1, [r2], #1
    cbz r1, 4f
    str r1, [r0]                  @ DR
    b 3b
4:  movs r0, #0
    str r0, [r0]                  @ a store to flash: a fault
    b .
message:
    .asciz "drained!"
    .balign 2
.endif

    .thumb_func
Uart0ISR:
    ldr r0, =UART0
    ldr r2, =COUNT
    ldr r1, [r2]
    adds r1, #1
    str r1, [r2]
5:  ldr r1, [r0, #0x018]          @ FR
    tst r1, #0x10
    bne 6f                        @ RXFE: all read, RX and RT clear
    ldr r1, [r0]
    str r1, [r0]                  @ echo
    b 5b
6:  bx lr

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
