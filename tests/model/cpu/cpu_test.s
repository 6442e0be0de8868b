@ A small Cortex-M4 image for the Cpu tests. Each scenario is a label in thread code that a test
@ jumps to; the handlers record what the core stacked. Variables are in .bss, which the board
@ does not clear: tests write them before use.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .section .vectors, "a"
    .word 0x20008000            @ 0: initial SP
    .word reset                 @ 1
    .word NmiSR                 @ 2
    .word FaultISR              @ 3
    .rept 7                     @ 4-10
    .word IntDefaultHandler
    .endr
    .word IntDefaultHandler     @ 11: SVCall
    .word IntDefaultHandler     @ 12
    .word 0                     @ 13
    .word IntDefaultHandler     @ 14: PendSV
    .word tick_handler          @ 15: SysTick
    .rept 4                     @ 16-19: IRQ 0-3
    .word IntDefaultHandler
    .endr
    .word 0                     @ 20: IRQ 4 has no handler
    .word arm_handler_even      @ 21: IRQ 5 without the Thumb bit

    .text
    .thumb_func
    .global reset
reset:
    b spin

    .thumb_func
    .global NmiSR
NmiSR:
    b .

    .thumb_func
    .global FaultISR
FaultISR:
    b .

    .thumb_func
    .global IntDefaultHandler
IntDefaultHandler:
    b .

arm_handler_even:
    bx lr

@ Counts ticks and copies the 8-word exception frame to frame_copy.
    .thumb_func
    .global tick_handler
tick_handler:
    push {r4-r7}
    add r1, sp, #16
    ldr r0, =frame_copy
    ldmia r1!, {r2-r5}
    stmia r0!, {r2-r5}
    ldmia r1!, {r2-r5}
    stmia r0!, {r2-r5}
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    pop {r4-r7}
    bx lr

@ ---- scenarios ----------------------------------------------------------------------------------

    .thumb_func
    .global spin
spin:
    b .

@ Ten one-cycle instructions, then the ROM call in slot r5 of the group whose table pointer is at r4.
    .thumb_func
    .global nops_then_call
nops_then_call:
    .rept 10
    nop
    .endr
    .global load_table
load_table:
    ldr r6, [r4]
    .global load_slot
load_slot:
    ldr.w r6, [r6, r5, lsl #2]
    .global call_stub
call_stub:
    blx r6
    .global after_call
after_call:
    b .

@ Pushes r0 and r1 as the 5th and 6th argument words, then calls the ROM like nops_then_call.
    .thumb_func
    .global call_with_stack_args
call_with_stack_args:
    push {r0, r1}
    mov r0, r8
    mov r1, r9
    ldr r6, [r4]
    ldr.w r6, [r6, r5, lsl #2]
    blx r6
    b .

    .thumb_func
    .global write_flash
write_flash:
    movs r1, #0
    .global write_flash_store
write_flash_store:
    str r1, [r1]
    b .

    .thumb_func
    .global read_unmapped
read_unmapped:
    ldr r0, =0x30000000
    ldr r1, [r0]
    b .

    .thumb_func
    .global read_peripheral
read_peripheral:
    ldr r0, =0x40025000
    ldr r1, [r0]
    b .

    .thumb_func
    .global undefined
undefined:
    .global undefined_insn
undefined_insn:
    udf #0
    b .

    .thumb_func
    .global free_bkpt
free_bkpt:
    bkpt #1
    b .

    .thumb_func
    .global to_arm_state
to_arm_state:
    ldr r0, =spin
    subs r0, #1             @ spin's address without the Thumb bit
    bx r0

    .thumb_func
    .global fetch_unmapped
fetch_unmapped:
    ldr r0, =0x30000001
    bx r0

@ TT r0, r0: an ARMv8-M instruction; the M4 does not have it.
    .thumb_func
    .global v8m_only
v8m_only:
    .inst.w 0xe840f000
    b .

    .thumb_func
    .global svc_call
svc_call:
    svc #1
    b .

    .thumb_func
    .global set_cpacr
set_cpacr:
    ldr r0, =0xE000ED88
    ldr r1, [r0]
    orr r1, r1, #0x00F00000
    str r1, [r0]
    b .

    .thumb_func
    .global write_unmodelled
write_unmodelled:
    ldr r0, =0xE000EDF4         @ DCRSR: the debugger's register transfer
    movs r1, #0
    str r1, [r0]
    b .

@ Bits of the SRAM byte 0x20004000 through its bit-band alias: reads bits 0 and 1 into r1 and r2,
@ sets bit 2, clears bit 7 (a value with bit 0 clear).
    .thumb_func
    .global bit_band
bit_band:
    ldr r0, =0x22080000
    ldr r1, [r0]
    ldr r2, [r0, #4]
    movs r3, #1
    str r3, [r0, #8]
    movs r3, #2
    strb r3, [r0, #28]
    b .

    .thumb_func
    .global sleep
sleep:
    wfi
    .global after_sleep
after_sleep:
    b .

@ A loop of known length: r0 iterations of subs/bne (2 instructions each), then spin.
    .thumb_func
    .global countdown
countdown:
    subs r0, #1
    bne countdown
    .global countdown_done
countdown_done:
    b .

@ Polls `ticks` until the tick handler has run: a loop that only loads.
    .thumb_func
    .global poll_ticks
poll_ticks:
    ldr r0, =ticks
poll_loop:
    ldr r1, [r0]
    cmp r1, #0
    beq poll_loop
    .global poll_done
poll_done:
    b .

@ IT blocks: itt, ite and itttt, all with Z set; r1 collects what ran (1+2+8+16+32+64+128).
    .thumb_func
    .global it_blocks
it_blocks:
    movs r0, #0
    movs r1, #0
    cmp r0, #0
    .global it_itt
it_itt:
    itt eq
    addeq r1, r1, #1
    addeq r1, r1, #2
    .global it_ite
it_ite:
    ite ne
    addne r1, r1, #4
    addeq r1, r1, #8
    .global it_itttt
it_itttt:
    itttt eq
    addeq r1, r1, #16
    addeq r1, r1, #32
    addeq r1, r1, #64
    addeq r1, r1, #128
    .global it_after
it_after:
    adds r0, #1
    .global it_done
it_done:
    b .

    .ltorg

    .bss
    .align 3
    .global ticks
ticks:
    .space 4
    .global frame_copy
frame_copy:
    .space 32
