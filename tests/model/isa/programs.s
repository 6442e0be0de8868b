@ Small guest programs that the lockstep test runs on both cores, instruction by instruction.
@ The image starts with a table: the number of programs, then each program's entry (Thumb bit
@ set). Each program starts with sp at the top of SRAM and every other register zero, and ends
@ with `bkpt #0`. Data goes to the start of SRAM (0x20000000).
    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb

    .section .table, "a"
    .word (table_end - table_start) / 4
table_start:
    .word arith, it_blocks, copy, calls, switch, bits, multiply, exclusive, run_from_sram
    .word status, shifts, loads_stores, floating_point
table_end:

    .text
    .equ SRAM, 0x20000000

    .thumb_func
arith:
    movs r0, #0
    movs r1, #100
1:  adds r0, r0, r1
    subs r1, #1
    bne 1b
    ldr r2, =0x7fffffff
    adds r3, r2, #1          @ overflow
    adcs r4, r2, r2
    sbcs r5, r0, r2
    rsbs r6, r1, #0
    mvns r7, r0
    cmp r0, r2
    cmn r0, r2
    mov.w r8, #0xff00ff00
    orn r9, r8, #0xff
    bic r10, r8, r0, lsl #3
    eor r11, r8, r0, ror #7
    teq r8, r11
    tst r8, #0x80000000
    add r12, pc, #16
    adr r0, arith
    subw r1, r0, #0xabc
    addw r2, r1, #0x123
    movw r3, #0xbeef
    movt r3, #0xdead
    adds r4, r3, r3, asr #31
    sub sp, #16
    add sp, sp, #8
    add r5, sp, #4
    add sp, #8
    bkpt #0

    .thumb_func
it_blocks:
    movs r0, #5
    movs r1, #7
    cmp r0, r1
    ite lt
    movlt r2, #1
    movge r2, #2
    itt eq
    moveq r3, #3
    addeq r3, r3, #1
    cmp r1, r0
    itete hi
    addhi r4, r0, r1
    subls r4, r0, r1
    addhi r4, r4, #10
    subls r4, r4, #10
    @ A 16-bit flag-setting form inside a block leaves the flags alone.
    movs r5, #0
    cmp r5, #0
    itttt eq
    addeq r5, #1
    subeq r5, #2
    addeq r6, r5, r5
    lsleq r6, r6, #2
    mov r7, #0
    @ Every condition once.
    movs r0, #0x80000000 >> 24
    lsls r0, r0, #24
    adds r0, r0, r0          @ 0 with carry and overflow: Z C V set
    it eq
    addeq r7, #1
    it ne
    addne r7, #2
    it cs
    addcs r7, #4
    it cc
    addcc r7, #8
    it mi
    addmi r7, #16
    it pl
    addpl r7, #32
    it vs
    addvs r7, #64
    it vc
    addvc r7, #128
    it hi
    addhi r7, #256
    it ls
    addls r7, #512
    it ge
    addge r7, #1024
    it lt
    addlt r7, #2048
    it gt
    addgt r7, #4096
    it le
    addle r7, #8192
    @ A branch as the last instruction of a block.
    cmp r7, #0
    it ne
    bne 2f
    movs r7, #0
2:  bkpt #0

    .thumb_func
copy:
    ldr r0, =SRAM
    adr r1, copy_data
    movs r2, #8
