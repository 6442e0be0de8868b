/* The core-rules guest programs: the chip's flash and SRAM, the stack at the top of SRAM. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}
__stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text*) *(.rodata*) } > FLASH
    .data : { . = ALIGN(4); __data_start = .; *(.data*) . = ALIGN(4); __data_end = .; } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);
    .noinit (NOLOAD) : { . = ALIGN(4); *(.noinit*) } > SRAM
    .bss (NOLOAD) : { . = ALIGN(8); __bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end = .; } > SRAM
}
