MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 64K
}
SECTIONS
{
    .table : { KEEP(*(.table)) } > FLASH
    .text : { *(.text*) } > FLASH
}
