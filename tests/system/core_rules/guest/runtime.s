@ The start-up and default handlers of the core-rules guest programs.
@
@ Reset clears .bss, copies .data, calls rule_main (which reads rules_case, the case the host
@ chose) and ends at rules_done (where the host stops).
@ Every handler a program does not define is rules_exception: it records the exception (the
@ exc_* words below: count, number, EXC_RETURN, frame, its stacked PC and xPSR, the fault status
@ registers, SHCSR and CONTROL) and ends the program at rules_done. It reads the frame, so a
@ program that stacks on a bad stack pointer brings its own handler.
    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb

    .section .vectors, "a"
    .global rules_vectors
rules_vectors:
    .word __stack_top           @ 0: initial SP
    .word rules_reset           @ 1: reset
    .word NMI_Handler           @ 2
    .word HardFault_Handler     @ 3
    .word MemManage_Handler     @ 4
    .word BusFault_Handler      @ 5
    .word UsageFault_Handler    @ 6
    .word 0, 0, 0, 0            @ 7-10
    .word SVC_Handler           @ 11
    .word DebugMon_Handler      @ 12
    .word 0                     @ 13
    .word PendSV_Handler        @ 14
    .word SysTick_Handler       @ 15
    .rept 139                   @ 16-154: the chip's interrupts
    .word Irq_Handler
    .endr

    .macro default_handler name
    .weak \name
    .thumb_set \name, rules_exception
    .endm
    default_handler NMI_Handler
    default_handler HardFault_Handler
    default_handler MemManage_Handler
    default_handler BusFault_Handler
    default_handler UsageFault_Handler
    default_handler SVC_Handler
    default_handler DebugMon_Handler
    default_handler PendSV_Handler
    default_handler SysTick_Handler
    default_handler Irq_Handler

    .text
    .thumb_func
    .global rules_reset
rules_reset:
    ldr r0, =__bss_start
    ldr r1, =__bss_end
    movs r2, #0
1:  cmp r0, r1
    bhs 2f
    str r2, [r0], #4
    b 1b
2:  ldr r0, =__data_start
    ldr r1, =__data_end
    ldr r3, =__data_load
3:  cmp r0, r1
    bhs 4f
    ldr r2, [r3], #4
    str r2, [r0], #4
    b 3b
4:  bl rule_main
    b rules_done

    .thumb_func
    .global rules_done
rules_done:
    b .

@ Records what a fault handler looks at, then ends the program.
    .thumb_func
    .global rules_exception
rules_exception:
    ldr r0, =exc_count
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    mrs r1, ipsr
    str r1, [r0, #4]            @ exc_number
    str lr, [r0, #8]            @ exc_lr
    tst lr, #4
    ite eq
    mrseq r2, msp
    mrsne r2, psp
    str r2, [r0, #12]           @ exc_sp
    ldr r3, =0xE000ED24
    ldr r1, [r3]                @ SHCSR
    str r1, [r0, #28]
    ldr r1, [r3, #4]            @ CFSR
    str r1, [r0, #32]
    ldr r1, [r3, #8]            @ HFSR
    str r1, [r0, #36]
    ldr r1, [r3, #16]           @ MMFAR
    str r1, [r0, #40]
    ldr r1, [r3, #20]           @ BFAR
    str r1, [r0, #44]
    mrs r1, control
    str r1, [r0, #48]
    ldr r1, [r2, #24]           @ stacked PC
    str r1, [r0, #16]
    ldr r1, [r2, #28]           @ stacked xPSR
    str r1, [r0, #20]
    ldr r1, [r2, #20]           @ stacked LR
    str r1, [r0, #24]
    b rules_done

@ The case of the program to run, written by the host after reset: reset leaves it as it is.
    .section .noinit, "aw", %nobits
    .align 2
    .global rules_case
rules_case:   .space 4

    .bss
    .align 2
    .global exc_count, exc_number, exc_lr, exc_sp, exc_pc, exc_psr, exc_frame_lr
    .global exc_shcsr, exc_cfsr, exc_hfsr, exc_mmfar, exc_bfar, exc_control
exc_count:    .space 4          @ 0
exc_number:   .space 4          @ 4
exc_lr:       .space 4          @ 8
exc_sp:       .space 4          @ 12
exc_pc:       .space 4          @ 16
exc_psr:      .space 4          @ 20
exc_frame_lr: .space 4          @ 24
exc_shcsr:    .space 4          @ 28
exc_cfsr:     .space 4          @ 32
exc_hfsr:     .space 4          @ 36
exc_mmfar:    .space 4          @ 40
exc_bfar:     .space 4          @ 44
exc_control:  .space 4          @ 48
