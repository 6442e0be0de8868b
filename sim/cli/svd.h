// The board's registers as an IDE's register view reads them: a CMSIS-SVD (1.3) description
// written from the models' own tables, so it always lists what the board models and nothing else.
//
// - every peripheral the firmware reaches by its registers (Tm4c123::register_pages: system
//   control, the GPIO ports, and whatever else is served by a register page), one peripheral per
//   page with each port's own reset values; a register the chip has and the board does not model
//   is left out (reading it is an emulator limit);
// - the core's private peripheral bus (SystemControl::register_map), one peripheral per block
//   (ITM, DWT, FPB, SCS with SysTick and the NVIC, TPIU, ROM table).
//
// Peripherals, registers and fields keep the tables' names (a peripheral's name in capitals with
// '_' for spaces). A row that answers to more than a word is an array of words (REG[%s]), except
// an address-masked one (GPIODATA), which is given once, at the offset whose address bits select
// every bit. Bits a write of 1 clears are `oneToClear`, a register a read clears `readAction
// clear` (the board's debugger reads are peeks all the same).
#pragma once

#include <string>

namespace nimbo::cli {

// The whole document.
std::string svd_document();

// Writes svd_document() to `path` ("-": standard output) as an output of nimbo-sim: the folder
// checked first, written to a temporary and put in place whole; InputError when it cannot be.
void write_svd(const std::string& path);

}  // namespace nimbo::cli