1:  ldmia r1!, {r3, r4}
    stmia r0!, {r3, r4}
    subs r2, #1
    bne 1b
    ldr r0, =SRAM
    ldrd r3, r4, [r0, #8]
    strd r3, r4, [r0, #64]!
    ldrb r5, [r0, #-60]
    ldrsb r6, [r0, #-59]
    ldrh r7, [r0, #-58]
    ldrsh r8, [r0, #-57]      @ unaligned halfword
    ldr r9, [r0, #-55]        @ unaligned word
    str r9, [r0, #3]
    strh r8, [r0, #9]
    strb r7, [r0], #16
    ldr r10, [r0], #-4
    ldr r11, [r0, #4]!
    mov r1, #3
    ldr r12, [r0, r1, lsl #2]
    str r12, [r0, r1, lsl #1]
    strb r12, [r0, r1]
    ldrb r2, [r0, r1]
    ldrh r2, [r0, r1, lsl #1]
    ldm r0, {r1, r2, r3}
    stmdb r0!, {r1, r2, r3, r4}
    ldmdb r0, {r5, r6}
    ldr r0, copy_literal
    bkpt #0
    .align 2
copy_literal:
    .word 0x12345678
copy_data:
    .word 0x01020304, 0x05060708, 0x80818283, 0xfffefdfc, 0x7f7e7d7c, 0, 0xffffffff, 0x55aa55aa
    .word 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777
    .word 0x88888888

    .thumb_func
calls:
    movs r0, #6
    bl factorial
    mov r4, r0
    adr r1, double_it + 1
    movs r0, #21
    blx r1
    mov r5, r0
    push {r4, r5}
    pop {r6, r7}
    push.w {r0-r3, lr}
    pop.w {r0-r3, r12}
    ldr r2, =return_here + 1
    mov lr, r2
    b.w double_it
return_here:
    bkpt #0
    .thumb_func
factorial:
    push {r4, lr}
    mov r4, r0
    cmp r0, #1
    ble 1f
    subs r0, #1
    bl factorial
    mul r0, r4, r0
    pop {r4, pc}
1:  movs r0, #1
    pop {r4, pc}
    .thumb_func
double_it:
    lsls r0, r0, #1
    bx lr

    .thumb_func
switch:
    movs r4, #0
    movs r0, #0
1:  tbb [pc, r0]
2:  .byte (10f - 2b) / 2, (11f - 2b) / 2, (12f - 2b) / 2, (13f - 2b) / 2
10: adds r4, #1
    b 14f
11: adds r4, #10
    b 14f
12: adds r4, #100
    b 14f
13: adds r4, #200
14: adds r0, #1
    cmp r0, #4
    bne 1b
    movs r0, #0
3:  tbh [pc, r0, lsl #1]
4:  .hword (20f - 4b) / 2, (21f - 4b) / 2
20: adds r4, #1000
    b 22f
21: adds r4, #2000
22: adds r0, #1
    cmp r0, #2
    bne 3b
    cbz r0, 5f
    cbnz r0, 5f
    movs r4, #0
5:  bkpt #0

    .thumb_func
bits:
    ldr r0, =0x12345678
    clz r1, r0
    rbit r2, r0
    rev r3, r0
    rev16 r4, r0
    revsh r5, r0
    ubfx r6, r0, #4, #12
    sbfx r7, r0, #12, #8
    bfi r6, r0, #20, #8
    bfc r7, #0, #4
    sxtb r8, r0
    uxtb r9, r0, ror #8
    sxth r10, r0, ror #16
    uxth r11, r0
    sxtah r12, r0, r0
    uxtab r1, r1, r0, ror #24
    ssat r2, #8, r0
    usat r3, #8, r0, asr #4
    ssat r4, #16, r0, lsl #3
    usat r5, #31, r0
    sxtb16 r6, r0
    uxtb16 r7, r0, ror #8
    ldr r8, =0xffff8001
    ssat16 r9, #4, r8
    usat16 r10, #4, r8
    pkhbt r11, r0, r8, lsl #16
    pkhtb r12, r0, r8, asr #16
    bkpt #0

    .thumb_func
multiply:
    ldr r0, =0x89abcdef
    ldr r1, =0xfedcba98
    mul r2, r0, r1
    mla r3, r0, r1, r2
    mls r4, r0, r1, r2
    umull r5, r6, r0, r1
    smull r7, r8, r0, r1
    umlal r5, r6, r0, r1
    smlal r7, r8, r0, r1
    umaal r5, r6, r0, r1
    udiv r9, r1, r0
    sdiv r10, r1, r0
    movs r11, #0
    udiv r12, r0, r11        @ divide by zero: 0
    sdiv r12, r0, r11
    ldr r2, =0x80000000
    mov r3, #-1
    sdiv r4, r2, r3          @ the quotient that does not fit
    bkpt #0

    .thumb_func
exclusive:
    ldr r0, =SRAM + 0x100
    movs r1, #0
    str r1, [r0]
1:  ldrex r2, [r0]
    adds r2, #1
    strex r3, r2, [r0]
    cmp r3, #0
    bne 1b
    ldrexb r4, [r0]
    strexb r5, r4, [r0, #0]
    ldrexh r4, [r0]
    strexh r5, r4, [r0]
    strex r6, r4, [r0]       @ no open reservation: fails
    clrex
    ldrex r7, [r0, #4]
    clrex
    strex r8, r7, [r0, #4]   @ cleared: fails
    dmb
    dsb
    isb
    bkpt #0

    .thumb_func
run_from_sram:
    @ Copies a routine to SRAM, runs it, patches it in place and runs it again.
    ldr r0, =SRAM + 0x200
    adr r1, routine
    ldr r2, [r1]
    str r2, [r0]
    ldr r2, [r1, #4]
    str r2, [r0, #4]
    adds r3, r0, #1
    movs r0, #5
    blx r3                   @ r0 = 5 + 1
    mov r4, r0
    ldr r0, =SRAM + 0x200
    ldr r2, =0x3002          @ adds r0, #2
    strh r2, [r0]
    movs r0, #5
    blx r3                   @ r0 = 5 + 2
    bkpt #0
    .align 2
routine:
    adds r0, #1
    bx lr
    nop
    nop

    .thumb_func
status:
    movs r0, #0
    cmp r0, #0               @ Z C
    mrs r1, apsr
    mrs r2, xpsr
    mrs r3, ipsr
    ldr r4, =0xa0000000
    msr apsr_nzcvq, r4
    mrs r5, apsr
    mrs r6, primask
    mrs r7, control
    mrs r8, msp
    bkpt #0

    .thumb_func
shifts:
    ldr r0, =0x80000001
    movs r1, #0
    movs r2, #1
    movs r3, #31
    movs r4, #32
    movs r5, #33
    ldr r6, =0x1ff
    @ Every shift by a register at the edges, with the carry it leaves.
    lsls r7, r0, r1
    mrs r8, apsr
    lsls r7, r0, r3
    lsls r7, r0, r4
    mrs r8, apsr
    lsls r7, r0, r5
    mrs r8, apsr
    lsrs r7, r0, r4
    mrs r8, apsr
    lsrs r7, r0, r5
    asrs r7, r0, r4
    mrs r8, apsr
    asrs r7, r0, r6
    rors r7, r0, r4
    mrs r8, apsr
    rors r7, r0, r6
    mrs r8, apsr
    rrxs r7, r0
    mrs r8, apsr
    lsrs r9, r0, #32
    asrs r10, r0, #32
    movs r11, r0, ror #1
    ands r12, r0, r0, lsr #32
    mrs r8, apsr
    orrs r12, r0, #0xff000000
    mrs r8, apsr
    bkpt #0

    .thumb_func
loads_stores:
    ldr r0, =SRAM + 0x400
    ldr r1, =0xdeadbeef
    str r1, [r0]
    str r1, [r0, #4]
    ldr r2, [r0, #1]
    ldrh r3, [r0, #3]
    ldrsh r4, [r0, #1]
    ldrsb r5, [r0, #7]
    strt r1, [r0, #8]
    ldrt r6, [r0, #8]
    ldrbt r7, [r0, #9]
    strht r1, [r0, #12]
    pld [r0]
    pld [r0, #-4]
    pli [r0]
    push {r0-r7}
    add r7, sp, #12
    ldr r6, [sp, #8]
    str r6, [sp, #4]
    pop {r0-r7}
    bkpt #0

    .thumb_func
floating_point:
    @ A sum of 1/n, compared, converted, stacked and stored.
    vsub.f32 s0, s0, s0
    vmov.f32 s1, #1.0
    vmov.f32 s2, s1
    movs r0, #20
1:  vdiv.f32 s3, s1, s2
    vadd.f32 s0, s0, s3
    vadd.f32 s2, s2, s1
    subs r0, #1
    bne 1b
    vcmp.f32 s0, s1
    vmrs APSR_nzcv, fpscr
    ite gt
    vmovgt.f32 s4, s0
    vmovle.f32 s4, s1
    vcvt.s32.f32 s5, s0
    vmov r1, s5
    vcvt.f32.u32 s6, s5
    vsqrt.f32 s7, s0
    vfma.f32 s7, s0, s1
    vmla.f32 s8, s0, s0
    vnmul.f32 s9, s0, s2
    vcvtb.f16.f32 s10, s0
    vcvtt.f32.f16 s11, s10
    vmov.f32 s12, s0
    vcvt.s32.f32 s12, s12, #8
    vpush {s0-s7}
    vpop {s16-s23}
    ldr r2, =SRAM + 0x600
    vstmia r2!, {s0-s3}
    vldr s24, [r2, #-12]
    vstr d4, [r2]
    vldmdb r2!, {s25-s28}
    vmov r3, r4, d0
    vmov s30, s31, r4, r3
    vmrs r5, fpscr
    movs r6, #0
    vmsr fpscr, r6
    bkpt #0
