MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
}
SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH
    .text : { *(.text*) } > FLASH
}
