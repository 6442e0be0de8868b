/*
 * Memory layout of the TM4C123GH6PM programs.
 *
 * Flash: the vector table at address 0, then code, constants and the initial values of .data.
 * SRAM: the 512-byte stack from the bottom of SRAM up to __STACK_TOP, growing down and away from
 * the variables; .data directly above it, then .bss. No heap.
 */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

__STACK_SIZE = 0x200;

ENTRY(ResetISR)

SECTIONS
{
    .intvecs 0x00000000 :
    {
        KEEP(*(.intvecs))
    } > FLASH

    .text :
    {
        *(.text .text.*)
    } > FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
    } > FLASH

    /* Constructors are never run: an entry here would be a variable left without its value. Kept
       from garbage collection so that the assertion sees every one. */
    .init_array :
    {
        KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported: make the object constinit")

    .stack (NOLOAD) : ALIGN(8)
    {
        . = . + __STACK_SIZE;
    } > SRAM
    __STACK_TOP = ADDR(.stack) + __STACK_SIZE;

    .data : ALIGN(4)
    {
        __data_start__ = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end__ = .;
    } > SRAM AT > FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start__ = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > SRAM

    ASSERT(__STACK_TOP == 0x20000200, "the stack fills SRAM from 0x20000000 to 0x20000200")
    ASSERT(__data_load__ % 4 == 0, "the start-up copies the initial values of .data word by word")
    ASSERT(ADDR(.data) == __STACK_TOP, ".data starts directly above the stack")
    ASSERT(__bss_start__ == __data_end__, ".bss starts where .data ends: the start-up zeroes on from there")
}
