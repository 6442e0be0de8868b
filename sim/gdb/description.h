// The target description and memory map that GDB reads with qXfer: the Cortex-M4F as the board
// emulates it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::gdb {

struct RegisterInfo {
    unsigned regno;  // GDB's number: the order of the `g` packet
    const char* name;
    unsigned bits;
};

// In `g` packet order: r0-r12, sp, lr, pc (0-15), xpsr (25; GDB keeps 16-24 for the old FPA
// registers), msp, psp, primask, basepri, faultmask, control (26-31), d0-d15 (32-47), fpscr (48).
const std::vector<RegisterInfo>& registers();
const RegisterInfo* find_register(unsigned regno);

// Flash erases whole pages of this size: the block size of the memory map's flash.
inline constexpr std::uint32_t kFlashPageSize = 0x400;

std::string target_xml();
std::string memory_map_xml();

}  // namespace nimbo::gdb
