// The operations of each ROM group that the board provides (one file per group).
#pragma once

#include "sim/rom/rom_api.h"

namespace nimbo::rom {

void provide_sysctl(RomApi& rom, Tm4c123& chip);
void provide_gpio(RomApi& rom, Tm4c123& chip);
void provide_uart(RomApi& rom, Tm4c123& chip);
void provide_ssi(RomApi& rom, Tm4c123& chip);
void provide_systick(RomApi& rom, Tm4c123& chip);
void provide_can(RomApi& rom, Tm4c123& chip);

}  // namespace nimbo::rom
